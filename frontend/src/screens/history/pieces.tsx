// Small pieces the history screen and the run detail share.

import { useCountUp } from '../../ui/useCountUp';
import { formatCount, type Tone } from './runView';
import './pieces.css';

export function SourceChip({ id }: { id: string }) {
  const [className, label] =
    id === 'imessage'
      ? ['qm-chip', 'iMessage']
      : id === 'whatsapp'
        ? ['qm-chip qm-chip-mauve', 'WhatsApp']
        : ['qm-chip qm-chip-gold', 'Photos'];
  return <span className={`${className} source-chip`}>{label}</span>;
}

export function CountUp({ value }: { value: number }) {
  return <>{formatCount(useCountUp(value, { fromZero: true }))}</>;
}

export function CountUpStat({
  value,
  label,
  tone,
  align = 'left',
}: {
  value: number;
  label: string;
  /** The caller picks the figure's colour from its meaning: sage for what was sent, gold for what waits. */
  tone?: 'sage' | 'gold';
  align?: 'left' | 'right';
}) {
  const classes = ['count-up-stat', `count-up-stat--${align}`, tone && `count-up-stat--${tone}`].filter(Boolean).join(' ');
  return (
    <div className={classes}>
      <div className="qm-serif count-up-stat__value">
        <CountUp value={value} />
      </div>
      <div className="count-up-stat__label">{label}</div>
    </div>
  );
}

// The class that gives an element its source's colours as `--tone` and `--tone-soft`.
export const toneClass = (tone: Tone) => `history-tone--${tone}`;

export function ToneDot({ tone }: { tone: Tone }) {
  return <span aria-hidden="true" className={`tone-dot ${toneClass(tone)}`} />;
}
