// The sync screen: starts the sync chosen on the selection screen and follows it — threads into a
// ring with the overall percentage, a counter, the current status, a calm rotating line and one card
// per source — with a guarded Cancel; the outcome pages take its place once the run has ended.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { ROUTES } from '../../app/routes';
import { useWindowWidth } from '../../app/windowWidth';
import { track } from '../../core/analytics';
import { invokeCommand } from '../../core/bridge';
import { logger } from '../../core/logger';
import { useBackup } from '../../state/backup/BackupContext';
import { useDevicePolling } from '../../state/backup/useDevicePolling';
import { useGallerySyncProgress, useSyncProgress, useWaSyncProgress } from '../../state/sync/ProgressStores';
import type { MessageSummary } from '../../state/sync/progressRules';
import { useThroughput } from '../../state/sync/useThroughput';
import type { SourceKey } from '../../state/sync/types';
import { PageHeader } from '../../ui/PageHeader';
import { useToast } from '../../ui/ToastService';
import { shuffled } from '../connecting/backupStages';
import { SourceCard } from './SourceCard';
import { chooseOutcomePage, OutcomeView, useNetworkResume, useOutcomeMoves } from './SyncOutcome';
import { SyncPicture } from './SyncPicture';
import { CALM_LINES, LINE_ROTATE_MS, SLOW_LINES, isSourceComplete, mediaCountText, uploadSpeedText } from './syncView';
import { useSyncRun, type SyncRun } from './useSyncRun';
import { useUploadNotices } from './useUploadNotices';

const LOG = { target: 'frontend::sync', page: 'Syncing' } as const;
const TWO_COLUMNS_FROM = 980;

function useRotatingLine(slow: boolean, starting: boolean): string {
  const deal = (isSlow: boolean) => ({ slow: isSlow, lines: shuffled(isSlow ? SLOW_LINES : CALM_LINES), index: 0 });
  const [rotation, setRotation] = useState(() => deal(slow));
  // Slow uploads bring their own lines, dealt afresh each time they start or end.
  let current = rotation;
  if (rotation.slow !== slow) {
    current = deal(slow);
    setRotation(current);
  }
  useEffect(() => {
    if (starting) return;
    const timer = setInterval(() => setRotation((r) => ({ ...r, index: (r.index + 1) % r.lines.length })), LINE_ROTATE_MS);
    return () => clearInterval(timer);
  }, [starting, slow]);
  return current.lines[current.index];
}

const num = (n: number) => <em>{n.toLocaleString()}</em>;

function counter(sync: SyncRun): ReactNode {
  const { run, views } = sync;
  const R = run.summary;
  if (run.stage === 'all_complete' && R !== null) {
    const messages = R.imessage.messagesSynced + R.whatsapp.messagesSynced;
    const photos = R.gallery.attempted && R.gallery.mediaSynced > 0 ? R.gallery.mediaSynced : 0;
    return (
      <>
        {num(messages)} messages{photos > 0 && <> · {num(photos)} photos</>} synced
      </>
    );
  }
  if (run.currentSource === 'gallery') {
    const g = views.gallery;
    return (
      <>
        {num(g.done)}
        {g.total > 0 && <> / {num(g.total)}</>} photos
      </>
    );
  }
  const v = run.currentSource === 'whatsapp' ? views.whatsapp : views.imessage;
  const summary = v.summary as MessageSummary | null;
  const m = summary && summary.messages > 0 ? summary.messages : v.done;
  const counting = (v.phase === 'uploading_messages' || v.phase === 'backfill_messages') && v.total > 0;
  return (
    <>
      {num(m)}
      {counting && <> / {num(v.total)}</>} messages
    </>
  );
}

function statusLine(sync: SyncRun): string {
  const source = sync.run.currentSource;
  if (source === null) return (sync.run.message || 'Getting ready').toUpperCase();
  const text = sync.views[source].phaseText;
  if (text) return text;
  return { imessage: 'PREPARING IMESSAGE…', whatsapp: 'PREPARING WHATSAPP…', gallery: 'PREPARING GALLERY…' }[source];
}

export function SyncScreen() {
  const sync = useSyncRun();
  const navigate = useNavigate();
  const toast = useToast();
  const backup = useBackup();
  const { device } = useDevicePolling();
  const width = useWindowWidth();
  const throughput = useThroughput();
  const stores = { imessage: useSyncProgress(), whatsapp: useWaSyncProgress(), gallery: useGallerySyncProgress() };
  const [confirming, setConfirming] = useState(false);
  const keepSyncing = useRef<HTMLButtonElement>(null);

  const { run, flags, request, views, lists } = sync;
  const starting = flags.starting;
  const line = useRotatingLine(throughput.isSlow, starting);
  useUploadNotices({ isSlow: throughput.isSlow, networkLost: run.networkLost !== null, runEnded: flags.runEnded });
  const countdown = useOutcomeMoves(sync);
  useNetworkResume(sync);

  useEffect(() => {
    if (confirming) keepSyncing.current?.focus();
  }, [confirming]);

  const page = chooseOutcomePage(sync);
  if (page !== null) return <OutcomeView page={page} sync={sync} countdown={countdown} />;

  const stopSync = () => {
    toast.show('Cancelling sync…', { tone: 'warn', durationMs: 3500 });
    track('cancel_sync_clicked', { sources: request.sources, mode: request.mode });
    logger.info('user cancelled sync', { ...LOG, sources: request.sources, mode: request.mode });
    stores.imessage.markCancelled();
    stores.whatsapp.markCancelled();
    stores.gallery.markCancelled();
    invokeCommand('cancel_sync').catch((error: unknown) => logger.warn('cancel_sync failed', { ...LOG, error }));
    void backup.cancel();
    sync.clearStartedOnce();
    navigate(ROUTES.DEVICE);
  };

  const countText = mediaCountText(flags.pendingMedia);
  const subtitle = flags.allDone
    ? 'All caught up — taking you to your stats.'
    : flags.partial
      ? `Finished, but ${countText} didn't upload — they'll retry automatically on your next sync.`
      : starting
        ? 'Getting ready to upload…'
        : run.message || 'Uploading securely to your Vellomar archive.';
  const statusText = flags.allDone
    ? 'Archive sealed and uploaded'
    : flags.partial
      ? `${countText} still to upload — queued for your next sync`
      : starting
        ? 'Getting ready…'
        : run.message || `Working on ${device?.name || 'your archive'}…`;
  const caption = flags.allDone ? 'QUILLED' : flags.partial ? 'PARTIAL' : starting ? 'STARTING' : 'QUILLING';

  const actions = flags.cleanEnd ? undefined : confirming ? (
    <div role="group" aria-label="Stop this sync?" style={{ display: 'flex', alignItems: 'center', gap: 8, flexWrap: 'wrap' }}>
      <span style={{ fontSize: 12.5, color: 'var(--ink)' }}>Stop this sync? What’s uploaded is kept.</span>
      <button type="button" ref={keepSyncing} className="qm-btn qm-btn-ghost" onClick={() => setConfirming(false)}>
        Keep syncing
      </button>
      <button type="button" className="qm-btn qm-mauve-solid" onClick={stopSync}>
        Stop sync
      </button>
    </div>
  ) : (
    <button type="button" className="qm-btn qm-btn-ghost" data-tour="syncing-cancel" onClick={() => setConfirming(true)}>
      Cancel
    </button>
  );

  const twoColumns = width >= TWO_COLUMNS_FROM;
  return (
    <div style={{ height: '100%', display: 'flex', flexDirection: 'column' }}>
      <PageHeader title="Quilling your archive" subtitle={subtitle} actions={actions} />
      <div
        className="qm-scroll"
        style={{
          flex: 1,
          minHeight: 0,
          overflow: 'auto',
          display: 'grid',
          gridTemplateColumns: twoColumns ? 'minmax(0, 1fr) 360px' : 'minmax(0, 1fr)',
        }}
      >
        <div
          data-tour="syncing-progress"
          style={{
            padding: 'clamp(16px, 3vw, 40px)',
            display: 'flex',
            flexDirection: 'column',
            alignItems: 'center',
            justifyContent: 'center',
            gap: 14,
            textAlign: 'center',
            minWidth: 0,
          }}
        >
          <SyncPicture sources={request.sources} percent={sync.overall} caption={caption} starting={starting} />
          <div className="qm-serif" data-testid="sync-counter" style={{ fontSize: 'clamp(20px, 2.6vw, 28px)', color: 'var(--ink)' }}>
            {counter(sync)}
          </div>
          <div className="qm-mono" data-testid="sync-status" style={{ fontSize: 11, color: 'var(--muted)', letterSpacing: 0.6 }}>
            {statusLine(sync)}
          </div>
          <div
            className="qm-serif"
            aria-live="polite"
            style={{ fontSize: 13, fontWeight: 700, color: 'var(--gold)', maxWidth: 520, minHeight: '1.5em' }}
          >
            <span key={starting ? 'starting' : line} className="qm-fade-up" style={{ display: 'inline-block' }}>
              {starting ? 'Getting ready to quill your archive…' : line}
            </span>
          </div>
          {throughput.isSlow && throughput.mbps !== null && (
            <div className="qm-mono" style={{ fontSize: 10, color: 'var(--mauve)' }}>
              Upload speed · {uploadSpeedText(throughput.mbps)} ↑
            </div>
          )}
          <p style={{ margin: 0, fontSize: 12, color: 'var(--muted)', opacity: 0.75, maxWidth: 400 }}>
            This can take a few minutes — you can keep this window open and step away. Your messages are being quilled securely.
          </p>
        </div>
        <aside
          className="qm-scroll"
          style={{
            background: 'var(--paper)',
            borderLeft: twoColumns ? '1px solid var(--line)' : undefined,
            borderTop: twoColumns ? undefined : '1px solid var(--line)',
            padding: 'clamp(16px, 2.5vw, 24px)',
            overflow: twoColumns ? 'auto' : undefined,
            display: 'flex',
            flexDirection: 'column',
            gap: 16,
            minWidth: 0,
            boxSizing: 'border-box',
          }}
        >
          {request.sources.map((k: SourceKey) => (
            <SourceCard
              key={k}
              source={k}
              view={views[k]}
              list={lists[k]}
              percent={sync.shownPercent[k]}
              complete={isSourceComplete(views[k], run.summary?.[k])}
            />
          ))}
          <div style={{ borderTop: '1px solid var(--line)', paddingTop: 14, marginTop: 'auto', display: 'flex', flexDirection: 'column', gap: 8 }}>
            <span className="qm-mono" style={{ fontSize: 10, letterSpacing: 1, color: 'var(--muted)' }}>
              STATUS
            </span>
            <span data-testid="sync-status-text" style={{ fontSize: 13, color: 'var(--ink)' }}>
              {statusText}
            </span>
            <button
              type="button"
              className="qm-btn qm-btn-gold"
              disabled={!flags.cleanEnd}
              onClick={() => navigate(ROUTES.STATS)}
              style={{ width: '100%', marginTop: 4 }}
            >
              {flags.allDone ? 'See your stats' : flags.partial ? 'See what’s pending' : 'Sync in progress…'}
            </button>
          </div>
        </aside>
      </div>
    </div>
  );
}
