import type { ReactNode } from 'react';
import type { GalleryBreakdown, UnreadableStores, AvailableSources, MessageCount, NewContentCounts } from '../../core/wire/selection';
import { Icon, type IconName } from '../../ui/Icon';
import { InfoTooltip } from '../../ui/InfoTooltip';
import { Loader } from '../../ui/Loader';
import type { ProfileStatus } from './useSelectionData';
import './NewContentSummaryCard.css';

export interface SummaryCounts {
  imessage: MessageCount | null;
  whatsapp: MessageCount | null;
}

// The backup's totals with the new figures of the new-content count where it answered.
export function mergeSummaryCounts(
  counts: { imessage: MessageCount | null; whatsapp: MessageCount | null } | null,
  fresh: NewContentCounts | null,
): SummaryCounts | null {
  if (!fresh) return counts;
  if (!counts) return { imessage: null, whatsapp: null };
  return {
    imessage: counts.imessage && { ...counts.imessage, new: fresh.imessageMessages, newMedia: fresh.imessageMedia },
    whatsapp: counts.whatsapp && { ...counts.whatsapp, new: fresh.whatsappMessages, newMedia: fresh.whatsappMedia },
  };
}

export type SummaryState = 'new' | 'all_quilled' | 'nothing_found' | 'unknown';

export interface SummaryInput {
  counts: SummaryCounts | null;
  galleryBreakdown: GalleryBreakdown | null;
  galleryPendingRetry: number | null;
  newPhotos?: number | null;
  available: AvailableSources | null;
  profileStatus: ProfileStatus;
  countsLoading: boolean;
  // Stores the backup holds that could not be read: said on the card, whatever it finds elsewhere.
  unreadable?: UnreadableStores | null;
}

export function summarizeNewContent(input: SummaryInput) {
  const { counts, galleryBreakdown: breakdown, galleryPendingRetry } = input;
  const imessage = counts?.imessage?.new ?? 0;
  const whatsapp = counts?.whatsapp?.new ?? 0;
  const chatMedia = (counts?.imessage?.newMedia ?? 0) + (counts?.whatsapp?.newMedia ?? 0);
  const photos =
    typeof input.newPhotos === 'number'
      ? input.newPhotos
      : breakdown
        ? Math.max(0, breakdown.device - (breakdown.alreadySynced + (galleryPendingRetry ?? 0)))
        : 0;
  const media = chatMedia + photos;
  const total = imessage + whatsapp + media;
  const loading = input.profileStatus !== 'failed' && (input.countsLoading || counts === null);
  const present =
    !!(input.available?.imessage || input.available?.whatsapp || input.available?.gallery) ||
    (counts?.imessage?.total ?? 0) > 0 ||
    (counts?.whatsapp?.total ?? 0) > 0 ||
    (breakdown?.total ?? 0) > 0;
  let alreadyUploaded = breakdown?.alreadySynced ?? 0;
  for (const count of [counts?.imessage, counts?.whatsapp]) {
    if (count) alreadyUploaded += count.total + count.totalMedia - count.new - count.newMedia;
  }
  const state: SummaryState =
    input.profileStatus === 'failed' ? 'unknown' : loading || total > 0 ? 'new' : present ? 'all_quilled' : 'nothing_found';
  return { state, loading, total, imessage, whatsapp, media, alreadyUploaded };
}

export interface NewContentSummaryCardProps extends SummaryInput {
  onContinue: () => void;
  onBackToDiscovery: () => void;
  onRetry: () => void;
  retrying: boolean;
}

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);
const figure = (n: number) => n.toLocaleString();

const ICONS: Record<SummaryState, IconName> = { new: 'sparkle', all_quilled: 'check', nothing_found: 'alert', unknown: 'info' };
const LOADING_CAPTIONS = ['READING YOUR BACKUP…', 'COUNTING NEW MESSAGES…', 'CHECKING YOUR PHOTOS…'];

function Entry({ icon, count, label, extra }: { icon: IconName; count: number; label: string; extra?: ReactNode }) {
  return (
    <li className="summary-card__entry">
      <Icon name={icon} size={16} color="var(--gold-ink)" />
      <span>
        <b className="summary-card__figure">{figure(count)}</b> {label}
      </span>
      {extra}
    </li>
  );
}

export function NewContentSummaryCard(props: NewContentSummaryCardProps) {
  const summary = summarizeNewContent(props);
  const { state } = summary;

  const continueButton = (label: string) => (
    <button type="button" className="qm-btn qm-btn-gold" data-tour="selective-continue" onClick={props.onContinue}>
      {label} <Icon name="arrowRight" size={14} />
    </button>
  );

  let content: ReactNode;
  let buttons: ReactNode;
  if (state === 'new' && summary.loading) {
    content = <Loader size={40} messages={LOADING_CAPTIONS} />;
    buttons = continueButton('Choose What to Quill');
  } else if (state === 'new') {
    content = (
      <>
        <h2 className="qm-serif summary-card__headline">
          {figure(summary.total)} new {plural(summary.total, 'item', 'items')} found
        </h2>
        <ul className="summary-card__entries">
          {summary.imessage > 0 && (
            <Entry icon="imessage" count={summary.imessage} label={plural(summary.imessage, 'iMessage message', 'iMessage messages')} />
          )}
          {summary.whatsapp > 0 && (
            <Entry icon="whatsapp" count={summary.whatsapp} label={plural(summary.whatsapp, 'WhatsApp message', 'WhatsApp messages')} />
          )}
          {summary.media > 0 && (
            <Entry
              icon="image"
              count={summary.media}
              label={plural(summary.media, 'photo or file', 'photos and files')}
              extra={<InfoTooltip />}
            />
          )}
        </ul>
      </>
    );
    buttons = continueButton('Choose What to Quill');
  } else if (state === 'all_quilled') {
    content = (
      <>
        <h2 className="qm-serif summary-card__headline summary-card__headline--quiet">Nothing new since your last quill</h2>
        {summary.alreadyUploaded > 0 && (
          <p className="summary-card__text">
            {figure(summary.alreadyUploaded)} {plural(summary.alreadyUploaded, 'item', 'items')} already quilled from this backup.
          </p>
        )}
      </>
    );
    buttons = continueButton('Review Available Threads');
  } else if (state === 'nothing_found') {
    content = (
      <>
        <h2 className="qm-serif summary-card__headline summary-card__headline--quiet">No messages or photos found in this backup</h2>
        <p className="summary-card__text summary-card__text--narrow">
          Quillmere couldn’t find iMessage, WhatsApp or photo data here. Try another backup, or run a fresh one from your phone.
        </p>
      </>
    );
    buttons = (
      <button type="button" className="qm-btn qm-btn-gold" onClick={props.onBackToDiscovery}>
        Back to Discovery
      </button>
    );
  } else {
    content = <h2 className="qm-serif summary-card__headline summary-card__headline--quiet">Couldn’t check what’s new right now</h2>;
    buttons = (
      <>
        {continueButton('Review Available Threads')}
        <button type="button" className="qm-btn qm-btn-ghost" disabled={props.retrying} onClick={props.onRetry}>
          {props.retrying ? 'Checking…' : 'Retry'}
        </button>
      </>
    );
  }

  return (
    <section className="qm-card qm-fade-up summary-card" data-summary-state={state}>
      <span className="summary-card__badge">
        <Icon name={ICONS[state]} size={22} />
      </span>
      {content}
      {[props.unreadable?.imessage, props.unreadable?.whatsapp].map(
        (text) =>
          text && (
            <p key={text} role="alert" className="summary-card__text summary-card__text--narrow">
              {text}
            </p>
          ),
      )}
      <div className="summary-card__actions">{buttons}</div>
    </section>
  );
}
