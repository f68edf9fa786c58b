import { Fragment, type ReactNode } from 'react';
import { Icon } from '../../ui/Icon';

// The first notice in full; the others wait under one disclosure so a stack never buries the page.
export function NoticeStack({ notices }: { notices: ReadonlyArray<ReactNode | null | undefined | false> }) {
  const shown = notices.filter((notice) => notice !== null && notice !== undefined && notice !== false);
  if (shown.length === 0) return null;
  const [first, ...rest] = shown;
  return (
    <div data-notice-stack="">
      {first}
      {rest.length > 0 && (
        <details className="qm-notice-more" style={{ marginTop: 12 }}>
          <summary
            style={{
              display: 'inline-flex',
              alignItems: 'center',
              gap: 6,
              fontSize: 13,
              fontWeight: 500,
              color: 'var(--muted)',
            }}
          >
            <Icon name="info" size={14} />
            Things to know ({rest.length})
            <span className="qm-notice-chevron" style={{ display: 'inline-flex' }}>
              <Icon name="chevronDown" size={13} />
            </span>
          </summary>
          <div style={{ marginTop: 10, display: 'flex', flexDirection: 'column', gap: 10 }}>
            {rest.map((notice, i) => (
              <Fragment key={i}>{notice}</Fragment>
            ))}
          </div>
        </details>
      )}
    </div>
  );
}
