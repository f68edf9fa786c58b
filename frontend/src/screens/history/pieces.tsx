// Small pieces the history screen and the run detail share.

import type { CSSProperties } from 'react';
import { useCountUp } from '../../ui/useCountUp';
import { formatCount, type Tone } from './runView';

export function SourceChip({ id }: { id: string }) {
  const [className, label] =
    id === 'imessage' ? ['qm-chip', 'iMessage'] : id === 'whatsapp' ? ['qm-chip qm-chip-mauve', 'WhatsApp'] : ['qm-chip qm-chip-gold', 'Photos'];
  return (
    <span className={className} style={{ fontSize: 11, padding: '3px 9px' }}>
      {label}
    </span>
  );
}

export function CountUp({ value }: { value: number }) {
  return <>{formatCount(useCountUp(value, { fromZero: true }))}</>;
}

export function CountUpStat({
  value,
  label,
  color,
  align = 'left',
}: {
  value: number;
  label: string;
  color?: string;
  align?: 'left' | 'right';
}) {
  return (
    <div style={{ textAlign: align, minWidth: 0 }}>
      <div
        className="qm-serif"
        style={{
          fontSize: align === 'right' ? '1.35rem' : '1.6rem',
          fontVariantNumeric: 'tabular-nums',
          lineHeight: 1.15,
          color: color ?? 'var(--ink)',
        }}
      >
        <CountUp value={value} />
      </div>
      <div style={{ fontSize: 10.5, textTransform: 'uppercase', letterSpacing: '0.06em', color: 'var(--muted)', marginTop: 2 }}>
        {label}
      </div>
    </div>
  );
}

export function ToneDot({ tone, style }: { tone: Tone; style?: CSSProperties }) {
  return (
    <span
      aria-hidden="true"
      style={{ display: 'inline-block', width: 8, height: 8, borderRadius: '50%', background: `var(--${tone})`, flexShrink: 0, ...style }}
    />
  );
}
