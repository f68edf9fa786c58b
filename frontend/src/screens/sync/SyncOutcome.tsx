// The pages a sync shows once it has ended or cannot go on: a failure explained with the ways back,
// the wait for the previous run, and the lost connection with its Try again.

import type { ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { track } from '../../core/analytics';
import { logger } from '../../core/logger';
import type { SourceKey, SyncSelection } from '../../core/wire/sync';
import { ROUTES } from '../../state/routes';
import { describeSyncFailure } from '../../state/sync/describeSyncFailure';
import { Button } from '../../ui/Button';
import { Icon, type IconName } from '../../ui/Icon';
import { Loader } from '../../ui/Loader';
import { PageHeader } from '../../ui/PageHeader';
import { formatRunRange, sourceNotes } from '../history/runView';
import { failedSources, type NetworkResume, type OutcomePage } from './outcomeRules';
import type { SyncRun } from './useSyncRun';
import './SyncOutcome.css';

const LOG = { target: 'frontend::sync', page: 'Syncing' } as const;

type Tone = 'ink' | 'mauve' | 'gold' | 'alert';

interface PageLook {
  header: [string, string];
  badge: { icon: IconName; tone: Exclude<Tone, 'ink'> } | 'loader';
  title: string;
  titleTone: Exclude<Tone, 'alert'>;
  text: ReactNode;
}

function failureText(sync: SyncRun, k: SourceKey): string {
  const candidates = [sync.run.summary?.[k].error, sync.views[k].error, sync.views[k].phaseText];
  return candidates.find((t): t is string => typeof t === 'string' && t !== '') ?? '';
}

const SOURCE_NAMES: Record<SourceKey, string> = { imessage: 'iMessage', whatsapp: 'WhatsApp', gallery: 'Gallery' };

export const ASK_AFTER_LOSS_TEXT =
  "We tried for a few minutes and still couldn't reach Vellomar. Your sync is paused and nothing you've already uploaded is lost. Tap Try again when you're back online.";

// While the page keeps trying by itself: when the next attempt is.
export function reconnectText(seconds: number): string {
  return seconds > 0
    ? `Your sync is paused and nothing you've already uploaded is lost. Trying again by itself in ${seconds} ${seconds === 1 ? 'second' : 'seconds'}…`
    : "Your sync is paused and nothing you've already uploaded is lost. Trying to reach Vellomar…";
}

function look(page: OutcomePage, sync: SyncRun, reconnect: NetworkResume): PageLook {
  const withErrors: [string, string] = ['Sync finished with errors', 'Some sources finished; others ran into a problem.'];
  switch (page) {
    case 'waiting':
      return {
        header: ['One moment', 'Wrapping up the previous sync.'],
        badge: 'loader',
        title: 'Stopping the previous sync…',
        titleTone: 'ink',
        text: 'Your new sync will start automatically.',
      };
    case 'connectionLost':
      return {
        header: ['Connection lost', "Couldn't reach Vellomar. Your progress is safe."],
        badge: { icon: 'alert', tone: 'mauve' },
        title: 'Connection lost',
        titleTone: 'mauve',
        text: reconnect.askPerson || reconnect.secondsLeft === null ? ASK_AFTER_LOSS_TEXT : reconnectText(reconnect.secondsLeft),
      };
    case 'startFailure':
      return {
        header: ["Sync didn't start", 'Nothing was uploaded. Your data is safe.'],
        badge: { icon: 'alert', tone: 'alert' },
        title: "We couldn't start the sync",
        titleTone: 'ink',
        text: describeSyncFailure(sync.run.error),
      };
    case 'cancelled':
      return {
        header: ['Sync cancelled', 'Nothing more was uploaded. Your progress is safe.'],
        badge: { icon: 'x', tone: 'gold' },
        title: 'Sync cancelled — your progress is safe',
        titleTone: 'ink',
        text: "You stopped this sync before it finished. Nothing you've already uploaded is lost — start again whenever you're ready and the next run carries on from your archive.",
      };
    case 'server': {
      const im = sync.flags.failed.imessage;
      const wa = sync.flags.failed.whatsapp;
      const both = im && wa;
      const name = im ? 'iMessage' : 'WhatsApp';
      return {
        header: withErrors,
        badge: { icon: 'clock', tone: 'gold' },
        title: both ? 'Vellomar needs a moment' : `${name} hit a snag with Vellomar`,
        titleTone: 'gold',
        text: both
          ? 'Our servers are catching their breath — your messages are safe and ready to send when we reconnect.'
          : `Vellomar's ${name} service is catching its breath — your messages are safe and ready to send when we reconnect.`,
      };
    }
    case 'network':
      return {
        header: withErrors,
        badge: { icon: 'alert', tone: 'mauve' },
        title: 'Oops! We dropped a stitch!',
        titleTone: 'mauve',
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
        badge: { icon: 'alert', tone: 'mauve' },
        title: allFailed ? 'We couldn’t finish your sync' : 'Part of your sync didn’t finish',
        titleTone: 'mauve',
        text: failedSources(sync).map((k) => (
          <span key={k} className="sync-outcome__failure">
            {SOURCE_NAMES[k]} — {describeSyncFailure(failureText(sync, k), k === 'gallery' ? 'photos' : 'messages')}
          </span>
        )),
      };
    }
  }
}

const count = new Intl.NumberFormat('en-US');

// Per source, what this run copied: its messages and media sent, the dates, and the notes the run
// history gives a source (chats, already safe, skipped or unreadable and why).
function WhatWasCopied({ sync }: { sync: SyncRun }) {
  const summary = sync.run.summary;
  if (summary === null) return null;
  const range = formatRunRange(sync.request.selection.fromDate, sync.request.selection.toDate);
  const rows = sync.request.sources.filter((k) => summary[k]?.attempted);
  if (rows.length === 0) return null;
  return (
    <section className="sync-outcome__copied" aria-label="What was copied" data-testid="what-was-copied">
      <h3 className="sync-outcome__copied-title">What was copied{range ? ` · ${range}` : ''}</h3>
      <ul className="sync-outcome__copied-list">
        {rows.map((k) => {
          const r = summary[k];
          const media = typeof r.mediaUploaded === 'number' ? r.mediaUploaded : r.mediaNew;
          const sent =
            k === 'gallery'
              ? `${count.format(media)} ${media === 1 ? 'photo' : 'photos'} sent`
              : `${count.format(r.messagesNew)} ${r.messagesNew === 1 ? 'message' : 'messages'} and ${count.format(media)} media sent`;
          const notes = sourceNotes({ source: k, ...r });
          return (
            <li key={k} data-source={k}>
              <b>{SOURCE_NAMES[k]}</b> — {[sent, ...notes].join(' · ')}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function OutcomeView({
  page,
  sync,
  countdown,
  reconnect,
}: {
  page: OutcomePage;
  sync: SyncRun;
  countdown: number | null;
  reconnect: NetworkResume;
}) {
  const navigate = useNavigate();
  const { run, request, backupPath } = sync;
  const shown = look(page, sync, reconnect);
  const retryingByItself = !reconnect.askPerson && reconnect.secondsLeft !== null;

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
    <Button variant="ghost" onClick={() => navigate(ROUTES.SELECTIVE)}>
      <Icon name="chevronLeft" size={14} stroke={2.2} />
      Back
    </Button>
  );
  const gold = (label: string, onClick: () => void) => (
    <Button variant="gold" onClick={onClick}>
      <Icon name="refresh" size={14} stroke={2.2} />
      {label}
    </Button>
  );

  let buttons: ReactNode = null;
  if (page === 'connectionLost') {
    buttons = (
      <>
        {retryingByItself && (
          <Button variant="ghost" onClick={reconnect.stop}>
            Stop
          </Button>
        )}
        <button type="button" className="sync-outcome__resume" onClick={resume}>
          {retryingByItself ? 'Try again now' : 'Try again'}
        </button>
      </>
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
        {page === 'network' && retryingByItself && (
          <Button variant="ghost" onClick={reconnect.stop}>
            Stop
          </Button>
        )}
        {backupPath !== null && gold(label, retryFailed)}
      </>
    );
  }

  const showCountdown = page !== 'waiting' && page !== 'connectionLost' && countdown !== null && countdown > 0;
  return (
    <div className="sync-outcome" data-outcome={page}>
      <PageHeader title={shown.header[0]} subtitle={shown.header[1]} />
      <div className="qm-scroll qm-center-safe-y sync-outcome__scroll">
        <div className="qm-fade-up sync-outcome__page">
          {shown.badge === 'loader' ? (
            <Loader size={48} />
          ) : (
            <span className={`sync-outcome__badge sync-outcome__badge--${shown.badge.tone}`}>
              <Icon name={shown.badge.icon} size={26} stroke={2.4} />
            </span>
          )}
          <h2 className={`qm-serif sync-outcome__title sync-outcome__title--${shown.titleTone}`}>{shown.title}</h2>
          <p data-testid="outcome-text" className="sync-outcome__text">
            {shown.text}
          </p>
          {page !== 'waiting' && page !== 'startFailure' && <WhatWasCopied sync={sync} />}
          {buttons && <div className="sync-outcome__buttons">{buttons}</div>}
          <div className="qm-mono sync-outcome__countdown" aria-live="polite">
            {showCountdown && `Returning to chat picker in ${countdown} ${countdown === 1 ? 'second' : 'seconds'}…`}
            {page === 'network' &&
              retryingByItself &&
              reconnect.secondsLeft! > 0 &&
              `Trying again by itself in ${reconnect.secondsLeft} ${reconnect.secondsLeft === 1 ? 'second' : 'seconds'}…`}
          </div>
        </div>
      </div>
    </div>
  );
}
