import type { CSSProperties } from 'react';
import { Icon } from '../../ui/Icon';

export type CoverageState = 'full' | 'partial' | 'none';

const LOOKS: Record<CoverageState, { text: string; style: CSSProperties }> = {
  full: { text: 'Fully quilled', style: { background: 'var(--sage-soft)', color: 'var(--sage-ink)' } },
  partial: { text: 'Partially quilled', style: { background: 'var(--gold-soft)', color: 'var(--gold-ink)' } },
  none: {
    text: 'Not quilled',
    style: { background: 'transparent', color: 'var(--muted)', border: '1px solid var(--line-strong)' },
  },
};

function Ring({ half }: { half: boolean }) {
  return (
    <span
      aria-hidden="true"
      style={{
        width: 8,
        height: 8,
        boxSizing: 'border-box',
        borderRadius: '50%',
        border: '1.5px solid currentColor',
        background: half ? 'linear-gradient(90deg, currentColor 50%, transparent 50%)' : 'transparent',
        flexShrink: 0,
      }}
    />
  );
}

export function CoverageBadge({ state, tooltip }: { state: CoverageState; tooltip?: string }) {
  const look = LOOKS[state];
  return (
    <span
      data-coverage={state}
      title={tooltip}
      style={{
        display: 'inline-flex',
        alignItems: 'center',
        gap: 5,
        padding: '2px 8px',
        borderRadius: 999,
        fontSize: 11,
        fontWeight: 600,
        lineHeight: 1.4,
        whiteSpace: 'nowrap',
        ...look.style,
      }}
    >
      {state === 'full' ? <Icon name="check" size={10} stroke={2.4} /> : <Ring half={state === 'partial'} />}
      {look.text}
    </span>
  );
}
