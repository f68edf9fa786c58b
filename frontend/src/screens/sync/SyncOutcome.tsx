// Where a sync goes once it has ended or cannot go on: the stats after a clean run, a page that
// explains a failure and returns to the chat picker after a countdown, and an automatic resume once
// the service can be reached again after the network was lost.

import { useEffect, useEffectEvent, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { ROUTES } from '../../app/routes';
import { track } from '../../core/analytics';
import { invokeCommand } from '../../core/bridge';
import { logger } from '../../core/logger';
import { describeSyncFailure } from '../../state/sync/describeSyncFailure';
import { SOURCE_KEYS, isCancelledText, type SourceKey, type SyncSelection } from '../../state/sync/types';
import { Icon, type IconName } from '../../ui/Icon';
import { Loader } from '../../ui/Loader';
import { PageHeader } from '../../ui/PageHeader';
import type { SyncRun } from './useSyncRun';

const LOG = { target: 'frontend::sync', page: 'Syncing' } as const;

export const CLEAN_END_DELAY_MS = 600;
export const RETURN_AFTER_S = 11;
export const PROBE_EVERY_MS = 8_000;

export type OutcomePage = 'waiting' | 'connectionLost' | 'startFailure' | 'cancelled' | 'server' | 'network' | 'partial';

const MESSAGE_SOURCES: SourceKey[] = ['imessage', 'whatsapp'];

function failedSources(sync: SyncRun): SourceKey[] {
  return SOURCE_KEYS.filter((k) => sync.flags.failed[k]);
}

export function isNetworkMode(sync: SyncRun): boolean {
  if (sync.run.networkLost !== null) return true;
  const failed = failedSources(sync);
  return failed.length > 0 && failed.every((k) => sync.run.summary?.[k].errorKind === 'network');
}

export function chooseOutcomePage(sync: SyncRun): OutcomePage | null {
  const { flags, run } = sync;
  if (sync.waiting) return 'waiting';
  if (run.networkLost !== null) return 'connectionLost';
  if (!flags.runEnded || !flags.anyFailure) return null;
  if (flags.startFailed) return 'startFailure';
  const failed = failedSources(sync);
  const cancelText = (k: SourceKey) => run.summary?.[k].error ?? sync.views[k].error;
  if (failed.length > 0 && failed.every((k) => isCancelledText(cancelText(k)))) return 'cancelled';
  const messageFailures = MESSAGE_SOURCES.filter((k) => flags.failed[k]);
  if (messageFailures.length > 0) {
    if (messageFailures.every((k) => run.summary?.[k].errorKind === 'server')) return 'server';
    if (messageFailures.every((k) => run.summary?.[k].errorKind === 'network')) return 'network';
  }
  return 'partial';
}

// The stats after a clean run, the countdown back to the picker after a failure.
export function useOutcomeMoves(sync: SyncRun): number | null {
  const navigate = useNavigate();
  const network = isNetworkMode(sync);
  const { allDone, runEnded, anyFailure } = sync.flags;
  const moveOn = allDone && !network && !sync.waiting;
  const returning = runEnded && anyFailure && !network && !sync.waiting;
  const [countdown, setCountdown] = useState(RETURN_AFTER_S);
  // Every return starts its count afresh.
  const [counting, setCounting] = useState(returning);
  if (counting !== returning) {
    setCounting(returning);
    setCountdown(RETURN_AFTER_S);
  }
  const leaveFor = useEffectEvent((route: string) => navigate(route));

  useEffect(() => {
    if (!moveOn) return;
    const timer = setTimeout(() => leaveFor(ROUTES.STATS), CLEAN_END_DELAY_MS);
    return () => clearTimeout(timer);
  }, [moveOn]);

  useEffect(() => {
    if (!returning) return;
    const tick = setInterval(() => setCountdown((n) => (n > 1 ? n - 1 : 0)), 1000);
    const leave = setTimeout(() => leaveFor(ROUTES.SELECTIVE), RETURN_AFTER_S * 1000);
    return () => {
      clearInterval(tick);
      clearTimeout(leave);
    };
  }, [returning]);

  return returning ? countdown : null;
}

// Probes the service at once, every 8 s and on every "online" event, and resumes once per episode.
export function useNetworkResume(sync: SyncRun): void {
  const network = isNetworkMode(sync);
  const resume = useEffectEvent(() => sync.run.retryAfterNetworkLost());
  const resumed = useRef(false);

  useEffect(() => {
    if (!network) {
      resumed.current = false;
      return;
    }
    let stopped = false;
    const attempt = async () => {
      if (stopped || resumed.current || navigator.onLine === false) return;
      try {
        await invokeCommand('get_user_profile');
      } catch {
        return;
      }
      if (stopped || resumed.current) return;
      resumed.current = true;
      logger.info('network recovered — auto-resuming sync', LOG);
      resume().catch((error: unknown) => logger.warn('auto-resume after network loss failed', { ...LOG, error }));
    };
    void attempt();
    const timer = setInterval(() => void attempt(), PROBE_EVERY_MS);
    const online = () => void attempt();
    window.addEventListener('online', online);
    return () => {
      stopped = true;
      clearInterval(timer);
      window.removeEventListener('online', online);
    };
  }, [network]);
}

// ---- the pages

const ALERT_RED = { color: 'rgba(220, 90, 80, 0.85)', background: 'rgba(220, 90, 80, 0.10)' };

interface PageLook {
  header: [string, string];
  badge: { icon: IconName; color: string; background: string } | 'loader';
  title: string;
  titleColor: string;
  text: ReactNode;
}

function failureText(sync: SyncRun, k: SourceKey): string {
  const candidates = [sync.run.summary?.[k].error, sync.views[k].error, sync.views[k].phaseText];
  return candidates.find((t): t is string => typeof t === 'string' && t !== '') ?? '';
}

const SOURCE_NAMES: Record<SourceKey, string> = { imessage: 'iMessage', whatsapp: 'WhatsApp', gallery: 'Gallery' };

function look(page: OutcomePage, sync: SyncRun): PageLook {
  const mauve = { color: 'var(--mauve)', background: 'var(--mauve-soft)' };
  const gold = { color: 'var(--gold)', background: 'var(--gold-soft)' };
  const withErrors: [string, string] = ['Sync finished with errors', 'Some sources finished; others ran into a problem.'];
  switch (page) {
    case 'waiting':
      return {
        header: ['One moment', 'Wrapping up the previous sync.'],
        badge: 'loader',
        title: 'Stopping the previous sync…',
        titleColor: 'var(--ink)',
        text: 'Your new sync will start automatically.',
      };
    case 'connectionLost':
      return {
        header: ['Connection lost', "Couldn't reach Vellomar. Your progress is safe."],
        badge: { icon: 'alert', ...mauve },
        title: 'Connection lost',
        titleColor: 'var(--mauve)',
        text: "We tried 3 times to reconnect and still couldn't reach Vellomar. Your sync is paused and nothing you've already uploaded is lost. Tap Try again when you're back online.",
      };
    case 'startFailure':
      return {
        header: ["Sync didn't start", 'Nothing was uploaded. Your data is safe.'],
        badge: { icon: 'alert', ...ALERT_RED },
        title: "We couldn't start the sync",
        titleColor: 'var(--ink)',
        text: describeSyncFailure(sync.run.error),
      };
    case 'cancelled':
      return {
        header: ['Sync cancelled', 'Nothing more was uploaded. Your progress is safe.'],
        badge: { icon: 'x', ...gold },
        title: 'Sync cancelled — your progress is safe',
        titleColor: 'var(--ink)',
        text: "You stopped this sync before it finished. Nothing you've already uploaded is lost — start again whenever you're ready and the next run carries on from your archive.",
      };
    case 'server': {
      const im = sync.flags.failed.imessage;
      const wa = sync.flags.failed.whatsapp;
      const both = im && wa;
      const name = im ? 'iMessage' : 'WhatsApp';
      return {
        header: withErrors,
        badge: { icon: 'clock', ...gold },
        title: both ? 'Vellomar needs a moment' : `${name} hit a snag with Vellomar`,
        titleColor: 'var(--gold)',
        text: both
          ? 'Our servers are catching their breath — your messages are safe and ready to send when we reconnect.'
          : `Vellomar's ${name} service is catching its breath — your messages are safe and ready to send when we reconnect.`,
      };
    }
    case 'network':
      return {
        header: withErrors,
        badge: { icon: 'alert', ...mauve },
        title: 'Oops! We dropped a stitch!',
        titleColor: 'var(--mauve)',
        text: "We couldn't reach Vellomar. Your messages weren't touched. This is usually a network or server hiccup — try again in a minute.",
      };
    case 'partial': {
      const selected = sync.request.sources;
      const allFailed = selected.length > 0 && selected.every((k) => sync.flags.failed[k]);
      return {
        header: [
          'Sync didn’t fully finish',
          allFailed ? 'We couldn’t finish your sync.' : 'Part of your sync finished, but the rest ran into a problem.',
        ],
        badge: { icon: 'alert', ...mauve },
        title: allFailed ? 'We couldn’t finish your sync' : 'Part of your sync didn’t finish',
        titleColor: 'var(--mauve)',
        text: failedSources(sync).map((k) => (
          <span key={k} style={{ display: 'block' }}>
            {SOURCE_NAMES[k]} — {describeSyncFailure(failureText(sync, k), k === 'gallery' ? 'photos' : 'messages')}
          </span>
        )),
      };
    }
  }
}

const connectionButton: CSSProperties = {
  background: 'var(--gold)',
  color: '#fff',
  border: 'none',
  borderRadius: 999,
  padding: '12px 28px',
  fontSize: 14,
  fontWeight: 500,
  cursor: 'pointer',
  boxShadow: '0 8px 22px -8px rgba(214,169,93,0.45)',
  display: 'inline-flex',
  alignItems: 'center',
  gap: 8,
};

export function OutcomeView({ page, sync, countdown }: { page: OutcomePage; sync: SyncRun; countdown: number | null }) {
  const navigate = useNavigate();
  const { run, request, backupPath } = sync;
  const shown = look(page, sync);

  const retryFailed = () => {
    if (backupPath === null) return;
    track('retry_sync_clicked');
    sync.clearStartedOnce();
    const failed = (k: SourceKey) => sync.flags.failed[k];
    const ids = (k: SourceKey, list: string[] | null) => (failed(k) ? list : null);
    const selection: SyncSelection = {
      imessage: failed('imessage'),
      whatsapp: failed('whatsapp'),
      gallery: failed('gallery'),
      imessageChatIds: ids('imessage', request.selection.imessageChatIds),
      whatsappChatIds: ids('whatsapp', request.selection.whatsappChatIds),
      galleryAssetIds: ids('gallery', request.selection.galleryAssetIds),
      fromDate: request.selection.fromDate,
      toDate: request.selection.toDate,
    };
    run.runSync(backupPath, selection, request.mode).catch((error: unknown) => logger.warn('onRetry runSync failed', { ...LOG, error }));
  };

  const retryAll = () => {
    if (backupPath === null) return;
    track('retry_sync_clicked', { reason: 'invoke_rejected' });
    sync.clearStartedOnce();
    run
      .runSync(backupPath, request.selection, request.mode)
      .catch((error: unknown) => logger.warn('onRetryAfterRejection runSync failed', { ...LOG, error }));
  };

  const resume = () => {
    run.retryAfterNetworkLost().catch((error: unknown) => logger.warn('retryAfterNetworkLost failed', { ...LOG, error }));
  };

  const back = (
    <button type="button" className="qm-btn qm-btn-ghost" onClick={() => navigate(ROUTES.SELECTIVE)}>
      <Icon name="chevronLeft" size={14} stroke={2.2} />
      Back
    </button>
  );
  const gold = (label: string, onClick: () => void) => (
    <button type="button" className="qm-btn qm-btn-gold" onClick={onClick}>
      <Icon name="refresh" size={14} stroke={2.2} />
      {label}
    </button>
  );

  let buttons: ReactNode = null;
  if (page === 'connectionLost') {
    buttons = (
      <button type="button" style={connectionButton} onClick={resume}>
        Try again
      </button>
    );
  } else if (page === 'startFailure') {
    buttons = (
      <>
        {back}
        {gold('Try again', retryAll)}
      </>
    );
  } else if (page !== 'waiting') {
    const label = page === 'cancelled' ? 'Start again' : page === 'partial' ? 'Try failed again' : 'Try again';
    buttons = (
      <>
        {back}
        {backupPath !== null && gold(label, retryFailed)}
      </>
    );
  }

  const showCountdown = page !== 'waiting' && page !== 'connectionLost' && countdown !== null && countdown > 0;
  return (
    <div style={{ height: '100%', display: 'flex', flexDirection: 'column' }} data-outcome={page}>
      <PageHeader title={shown.header[0]} subtitle={shown.header[1]} />
      <div className="qm-scroll qm-center-safe-y" style={{ flex: 1, overflow: 'auto', display: 'flex' }}>
        <div
          className="qm-fade-up"
          style={{ margin: 'auto', padding: 32, display: 'flex', flexDirection: 'column', alignItems: 'center', textAlign: 'center', gap: 14 }}
        >
          {shown.badge === 'loader' ? (
            <Loader size={48} />
          ) : (
            <span
              style={{
                width: 56,
                height: 56,
                borderRadius: '50%',
                background: shown.badge.background,
                display: 'inline-flex',
                alignItems: 'center',
                justifyContent: 'center',
              }}
            >
              <Icon name={shown.badge.icon} size={26} stroke={2.4} color={shown.badge.color} />
            </span>
          )}
          <h2 className="qm-serif" style={{ margin: 0, fontSize: 26, fontWeight: 500, color: shown.titleColor }}>
            {shown.title}
          </h2>
          <p data-testid="outcome-text" style={{ margin: 0, fontSize: 13, lineHeight: 1.6, color: 'var(--muted)', maxWidth: 520 }}>
            {shown.text}
          </p>
          {buttons && <div style={{ display: 'flex', gap: 10, flexWrap: 'wrap', justifyContent: 'center', marginTop: 6 }}>{buttons}</div>}
          <div className="qm-mono" aria-live="polite" style={{ marginTop: 18, fontSize: 11, color: 'var(--muted)', minHeight: 16 }}>
            {showCountdown && `Returning to chat picker in ${countdown} ${countdown === 1 ? 'second' : 'seconds'}…`}
          </div>
        </div>
      </div>
    </div>
  );
}
