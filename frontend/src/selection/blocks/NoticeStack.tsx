import { Fragment, type ReactNode } from 'react';
import { Icon } from '../../ui/Icon';
import './NoticeStack.css';

// The first notice in full; the others wait under one disclosure so a stack never buries the page.
export function NoticeStack({ notices }: { notices: ReadonlyArray<ReactNode | null | undefined | false> }) {
  const shown = notices.filter((notice) => notice !== null && notice !== undefined && notice !== false);
  if (shown.length === 0) return null;
  const [first, ...rest] = shown;
  return (
    <div data-notice-stack="">
      {first}
      {rest.length > 0 && (
        <details className="qm-notice-more notice-stack__more">
          <summary className="notice-stack__summary">
            <Icon name="info" size={14} />
            Things to know ({rest.length})
            <span className="qm-notice-chevron notice-stack__chevron">
              <Icon name="chevronDown" size={13} />
            </span>
          </summary>
          <div className="notice-stack__rest">
            {rest.map((notice, i) => (
              <Fragment key={i}>{notice}</Fragment>
            ))}
          </div>
        </details>
      )}
    </div>
  );
}
