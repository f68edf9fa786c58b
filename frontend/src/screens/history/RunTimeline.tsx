// Every run of the chosen filter, newest first, one row each.

import { Icon } from '../../ui/Icon';
import { SourceChip } from './pieces';
import { dayLabel, formatCount, runMetaLine, type RunView } from './runView';
import './RunTimeline.css';

export function RunTimelineRow({ run, last, onOpen }: { run: RunView; last: boolean; onOpen: (id: string) => void }) {
  const ok = run.status === 'ok';
  return (
    <div
      role="button"
      tabIndex={0}
      title="Open stats for this sync"
      data-testid="timeline-row"
      className="run-timeline__row"
      onClick={() => onOpen(run.id)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onOpen(run.id);
        }
      }}
    >
      <div className="run-timeline__day">{dayLabel(run.when)}</div>
      <div className="run-timeline__rail">
        <span aria-hidden="true" className={last ? 'run-timeline__line run-timeline__line--last' : 'run-timeline__line'} />
        <span
          role="img"
          aria-label={ok ? 'Completed' : 'Needs attention'}
          className={`${ok ? 'qm-sage-solid' : 'qm-gold-solid'} run-timeline__dot`}
        >
          <Icon name={ok ? 'check' : 'alert'} size={11} stroke={2.4} />
        </span>
      </div>
      <div className="qm-card run-timeline__card">
        <div className="run-timeline__top">
          <b className="run-timeline__when">{run.when}</b>
          {run.sources.map((id, i) => (
            <SourceChip key={`${id}-${i}`} id={id} />
          ))}
          <span className="qm-serif run-timeline__count">+{formatCount(run.newCount)}</span>
        </div>
        <div data-testid="run-meta" className="run-timeline__meta">
          {runMetaLine(run)}
        </div>
      </div>
    </div>
  );
}

export function RunTimeline({ runs, filterLabel, onOpen }: { runs: RunView[]; filterLabel: string | null; onOpen: (id: string) => void }) {
  if (runs.length === 0 && filterLabel !== null) {
    return (
      <div className="qm-card run-timeline__empty">
        <p className="qm-serif run-timeline__empty-title">Nothing from {filterLabel} has been quilled yet.</p>
        <p className="run-timeline__empty-text">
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
