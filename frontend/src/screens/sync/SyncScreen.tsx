// The sync screen: starts the sync chosen on the selection screen and follows it — the progress
// column and one card per source — with a guarded Cancel; the outcome pages take its place once the
// run has ended.

import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { ROUTES } from '../../state/routes';
import { useWindowWidth } from '../../ui/windowWidth';
import { track } from '../../core/analytics';
import { invokeCommand } from '../../core/bridge';
import { logger } from '../../core/logger';
import { unreadableText } from '../../state/sync/results';
import { EXISTING_BACKUP_UDID, useBackup } from '../../state/backup/BackupContext';
import { useDevicePolling } from '../../state/backup/useDevicePolling';
import { useGallerySyncProgress, useSyncProgress, useWaSyncProgress } from '../../state/sync/ProgressStores';
import { useThroughput } from '../../state/sync/useThroughput';
import type { SourceKey } from '../../core/wire/sync';
import { Button } from '../../ui/Button';
import { PageHeader } from '../../ui/PageHeader';
import { useToast } from '../../ui/ToastService';
import { SourceCard } from './SourceCard';
import { chooseOutcomePage, useNetworkResume, useOutcomeMoves } from './outcomeRules';
import { OutcomeView } from './SyncOutcome';
import { SyncProgress } from './SyncProgress';
import { isSourceComplete, keptText, mediaCountText, stageWords } from './syncView';
import { useSyncRun } from './useSyncRun';
import { useUploadNotices } from './useUploadNotices';
import './SyncScreen.css';

const LOG = { target: 'frontend::sync', page: 'Syncing' } as const;
// The cards stay beside the progress down to a 900×700 window, narrower there.
const TWO_COLUMNS_FROM = 760;
const WIDE_CARDS_FROM = 1100;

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
  useUploadNotices({ isSlow: throughput.isSlow, networkLost: run.networkLost !== null, runEnded: flags.runEnded });
  const countdown = useOutcomeMoves(sync);
  const reconnect = useNetworkResume(sync);

  useEffect(() => {
    if (confirming) keepSyncing.current?.focus();
  }, [confirming]);

  const page = chooseOutcomePage(sync);
  if (page !== null) return <OutcomeView page={page} sync={sync} countdown={countdown} reconnect={reconnect} />;

  const stopSync = () => {
    // Read before the stores are marked cancelled.
    const kept = keptText([stores.imessage, stores.whatsapp], stores.gallery.summary?.photos ?? 0);
    const fromExisting = backup.complete?.udid === EXISTING_BACKUP_UDID;
    toast.show('Cancelling sync…', { tone: 'warn', durationMs: 3500 });
    if (kept) toast.show(kept, { tone: 'success', durationMs: 8000 });
    track('cancel_sync_clicked', { sources: request.sources, mode: request.mode });
    logger.info('user cancelled sync', { ...LOG, sources: request.sources, mode: request.mode });
    stores.imessage.markCancelled();
    stores.whatsapp.markCancelled();
    stores.gallery.markCancelled();
    invokeCommand('cancel_sync').catch((error: unknown) => logger.warn('cancel_sync failed', { ...LOG, error }));
    void backup.cancel();
    sync.clearStartedOnce();
    // A sync from a backup already on this computer goes back to its selection, not to the phone.
    navigate(fromExisting ? ROUTES.SELECTIVE : ROUTES.DEVICE);
  };

  // The header follows the stage under way, as the centre does, not the last orchestrator line.
  const stageText = (run.currentSource !== null && stageWords(run.currentSource, views[run.currentSource])) || run.message;
  const countText = mediaCountText(flags.pendingMedia);
  const unreadable = flags.unreadable > 0 ? unreadableText(flags.unreadable) : null;
  const pendingSubtitle = `Finished, but ${countText} didn't upload — they'll retry automatically on your next sync.`;
  const pendingStatus = `${countText} still to upload — queued for your next sync`;
  const subtitle = flags.allDone
    ? 'All caught up — taking you to your stats.'
    : flags.partial
      ? [flags.pendingMedia > 0 ? pendingSubtitle : 'Finished.', unreadable && `${unreadable} from the backup.`].filter(Boolean).join(' ')
      : starting
        ? 'Getting ready to upload…'
        : stageText || 'Uploading securely to your Vellomar archive.';
  const statusText = flags.allDone
    ? 'Archive sealed and uploaded'
    : flags.partial
      ? [flags.pendingMedia > 0 && pendingStatus, unreadable].filter(Boolean).join(' · ')
      : starting
        ? 'Getting ready…'
        : stageText || `Working on ${device?.name || 'your archive'}…`;
  const caption = flags.allDone ? 'QUILLED' : flags.partial ? 'PARTIAL' : starting ? 'STARTING' : 'QUILLING';

  const actions = flags.cleanEnd ? undefined : confirming ? (
    <div role="group" aria-label="Stop this sync?" className="sync-screen__confirm">
      <span className="sync-screen__confirm-text">Stop this sync? What’s uploaded is kept.</span>
      <button type="button" ref={keepSyncing} className="qm-btn qm-btn-ghost" onClick={() => setConfirming(false)}>
        Keep syncing
      </button>
      <button type="button" className="qm-btn qm-mauve-solid" onClick={stopSync}>
        Stop sync
      </button>
    </div>
  ) : (
    <Button variant="ghost" data-tour="syncing-cancel" onClick={() => setConfirming(true)}>
      Cancel
    </Button>
  );

  const twoColumns = width >= TWO_COLUMNS_FROM;
  return (
    <div className="sync-screen">
      <PageHeader title="Quilling your archive" subtitle={subtitle} actions={actions} />
      {/* Scrolling regions take the focus, so the keyboard scrolls them too. */}
      <div
        role="region"
        aria-label="Sync progress"
        tabIndex={0}
        className={twoColumns ? 'qm-scroll sync-screen__body sync-screen__body--two-columns' : 'qm-scroll sync-screen__body'}
        // The columns follow the window's width as it is measured.
        style={{ gridTemplateColumns: twoColumns ? `minmax(0, 1fr) ${width >= WIDE_CARDS_FROM ? 360 : 300}px` : 'minmax(0, 1fr)' }}
      >
        <SyncProgress sync={sync} caption={caption} throughput={throughput} />
        <aside role="region" aria-label="Sources" tabIndex={0} className="qm-scroll sync-screen__aside">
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
          <div className="sync-screen__state">
            <span className="qm-mono sync-screen__state-label">STATUS</span>
            <span data-testid="sync-status-text" className="sync-screen__state-text">
              {statusText}
            </span>
            <Button variant="gold" className="sync-screen__stats-button" disabled={!flags.cleanEnd} onClick={() => navigate(ROUTES.STATS)}>
              {flags.allDone ? 'See your stats' : flags.partial ? 'See what’s pending' : 'Sync in progress…'}
            </Button>
          </div>
        </aside>
      </div>
    </div>
  );
}
