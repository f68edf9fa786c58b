// The newest runs as bars, oldest on the left; each bar stacks the new items of its sources.

import { useEffect, useRef, useState } from 'react';
import { dayLabel, formatCount, newItemsOf, sourceTone, type RunView } from './runView';
import { ToneDot, toneClass } from './pieces';
import './RunChart.css';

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
    <section className="qm-card qm-fade-up run-chart">
      <div className="run-chart__head">
        <h3 className="qm-serif run-chart__title">The quill so far</h3>
        <div className="run-chart__legend">
          {LEGEND.map(([label, tone]) => (
            <span key={label} className="run-chart__legend-item">
              <ToneDot tone={tone} />
              {label}
            </span>
          ))}
        </div>
      </div>
      <div ref={scroller} data-testid="run-chart" className="qm-scroll run-chart__scroller">
        <div className="run-chart__track">
          <div aria-hidden="true" className="run-chart__lines" />
          {shown.map((run) => {
            const items = newItemsOf(run);
            const dimmed = filter !== 'all' && !run.sources.includes(filter);
            return (
              <button
                key={run.id}
                type="button"
                className={hovered === run.id ? 'qm-loom-bar run-chart__run run-chart__run--lit' : 'qm-loom-bar run-chart__run'}
                aria-label={`Open sync from ${run.when}`}
                onClick={() => onOpen(run.id)}
                onMouseEnter={() => setHovered(run.id)}
                onMouseLeave={() => setHovered((h) => (h === run.id ? null : h))}
                onFocus={() => setHovered(run.id)}
                onBlur={() => setHovered((h) => (h === run.id ? null : h))}
              >
                {/* Only the bar dims: its day stays readable. */}
                <span className="run-chart__bar-room" style={{ opacity: dimmed ? 0.3 : 1 }}>
                  {/* The height is the run's share of the tallest run's new items. */}
                  <span data-testid="run-bar" className="run-chart__bar" style={{ height: barHeight(items, scale) }}>
                    {items > 0 &&
                      run.breakdown.map(([label, m, d], i) => (
                        <span key={i} className={`run-chart__seg ${toneClass(sourceTone(label))}`} style={{ flexGrow: m + d }} />
                      ))}
                  </span>
                </span>
                <span className="run-chart__day">{dayLabel(run.when)}</span>
              </button>
            );
          })}
        </div>
      </div>
      <p aria-live="polite" data-testid="chart-caption" className="run-chart__caption">
        {caption}
      </p>
    </section>
  );
}
