// Every run of the chosen filter, newest first, one row each.

import { useState } from 'react';
import { Icon } from '../../ui/Icon';
import { SourceChip } from './pieces';
import { dayLabel, formatCount, runMetaLine, type RunView } from './runView';

export function RunTimelineRow({ run, last, onOpen }: { run: RunView; last: boolean; onOpen: (id: string) => void }) {
  const [hover, setHover] = useState(false);
  const ok = run.status === 'ok';
  return (
    <div
      role="button"
      tabIndex={0}
      title="Open stats for this sync"
      data-testid="timeline-row"
      onClick={() => onOpen(run.id)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onOpen(run.id);
        }
      }}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      style={{ display: 'grid', gridTemplateColumns: '96px 26px minmax(0, 1fr)', columnGap: 12, cursor: 'pointer', borderRadius: 14 }}
    >
      <div style={{ textAlign: 'right', fontSize: 12, color: 'var(--muted)', paddingTop: 16, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>
        {dayLabel(run.when)}
      </div>
      <div style={{ position: 'relative', display: 'flex', justifyContent: 'center' }}>
        <span
          aria-hidden="true"
          style={{ position: 'absolute', top: 0, bottom: last ? 'calc(100% - 26px)' : 0, width: 2, background: 'var(--line-strong)' }}
        />
        <span
          role="img"
          aria-label={ok ? 'Completed' : 'Needs attention'}
          className={ok ? 'qm-sage-solid' : 'qm-gold-solid'}
          style={{
            position: 'relative',
            marginTop: 16,
            width: 18,
            height: 18,
            borderRadius: '50%',
            display: 'inline-flex',
            alignItems: 'center',
            justifyContent: 'center',
            boxShadow: '0 0 0 3px var(--mist)',
          }}
        >
          <Icon name={ok ? 'check' : 'alert'} size={11} stroke={2.4} />
        </span>
      </div>
      <div
        className="qm-card"
        style={{
          padding: '12px 16px',
          marginBottom: 10,
          borderColor: hover ? 'var(--line-strong)' : undefined,
          transform: hover ? 'translateX(2px)' : 'none',
          transition: 'transform 0.16s, border-color 0.16s',
          minWidth: 0,
        }}
      >
        <div style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', gap: 8 }}>
          <b style={{ fontSize: 13.5, fontWeight: 600 }}>{run.when}</b>
          {run.sources.map((id, i) => (
            <SourceChip key={`${id}-${i}`} id={id} />
          ))}
          <span className="qm-serif" style={{ marginLeft: 'auto', color: 'var(--sage)', fontSize: 17, fontVariantNumeric: 'tabular-nums' }}>
            +{formatCount(run.newCount)}
          </span>
        </div>
        <div data-testid="run-meta" style={{ marginTop: 4, fontSize: 12, color: 'var(--muted)', overflowWrap: 'anywhere' }}>
          {runMetaLine(run)}
        </div>
      </div>
    </div>
  );
}

export function RunTimeline({ runs, filterLabel, onOpen }: { runs: RunView[]; filterLabel: string | null; onOpen: (id: string) => void }) {
  if (runs.length === 0 && filterLabel !== null) {
    return (
      <div className="qm-card" style={{ padding: '22px 24px', textAlign: 'center' }}>
        <p className="qm-serif" style={{ margin: 0, fontSize: 17 }}>
          Nothing from {filterLabel} has been quilled yet.
        </p>
        <p style={{ margin: '6px 0 0', fontSize: 13, color: 'var(--muted)' }}>
          You can pick it on your next sync, or open the backup already on this computer and choose {filterLabel} threads now.
        </p>
      </div>
    );
  }
  return (
    <div data-testid="run-timeline">
      {runs.map((run, i) => (
        <RunTimelineRow key={run.id} run={run} last={i === runs.length - 1} onOpen={onOpen} />
      ))}
    </div>
  );
}
