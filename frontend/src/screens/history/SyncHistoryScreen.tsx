// The returning user's home: every recorded run, newest first, with the ways to sync more.

import { Loader } from '../../ui/Loader';
import { EmptyHistory, FilterChips, HistoryFrame, HistoryHeadline, ReadyPanel, backupWhen } from './HistoryPanels';
import { LastSyncCard } from './LastSyncCard';
import { RunChart } from './RunChart';
import { RunDetail } from './RunDetail';
import { RunTimeline } from './RunTimeline';
import { SOURCE_LABELS } from './runView';
import { useSyncHistory } from './useSyncHistory';

export { BACKUP_GONE_TEXT } from './useSyncHistory';

export function SyncHistoryScreen() {
  const { records, error, runs, redirecting, newest, opening, openId, setOpenId, filter, setFilter, openNewest, findNew, startFirst } =
    useSyncHistory();

  const reviewButton = (title?: string) =>
    newest && (
      <button type="button" className="qm-btn qm-btn-ghost" disabled={opening} title={title} onClick={openNewest}>
        {opening ? 'Opening…' : 'Review Available Threads'}
      </button>
    );

  const opened = openId === null ? undefined : runs.find((r) => r.id === openId);
  if (opened) return <RunDetail run={opened} onBack={() => setOpenId(null)} />;

  if (error === null && (records === null || redirecting)) {
    return (
      <HistoryFrame>
        <div className="sync-history__loading">
          <Loader size={40} messages="LOADING SYNC HISTORY…" />
        </div>
      </HistoryFrame>
    );
  }

  if (error !== null) {
    return (
      <HistoryFrame>
        <p role="alert" className="sync-history__error">
          Couldn’t load sync history: {error}
        </p>
      </HistoryFrame>
    );
  }

  if (runs.length === 0) {
    return (
      <HistoryFrame>
        <EmptyHistory newest={newest} review={reviewButton()} onStart={startFirst} />
      </HistoryFrame>
    );
  }

  const shownRuns = filter === 'all' ? runs : runs.filter((r) => r.sources.includes(filter));
  return (
    <HistoryFrame>
      <div className="sync-history__column">
        <ReadyPanel
          newest={newest}
          review={reviewButton(newest ? `Opens the copy from ${backupWhen(newest)}` : undefined)}
          onFindNew={findNew}
        />
        <HistoryHeadline runs={runs} />
        <LastSyncCard run={runs[0]} onOpen={setOpenId} />
        <RunChart runs={runs} filter={filter} onOpen={setOpenId} />
        <FilterChips runs={runs} filter={filter} onFilter={setFilter} />
        <div className="qm-fade-up sync-history__timeline">
          <RunTimeline runs={shownRuns} filterLabel={filter === 'all' ? null : SOURCE_LABELS[filter]} onOpen={setOpenId} />
        </div>
        <p className="sync-history__footnote">Your archive keeps one copy of each message — anything sent again is never stored twice.</p>
      </div>
    </HistoryFrame>
  );
}
