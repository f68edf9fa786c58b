// The newest runs as bars, oldest on the left; each bar stacks the new items of its sources.

import { useEffect, useRef, useState } from 'react';
import { dayLabel, formatCount, newItemsOf, sourceTone, type RunView } from './runView';
import { ToneDot } from './pieces';

export const CHART_RUNS = 12;
export const CHART_CAPTION = 'Each thread is one run — taller threads brought home more. Click one to open it.';

const LEGEND: [string, 'sage' | 'mauve' | 'gold'][] = [
  ['iMessage', 'sage'],
  ['WhatsApp', 'mauve'],
  ['Photos', 'gold'],
];

export const barHeight = (items: number, scale: number) => 20 + 100 * (items / scale);

export function RunChart({
  runs,
  filter,
  onOpen,
}: {
  // newest first, as loaded
  runs: RunView[];
  filter: string;
  onOpen: (id: string) => void;
}) {
  const [hovered, setHovered] = useState<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  // In a narrow window the newest runs stay in view; older ones scroll in from the left.
  useEffect(() => {
    const el = scroller.current;
    if (el) el.scrollLeft = el.scrollWidth;
  }, [runs]);
  const shown = runs.slice(0, CHART_RUNS).reverse();
  const scale = Math.max(1, ...shown.map(newItemsOf));
  const active = shown.find((r) => r.id === hovered) ?? null;
  const caption = active
    ? `${active.when} · +${formatCount(active.newCount)} new · ${active.breakdown.map(([label]) => label).join(', ')}`
    : `${CHART_CAPTION}${runs.length > CHART_RUNS ? ` Showing the last ${CHART_RUNS} runs.` : ''}`;

  return (
    <section className="qm-card qm-fade-up" style={{ padding: '18px 20px 16px', animationDelay: '50ms' }}>
      <div style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'baseline', justifyContent: 'space-between', gap: 10 }}>
        <h3 className="qm-serif" style={{ margin: 0, fontSize: 18, fontWeight: 500 }}>
          The quill so far
        </h3>
        <div style={{ display: 'flex', gap: 14, fontSize: 11.5, color: 'var(--muted)' }}>
          {LEGEND.map(([label, tone]) => (
            <span key={label} style={{ display: 'inline-flex', alignItems: 'center', gap: 6 }}>
              <ToneDot tone={tone} />
              {label}
            </span>
          ))}
        </div>
      </div>
      <div
        ref={scroller}
        data-testid="run-chart"
        className="qm-scroll"
        style={{ position: 'relative', marginTop: 14, overflowX: 'auto', overflowY: 'hidden', paddingBottom: 4 }}
      >
        <div
          style={{
            position: 'relative',
            display: 'flex',
            alignItems: 'flex-end',
            gap: 'clamp(14px, 3vw, 34px)',
            padding: '0 14px',
            minWidth: '100%',
            width: 'max-content',
            boxSizing: 'border-box',
          }}
        >
          <div
            aria-hidden="true"
            style={{
              position: 'absolute',
              top: 0,
              left: 0,
              right: 0,
              height: 128,
              background:
                'repeating-linear-gradient(0deg, transparent 0px, transparent 11px, var(--line) 11px, var(--line) 12px)',
            }}
          />
          {shown.map((run) => {
            const items = newItemsOf(run);
            const dimmed = filter !== 'all' && !run.sources.includes(filter);
            const lit = hovered === run.id;
            return (
              <button
                key={run.id}
                type="button"
                className="qm-loom-bar"
                aria-label={`Open sync from ${run.when}`}
                onClick={() => onOpen(run.id)}
                onMouseEnter={() => setHovered(run.id)}
                onMouseLeave={() => setHovered((h) => (h === run.id ? null : h))}
                onFocus={() => setHovered(run.id)}
                onBlur={() => setHovered((h) => (h === run.id ? null : h))}
                style={{
                  display: 'flex',
                  flexDirection: 'column',
                  alignItems: 'center',
                  gap: 6,
                  width: 26,
                  opacity: dimmed ? 0.3 : 1,
                  padding: 0,
                  border: 'none',
                  background: 'transparent',
                  cursor: 'pointer',
                  color: 'inherit',
                }}
              >
                <span style={{ height: 128, display: 'flex', alignItems: 'flex-end' }}>
                  <span
                    data-testid="run-bar"
                    style={{
                      display: 'flex',
                      flexDirection: 'column',
                      width: 26,
                      height: barHeight(items, scale),
                      borderRadius: 7,
                      overflow: 'hidden',
                      background: 'var(--line-strong)',
                      boxShadow: lit ? '0 6px 16px -6px rgba(44,46,63,0.35)' : 'none',
                    }}
                  >
                    {items > 0 &&
                      run.breakdown.map(([label, m, d], i) => (
                        <span key={i} style={{ flex: `${m + d} 0 0`, background: `var(--${sourceTone(label)})`, minHeight: 0 }} />
                      ))}
                  </span>
                </span>
                <span
                  style={{ width: 26, display: 'flex', justifyContent: 'center', fontSize: 10, whiteSpace: 'nowrap', color: lit ? 'var(--ink)' : 'var(--muted-2)' }}
                >
                  {dayLabel(run.when)}
                </span>
              </button>
            );
          })}
        </div>
      </div>
      <p aria-live="polite" data-testid="chart-caption" style={{ margin: '10px 0 0', fontSize: 12, color: 'var(--muted)', minHeight: 18 }}>
        {caption}
      </p>
    </section>
  );
}
