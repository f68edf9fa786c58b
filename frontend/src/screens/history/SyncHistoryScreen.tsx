// The returning user's home: every recorded run, newest first, with the ways to sync more.

import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { ROUTES, setHasSyncData } from '../../app/routes';
import { track } from '../../core/analytics';
import { invokeCommand, isDesktopWindow } from '../../core/bridge';
import { listExistingBackups, type ExistingBackup } from '../../core/commands';
import { isAppError } from '../../core/errors';
import { logger } from '../../core/logger';
import { useBackup } from '../../state/backup/BackupContext';
import { Loader } from '../../ui/Loader';
import { PageHeader } from '../../ui/PageHeader';
import { useToast } from '../../ui/ToastService';
import { LastSyncCard } from './LastSyncCard';
import { CountUpStat } from './pieces';
import { RunChart } from './RunChart';
import { RunDetail } from './RunDetail';
import { RunTimeline } from './RunTimeline';
import { formatCount, formatWhen, listSyncRuns, SOURCE_LABELS, toRunView, type RunSourceId, type SyncRunRecord } from './runView';

export const BACKUP_GONE_TEXT =
  "That backup isn't on this computer anymore. It may have been moved or deleted outside Quillmere.";

type Filter = 'all' | RunSourceId;
const FILTERS: Filter[] = ['all', 'imessage', 'whatsapp', 'gallery'];

function Frame({ children }: { children: ReactNode }) {
  return (
    <div style={{ height: '100%', display: 'flex', flexDirection: 'column', minHeight: 0 }}>
      <PageHeader title="Sync history" />
      <div className="qm-scroll" style={{ flex: 1, overflow: 'auto', minHeight: 0 }}>
        {children}
      </div>
    </div>
  );
}

const backupWhen = (b: ExistingBackup) => `${formatWhen(b.takenAt)}${b.deviceName ? ` · ${b.deviceName}` : ''}`;

export function SyncHistoryScreen() {
  const navigate = useNavigate();
  const location = useLocation();
  const backup = useBackup();
  const toast = useToast();
  const [records, setRecords] = useState<SyncRunRecord[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [openId, setOpenId] = useState<string | null>(null);
  const [filter, setFilter] = useState<Filter>('all');
  const [newest, setNewest] = useState<ExistingBackup | null>(null);
  const [opening, setOpening] = useState(false);
  const live = useRef(true);
  // Read once: a redirect only happens for the visit that arrived as the home screen.
  const asHome = useRef(
    location.key === 'default' || (location.state as { homeEntry?: unknown } | null)?.homeEntry === true,
  ).current;
  const redirecting = records !== null && records.length === 0 && asHome;

  useEffect(() => {
    live.current = true;
    listSyncRuns(50)
      .then((list) => {
        if (!live.current) return;
        const loaded = Array.isArray(list) ? list : [];
        setHasSyncData(loaded.length > 0);
        setRecords(loaded);
        if (loaded.length === 0 && asHome) navigate(ROUTES.DISCOVERY, { replace: true });
      })
      .catch((e: unknown) => {
        if (!live.current) return;
        setError(isAppError(e) ? e.message : String(e));
      });
    if (isDesktopWindow()) {
      listExistingBackups().then(
        (list) => live.current && setNewest(Array.isArray(list) && list.length > 0 ? list[0] : null),
        () => {},
      );
    }
    return () => {
      live.current = false;
    };
    // Once per visit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const runs = useMemo(() => (records ?? []).map((r) => toRunView(r)), [records]);

  const openNewest = async () => {
    if (opening || !newest) return;
    const { backupPath } = newest;
    track('use_existing_backup_clicked', { source: 'sync_history' });
    setOpening(true);
    try {
      await invokeCommand('validate_existing_backup', { backupPath });
      backup.useExistingBackup(backupPath);
      navigate(ROUTES.SELECTIVE);
    } catch (e) {
      logger.warn('validate_existing_backup rejected sync-history pick', {
        target: 'frontend::backup',
        page: 'SyncHistory',
        backupPath,
        error: e,
      });
      toast.show(BACKUP_GONE_TEXT, { tone: 'error', durationMs: 7000 });
      if (live.current) setNewest(null);
    } finally {
      if (live.current) setOpening(false);
    }
  };

  const findNew = () => {
    track('find_new_threads_clicked', { source: 'sync_history' });
    navigate(ROUTES.DISCOVERY, { state: { freshBackup: true } });
  };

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
      <Frame>
        <div style={{ height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
          <Loader size={40} messages="LOADING SYNC HISTORY…" />
        </div>
      </Frame>
    );
  }

  if (error !== null) {
    return (
      <Frame>
        <p role="alert" style={{ margin: 'clamp(20px, 4vw, 40px)', fontSize: 14, color: 'var(--mauve)' }}>
          Couldn’t load sync history: {error}
        </p>
      </Frame>
    );
  }

  if (runs.length === 0) {
    return (
      <Frame>
        <div className="qm-center-safe qm-center-safe-y" style={{ minHeight: '100%', display: 'flex', padding: 24, boxSizing: 'border-box' }}>
          <div className="qm-card qm-fade-up" style={{ maxWidth: 420, width: '100%', padding: '30px 28px', textAlign: 'center', boxSizing: 'border-box' }}>
            <h2 className="qm-serif" style={{ margin: 0, fontSize: 26, fontWeight: 500 }}>
              Nothing quilled yet.
            </h2>
            <p style={{ margin: '10px 0 20px', fontSize: 13.5, color: 'var(--muted)', lineHeight: 1.55 }}>
              Your first sync will appear here — every run, every thread. Connect your iPhone to begin.
            </p>
            <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 10 }}>
              <button type="button" className="qm-btn qm-btn-gold" onClick={() => navigate(ROUTES.DISCOVERY)}>
                Start your first sync →
              </button>
              {reviewButton()}
              {newest && (
                <span className="qm-mono" style={{ fontSize: 11, color: 'var(--muted)' }}>
                  Backup from {backupWhen(newest)}
                </span>
              )}
            </div>
          </div>
        </div>
      </Frame>
    );
  }

  const itemsSent = runs.reduce((acc, r) => acc + r.newCount, 0);
  const shownRuns = filter === 'all' ? runs : runs.filter((r) => r.sources.includes(filter));
  const filterCount = (f: Filter) => (f === 'all' ? runs.length : runs.filter((r) => r.sources.includes(f)).length);

  return (
    <Frame>
      <div
        style={{
          maxWidth: 960,
          margin: '0 auto',
          padding: 'clamp(16px, 2.4vw, 28px) clamp(14px, 3vw, 36px) 40px',
          display: 'flex',
          flexDirection: 'column',
          gap: 18,
          boxSizing: 'border-box',
        }}
      >
        <section
          className="qm-cream-panel qm-fade-up"
          style={{ borderRadius: 18, padding: '18px 20px', display: 'flex', flexWrap: 'wrap', alignItems: 'center', gap: 14, border: '1px solid var(--line)' }}
        >
          <div style={{ flex: '1 1 260px', minWidth: 0 }}>
            <div className="qm-serif" style={{ fontSize: 19 }}>
              Ready to quill more?
            </div>
            <p style={{ margin: '4px 0 0', fontSize: 13, color: 'var(--muted)' }}>
              {newest
                ? `Connect your iPhone for new threads, or reopen the copy from ${backupWhen(newest)}.`
                : 'Connect your iPhone to check for new threads.'}
            </p>
          </div>
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: 8 }}>
            <button type="button" className="qm-btn qm-btn-gold" onClick={findNew}>
              Find New Threads
            </button>
            {reviewButton(newest ? `Opens the copy from ${backupWhen(newest)}` : undefined)}
          </div>
        </section>

        <div className="qm-fade-up" style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'flex-end', justifyContent: 'space-between', gap: 16, animationDelay: '20ms' }}>
          <div style={{ minWidth: 0 }}>
            <h2 className="qm-serif" style={{ margin: 0, fontSize: '1.45rem', fontWeight: 500 }}>
              Every thread, accounted for.
            </h2>
            <p style={{ margin: '2px 0 0', fontSize: 13, color: 'var(--muted)' }}>
              {formatCount(runs.length)} {runs.length === 1 ? 'run' : 'runs'} quilled so far.
            </p>
          </div>
          <div style={{ display: 'flex', gap: 26 }}>
            <CountUpStat value={itemsSent} label="Items sent" color="var(--sage)" align="right" />
            <CountUpStat value={runs[0].total} label="In the last sync" align="right" />
          </div>
        </div>

        <LastSyncCard run={runs[0]} onOpen={setOpenId} />
        <RunChart runs={runs} filter={filter} onOpen={setOpenId} />

        <div className="qm-fade-up" role="group" aria-label="Filter runs" style={{ display: 'flex', flexWrap: 'wrap', gap: 8, animationDelay: '80ms' }}>
          {FILTERS.map((f) => (
            <button
              key={f}
              type="button"
              className={f === filter ? 'qm-filter-chip qm-filter-chip--active' : 'qm-filter-chip'}
              aria-pressed={f === filter}
              onClick={() => setFilter(f)}
              style={{ cursor: 'pointer', background: f === filter ? undefined : 'transparent' }}
            >
              {f === 'all' ? 'All' : SOURCE_LABELS[f]} {formatCount(filterCount(f))}
            </button>
          ))}
        </div>

        <div className="qm-fade-up" style={{ animationDelay: '110ms' }}>
          <RunTimeline runs={shownRuns} filterLabel={filter === 'all' ? null : SOURCE_LABELS[filter]} onOpen={setOpenId} />
        </div>

        <p style={{ margin: 0, fontSize: 12, color: 'var(--muted-2)', textAlign: 'center' }}>
          Your archive keeps one copy of each message — anything sent again is never stored twice.
        </p>
      </div>
    </Frame>
  );
}
