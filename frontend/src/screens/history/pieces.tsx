// Small pieces the history screen and the run detail share.

import type { CSSProperties } from 'react';
import { useCountUp } from '../../ui/useCountUp';
import { formatCount, type Tone } from './runView';
import './pieces.css';

export function SourceChip({ id }: { id: string }) {
  const [className, label] =
    id === 'imessage' ? ['qm-chip', 'iMessage'] : id === 'whatsapp' ? ['qm-chip qm-chip-mauve', 'WhatsApp'] : ['qm-chip qm-chip-gold', 'Photos'];
  return (
    <span className={`${className} source-chip`}>{label}</span>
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
    <div className={`count-up-stat count-up-stat--${align}`}>
      {/* The caller picks the colour from the figure's meaning. */}
      <div className="qm-serif count-up-stat__value" style={color ? { color } : undefined}>
        <CountUp value={value} />
      </div>
      <div className="count-up-stat__label">{label}</div>
    </div>
  );
}

export function ToneDot({ tone, style }: { tone: Tone; style?: CSSProperties }) {
  return (
    <span aria-hidden="true" className="tone-dot" style={{ background: `var(--${tone})`, ...style }} />
  );
}
