// The panels of the history screen, each drawn from what useSyncHistory holds.

import type { ReactNode } from 'react';
import type { ExistingBackup } from '../../core/commands';
import { PageHeader } from '../../ui/PageHeader';
import { CountUpStat } from './pieces';
import { formatCount, formatWhen, SOURCE_LABELS, type RunView } from './runView';
import type { Filter } from './useSyncHistory';
import './SyncHistoryScreen.css';

const FILTERS: Filter[] = ['all', 'imessage', 'whatsapp', 'gallery'];

export const backupWhen = (b: ExistingBackup) => `${formatWhen(b.takenAt)}${b.deviceName ? ` · ${b.deviceName}` : ''}`;

export function HistoryFrame({ children }: { children: ReactNode }) {
  return (
    <div className="sync-history">
      <PageHeader title="Sync history" />
      <div className="qm-scroll sync-history__scroll">{children}</div>
    </div>
  );
}

export function EmptyHistory({ newest, review, onStart }: { newest: ExistingBackup | null; review: ReactNode; onStart: () => void }) {
  return (
    <div className="qm-center-safe qm-center-safe-y sync-history__empty">
      <div className="qm-card qm-fade-up sync-history__empty-card">
        <h2 className="qm-serif sync-history__empty-title">Nothing quilled yet.</h2>
        <p className="sync-history__empty-text">
          Your first sync will appear here — every run, every thread. Connect your iPhone to begin.
        </p>
        <div className="sync-history__empty-actions">
          <button type="button" className="qm-btn qm-btn-gold" onClick={onStart}>
            Start your first sync →
          </button>
          {review}
          {newest && <span className="qm-mono sync-history__empty-backup">Backup from {backupWhen(newest)}</span>}
        </div>
      </div>
    </div>
  );
}

export function ReadyPanel({ newest, review, onFindNew }: { newest: ExistingBackup | null; review: ReactNode; onFindNew: () => void }) {
  return (
    <section className="qm-cream-panel qm-fade-up sync-history__ready">
      <div className="sync-history__ready-words">
        <div className="qm-serif sync-history__ready-title">Ready to quill more?</div>
        <p className="sync-history__ready-text">
          {newest
            ? `Connect your iPhone for new threads, or reopen the copy from ${backupWhen(newest)}.`
            : 'Connect your iPhone to check for new threads.'}
        </p>
      </div>
      <div className="sync-history__ready-actions">
        <button type="button" className="qm-btn qm-btn-gold" onClick={onFindNew}>
          Find New Threads
        </button>
        {review}
      </div>
    </section>
  );
}

export function HistoryHeadline({ runs }: { runs: RunView[] }) {
  const itemsSent = runs.reduce((acc, r) => acc + r.newCount, 0);
  return (
    <div className="qm-fade-up sync-history__headline">
      <div className="sync-history__headline-words">
        <h2 className="qm-serif sync-history__headline-title">Every thread, accounted for.</h2>
        <p className="sync-history__headline-text">
          {formatCount(runs.length)} {runs.length === 1 ? 'run' : 'runs'} quilled so far.
        </p>
      </div>
      <div className="sync-history__headline-stats">
        <CountUpStat value={itemsSent} label="Items sent" tone="sage" align="right" />
        <CountUpStat value={runs[0].total} label="In the last sync" align="right" />
      </div>
    </div>
  );
}

export function FilterChips({ runs, filter, onFilter }: { runs: RunView[]; filter: Filter; onFilter: (f: Filter) => void }) {
  const filterCount = (f: Filter) => (f === 'all' ? runs.length : runs.filter((r) => r.sources.includes(f)).length);
  return (
    <div className="qm-fade-up sync-history__filters" role="group" aria-label="Filter runs">
      {FILTERS.map((f) => (
        <button
          key={f}
          type="button"
          className={f === filter ? 'qm-filter-chip qm-filter-chip--active' : 'qm-filter-chip'}
          aria-pressed={f === filter}
          onClick={() => onFilter(f)}
        >
          {f === 'all' ? 'All' : SOURCE_LABELS[f]} {formatCount(filterCount(f))}
        </button>
      ))}
    </div>
  );
}
