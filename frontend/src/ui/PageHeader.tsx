import type { CSSProperties, ReactNode } from 'react';
import { Icon } from './Icon';

export interface PageHeaderProps {
  title: ReactNode;
  subtitle?: ReactNode;
  actions?: ReactNode;
  onBack?: () => void;
}

const oneLine: CSSProperties = { whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' };

export function PageHeader({ title, subtitle, actions, onBack }: PageHeaderProps) {
  return (
    <header
      style={{
        width: '100%',
        boxSizing: 'border-box',
        display: 'flex',
        flexWrap: 'wrap',
        alignItems: 'center',
        justifyContent: 'space-between',
        gap: 12,
        padding: 'clamp(12px, 2vw, 22px) clamp(14px, 2.6vw, 32px)',
        borderBottom: '1px solid var(--line)',
        background: 'var(--mist)',
        position: 'relative',
        zIndex: 1,
      }}
    >
      <div style={{ display: 'flex', alignItems: 'center', gap: 12, minWidth: 0, flexShrink: 1 }}>
        {onBack && (
          <button
            type="button"
            onClick={onBack}
            aria-label="Go back"
            title="Back"
            style={{
              width: 34,
              height: 34,
              flexShrink: 0,
              borderRadius: '50%',
              border: '1px solid var(--line)',
              background: 'var(--paper)',
              color: 'var(--ink)',
              display: 'inline-flex',
              alignItems: 'center',
              justifyContent: 'center',
              cursor: 'pointer',
              padding: 0,
            }}
          >
            <Icon name="chevronLeft" size={16} stroke={2.2} />
          </button>
        )}
        <div style={{ minWidth: 0 }}>
          <h1 style={{ margin: 0, fontSize: 'clamp(15px, 1.6vw, 20px)', fontWeight: 600, letterSpacing: -0.4, ...oneLine }}>
            {title}
          </h1>
          {subtitle && <div style={{ fontSize: 12, color: 'var(--muted)', marginTop: 3, ...oneLine }}>{subtitle}</div>}
        </div>
      </div>
      {actions && <div style={{ display: 'flex', alignItems: 'center', gap: 8, flexShrink: 0 }}>{actions}</div>}
    </header>
  );
}
