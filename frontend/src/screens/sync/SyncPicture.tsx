// Threads running from each selected source into the ring that shows the overall percentage.

import type { SourceKey } from '../../core/wire/sync';
import './SyncPicture.css';

interface SourceLook {
  y: number;
  fill: string;
  text: string;
  gradient: [string, string];
  thread: (k: number) => string;
  seconds: (k: number) => number;
}

const LOOKS: Record<SourceKey, SourceLook> = {
  imessage: {
    y: 120,
    fill: '#34C759',
    text: 'iM',
    gradient: ['#34C759', '#D6A95D'],
    thread: (k) => `M86 ${120 + (k - 6) * 4} Q 260 ${120 + (k - 6) * 6} 440 ${200 + Math.sin(k) * 60} T 590 200`,
    seconds: (k) => 2 + 0.2 * k,
  },
  gallery: {
    y: 200,
    fill: '#D6A95D',
    text: 'Ph',
    gradient: ['#D6A95D', '#C89A7A'],
    thread: (k) => `M86 ${200 + (k - 6) * 4} Q 260 ${200 + (k - 6) * 8} 440 ${200 + Math.sin(k + 3) * 50} T 590 200`,
    seconds: (k) => 2 + 0.22 * k,
  },
  whatsapp: {
    y: 280,
    fill: '#25D366',
    text: 'WA',
    gradient: ['#25D366', '#7B606B'],
    thread: (k) => `M86 ${280 + (k - 6) * 4} Q 260 ${280 + (k - 6) * 6} 440 ${200 + Math.cos(k) * 60} T 590 200`,
    seconds: (k) => 2 + 0.25 * k,
  },
};

const THREADS = Array.from({ length: 12 }, (_, k) => k);

export function SyncPicture({
  sources,
  percent,
  caption,
  starting,
}: {
  sources: SourceKey[];
  percent: number;
  caption: string;
  starting: boolean;
}) {
  return (
    <svg viewBox="0 0 600 400" role="img" aria-label={`${percent}% ${caption.toLowerCase()}`} className="sync-picture">
      <defs>
        {sources.map((k) => (
          <linearGradient key={k} id={`qm-thread-${k}`} x1="0" y1="0" x2="1" y2="0">
            <stop offset="0%" stopColor={LOOKS[k].gradient[0]} />
            <stop offset="100%" stopColor={LOOKS[k].gradient[1]} />
          </linearGradient>
        ))}
      </defs>
      {sources.map((k) =>
        THREADS.map((t) => (
          <path
            key={`${k}-${t}`}
            d={LOOKS[k].thread(t)}
            fill="none"
            stroke={`url(#qm-thread-${k})`}
            strokeWidth={1.4}
            strokeDasharray="6 4"
            opacity={0.4 + 0.03 * t}
            className="sync-picture__thread"
            // Each thread runs at its own pace, so they never move as one.
            style={{ animationDuration: `${LOOKS[k].seconds(t)}s` }}
          />
        )),
      )}
      {sources.map((k) => (
        <g key={k}>
          <circle cx={60} cy={LOOKS[k].y} r={26} fill={LOOKS[k].fill} />
          <text
            x={60}
            y={LOOKS[k].y + 4}
            textAnchor="middle"
            fill="#fff"
            fontSize={11}
            fontWeight={600}
            fontFamily="'Inter Tight', system-ui, sans-serif"
          >
            {LOOKS[k].text}
          </text>
        </g>
      ))}
      <g className={starting ? 'sync-picture__ring sync-picture__ring--starting' : 'sync-picture__ring'}>
        <circle cx={440} cy={200} r={58} fill="none" stroke="var(--gold)" strokeWidth={0.5} opacity={0.3} />
        <circle cx={440} cy={200} r={44} fill="var(--paper)" stroke="var(--line)" />
        <text
          x={440}
          y={204}
          textAnchor="middle"
          className="qm-serif"
          fontSize={22}
          fontWeight={500}
          fill="var(--ink)"
          data-testid="overall-percent"
        >
          {percent}%
        </text>
        <text x={440} y={220} textAnchor="middle" className="qm-mono" fontSize={8} letterSpacing={1} fill="var(--muted)">
          {caption}
        </text>
      </g>
      <rect x={580} y={170} width={20} height={60} rx={3} fill="var(--ink)" />
      <rect x={584} y={176} width={12} height={3} fill="var(--gold)" />
    </svg>
  );
}
