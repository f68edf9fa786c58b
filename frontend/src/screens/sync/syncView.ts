// What the sync screen shows of the run stores: the step lists and their texts, the percentages, the
// derived flags that decide where the run stands, and the small texts built from them.

import type { ProgressState } from '../../state/sync/progressRules';
import type { RunState } from '../../state/sync/OrchestratorContext';
import type { SourceKey, SourceResult, SyncMode } from '../../core/wire/sync';

export interface Step {
  phase: string;
  label: string;
  subtitle: string;
}

const s = (phase: string, label: string, subtitle: string): Step => ({ phase, label, subtitle });

const STEPS: Record<SourceKey, Step[]> = {
  imessage: [
    s('parsing_messages', 'Reading your chats', 'Finding your messages and contacts'),
    s('processing_images', 'Preparing photos', 'Getting photos ready to upload'),
    s('uploading_messages', 'Uploading messages', 'Sending your messages'),
    s('backfill_messages', 'Adding older messages', 'Going back through your history'),
    s('uploading_attachments', 'Uploading photos', 'Sending photos and files'),
    s('retrying_failed', 'Trying again', 'Re-sending anything that didn’t go'),
  ],
  whatsapp: [
    s('processing_media', 'Preparing photos', 'Getting photos ready to upload'),
    s('uploading_messages', 'Uploading messages', 'Sending your WhatsApp chats'),
    s('uploading_media', 'Uploading photos', 'Sending photos and files'),
    s('backfill_messages', 'Adding older messages', 'Going back through your history'),
    s('retrying_failed', 'Trying again', 'Re-sending anything that didn’t go'),
  ],
  gallery: [
    s('reading_library', 'Reading your photos', 'Finding the photos you picked'),
    s('resolving_files', 'Finding photo files', 'Locating each photo in the backup'),
    s('processing_images', 'Preparing photos', 'Getting photos ready to upload'),
    s('uploading_batches', 'Uploading photos', 'Sending your photos'),
    s('retrying_failed', 'Trying again', 'Re-sending anything that didn’t go'),
  ],
};

const END_TEXTS: Record<SourceKey, Record<'complete' | 'failed', Step>> = {
  imessage: {
    complete: s('complete', 'iMessage is done', 'Everything is uploaded'),
    failed: s('failed', 'iMessage didn’t finish', 'See the message below'),
  },
  whatsapp: {
    complete: s('complete', 'WhatsApp is done', 'Everything is uploaded'),
    failed: s('failed', 'WhatsApp didn’t finish', 'See the message below'),
  },
  gallery: {
    complete: s('complete', 'Photos are done', 'Everything is uploaded'),
    failed: s('failed', 'Photos didn’t finish', 'See the message below'),
  },
};

// The older-messages step only exists in a backfill run; the gallery list is never shortened.
export function stepList(source: SourceKey, mode: SyncMode): Step[] {
  if (source === 'gallery' || mode === 'backfill') return STEPS[source];
  return STEPS[source].filter((step) => step.phase !== 'backfill_messages');
}

// Steps a run takes only when it has something for them: photos to convert or send, items
// to send again.
const OCCASIONAL_PHASES = new Set(['processing_images', 'processing_media', 'uploading_attachments', 'uploading_media', 'retrying_failed']);

// The steps this run has: an occasional one that it entered or may still come to, not one it went
// past or ended without.
export function runSteps(list: Step[], phase: string | null, phasesSeen: readonly string[]): Step[] {
  const ended = phase === 'complete' || phase === 'failed';
  const at = ended ? list.length : phase === null ? -1 : list.findIndex((step) => step.phase === phase);
  return list.filter((step, i) => !OCCASIONAL_PHASES.has(step.phase) || phasesSeen.includes(step.phase) || i > at);
}

// The label and subtitle under a card's title, with the step number; position 0 for a source that
// has not started.
export function currentStepTexts(source: SourceKey, list: Step[], phase: string | null): { step: Step; position: number } {
  if (phase === null) return { step: list[0], position: 0 };
  const index = list.findIndex((step) => step.phase === phase);
  if (index >= 0) return { step: list[index], position: index + 1 };
  const ending = phase === 'complete' || phase === 'failed' ? END_TEXTS[source][phase] : list[0];
  return { step: ending, position: list.length };
}

// The line under the current step's label.
export function stepLine(position: number, list: Step[], step: Step): string {
  return position === 0 ? `Not started yet · ${list.length} steps` : `Step ${position} of ${list.length} · ${step.subtitle}`;
}

// The phases that count messages as they are stored.
const MESSAGE_PHASES = new Set(['uploading_messages', 'backfill_messages']);

// Which steps read done while the source runs: those before the current phase, except that no
// message step is done while messages are still going up (a backfill stores its messages in its own
// step, after the forward one it never runs).
export function stepsDone(list: Step[], phase: string | null): boolean[] {
  const index = phase === null ? -1 : list.findIndex((step) => step.phase === phase);
  const sendingMessages = phase !== null && MESSAGE_PHASES.has(phase);
  return list.map((step, i) => i < index && !(sendingMessages && MESSAGE_PHASES.has(step.phase)));
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

export function stepPercent(done: number, total: number): number {
  if (total <= 0) return 0;
  return clamp(Math.floor((done / total) * 100), 0, 100);
}

export type SourceView = Pick<ProgressState<unknown>, 'phase' | 'done' | 'total' | 'phaseText' | 'error'> &
  Partial<Pick<ProgressState<unknown>, 'messages' | 'media' | 'alreadySent' | 'phasesSeen'>>;

export function isSourceComplete(view: SourceView, result: SourceResult | undefined): boolean {
  return view.phase === 'complete' || result?.success === true;
}

// A source's percentage is the share of the items its card counts (messages and media, or photos)
// that have gone up; 100 only once it is done.
export function sourcePercent(view: SourceView, result: SourceResult | undefined): number {
  if (isSourceComplete(view, result)) return 100;
  if (view.phase === null || view.phase === 'failed') return 0;
  const messages = view.messages ?? { done: 0, total: 0 };
  const media = view.media ?? { done: 0, total: 0 };
  const total = messages.total + media.total;
  if (total <= 0) return 0;
  return clamp(Math.floor(((messages.done + media.done) / total) * 100), 0, 99);
}

const number = new Intl.NumberFormat('en-US');
const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

// What a card counts: "3,000 of 9,687 messages · 12 of 40 photos and files", or the gallery's photos,
// and for a run that carries on from earlier ones what was safe before it: "continuing: 10,000 already sent".
export function countLine(source: SourceKey, view: SourceView): string | null {
  const parts: string[] = [];
  const messages = view.messages ?? { done: 0, total: 0 };
  const media = view.media ?? { done: 0, total: 0 };
  if (source !== 'gallery' && messages.total > 0) {
    parts.push(`${number.format(messages.done)} of ${number.format(messages.total)} ${plural(messages.total, 'message', 'messages')}`);
  }
  if (media.total > 0) {
    const what = source === 'gallery' ? plural(media.total, 'photo', 'photos') : 'photos and files';
    parts.push(`${number.format(media.done)} of ${number.format(media.total)} ${what}`);
  }
  const held = view.alreadySent ?? 0;
  if (held > 0) parts.push(`continuing: ${number.format(held)} already sent`);
  return parts.length > 0 ? parts.join(' · ') : null;
}

const SOURCE_WORDS: Record<SourceKey, string> = { imessage: 'iMessage', whatsapp: 'WhatsApp', gallery: 'Photos' };

const STAGE_WORDS: Record<string, (name: string) => string> = {
  parsing_messages: (name) => `Reading your ${name} chats`,
  processing_images: () => 'Preparing photos to upload',
  processing_media: () => 'Preparing photos to upload',
  uploading_messages: (name) => `Sending ${name} messages`,
  backfill_messages: (name) => `Adding older ${name} messages`,
  uploading_attachments: () => 'Sending photos and files',
  uploading_media: () => 'Sending photos and files',
  reading_library: () => 'Reading your photo library',
  resolving_files: () => 'Finding each photo in the backup',
  uploading_batches: () => 'Sending your photos',
  retrying_failed: () => 'Trying again with what didn’t go',
  complete: (name) => `${name} is done`,
  failed: (name) => `${name} didn’t finish`,
};

// The stage under way in words, with its count when it has one: "Adding older iMessage messages ·
// 3,000 of 19,687". Null for a phase the page does not know.
export function stageWords(source: SourceKey, view: Pick<SourceView, 'phase' | 'done' | 'total'>): string | null {
  const words = view.phase === null ? undefined : STAGE_WORDS[view.phase];
  if (words === undefined) return null;
  const base = words(SOURCE_WORDS[source]);
  const counting = view.phase !== 'complete' && view.phase !== 'failed' && view.total > 0;
  return counting ? `${base} · ${number.format(Math.min(view.done, view.total))} of ${number.format(view.total)}` : base;
}

export function overallPercent(shown: number[], allClean: boolean): number {
  if (allClean) return 100;
  if (shown.length === 0) return 0;
  return clamp(Math.floor(shown.reduce((a, b) => a + b, 0) / shown.length), 0, 99);
}

export interface Flags {
  starting: boolean;
  running: boolean;
  hasOutcome: boolean;
  startFailed: boolean;
  runEnded: boolean;
  failed: Record<SourceKey, boolean>;
  anyFailure: boolean;
  pendingMedia: number;
  // Messages the core could not read in this run: an end with some is never a plain success.
  unreadable: number;
  cleanEnd: boolean;
  allDone: boolean;
  partial: boolean;
}

export function deriveFlags(
  run: Pick<RunState, 'stage' | 'summary' | 'error'>,
  views: Record<SourceKey, SourceView>,
  selected: readonly SourceKey[],
  hasBackup: boolean,
): Flags {
  const R = run.summary;
  const keys: SourceKey[] = ['imessage', 'whatsapp', 'gallery'];
  const settled = (k: SourceKey) => {
    if (!selected.includes(k)) return true;
    if (R === null) return views[k].phase === 'complete' || views[k].phase === 'failed';
    const r = R[k];
    return !r.attempted || r.success || !!r.error;
  };
  const startFailed = run.error !== null && R === null;
  const runEnded = startFailed || (keys.every(settled) && run.stage === 'all_complete');
  const failed = Object.fromEntries(
    keys.map((k) => [k, selected.includes(k) && (!!R?.[k].error || views[k].phase === 'failed')]),
  ) as Record<SourceKey, boolean>;
  const anyFailure = startFailed || keys.some((k) => failed[k]);
  const pendingMedia = R === null ? 0 : keys.reduce((sum, k) => sum + (R[k].mediaPendingRetry ?? 0), 0);
  const unreadable = R === null ? 0 : keys.reduce((sum, k) => sum + (R[k].messagesUnreadable ?? 0), 0);
  const cleanEnd = runEnded && !anyFailure;
  return {
    starting: hasBackup && (run.stage === null || run.stage === 'starting'),
    running: run.stage !== null && run.stage !== 'all_complete',
    hasOutcome: R !== null || run.error !== null,
    startFailed,
    runEnded,
    failed,
    anyFailure,
    pendingMedia,
    unreadable,
    cleanEnd,
    allDone: cleanEnd && R !== null && pendingMedia === 0 && unreadable === 0,
    partial: cleanEnd && (pendingMedia > 0 || unreadable > 0),
  };
}

const safeCount = new Intl.NumberFormat('en-US');

// What a stopped run leaves in the archive, from the stores: the stored message batches (or the
// counter of the message pass under way) and the photos the service took.
export function keptText(messageStores: { phase: string | null; done: number; summary: unknown }[], photos: number): string | null {
  let messages = 0;
  for (const store of messageStores) {
    const stored = (store.summary as { messages?: number } | null)?.messages ?? 0;
    const counting = store.phase !== null && MESSAGE_PHASES.has(store.phase) ? store.done : 0;
    messages += Math.max(stored, counting);
  }
  const parts = [
    messages > 0 && `${safeCount.format(messages)} ${messages === 1 ? 'message' : 'messages'}`,
    photos > 0 && `${safeCount.format(photos)} ${photos === 1 ? 'photo' : 'photos'}`,
  ].filter(Boolean);
  if (parts.length === 0) return null;
  const one = parts.length === 1 && (messages === 1 || photos === 1);
  return `${parts.join(' and ')} ${one ? 'is' : 'are'} safe; start again to continue`;
}

export function mediaCountText(n: number): string {
  return `${n.toLocaleString()} media ${n === 1 ? 'file' : 'files'}`;
}

export function uploadSpeedText(mbps: number): string {
  return mbps < 0.1 ? `${Math.round(mbps * 1000)} Kbps` : `${mbps.toFixed(1)} Mbps`;
}

export const CALM_LINES = [
  'Threading conversations into your archive…',
  'Your memories are settling in, one thread at a time.',
  'Each message finds its place in the quill.',
  "Quiet work happens here — we're stitching your history together.",
  'Patterns emerge as the archive comes together.',
  'Every chat finds its way home.',
  'Carrying your words into safer hands.',
  'The loom turns. Your archive grows.',
  'Folding years of conversation into one tidy place.',
  'Your past is in good hands.',
  'Sealing each thread as it arrives.',
  'Letting nothing slip through.',
  'Saving the things worth keeping.',
  'Building something that will still be here later.',
  'Quietly quilling your story into the archive.',
];

export const SLOW_LINES = [
  'Still going — uploads are slower than usual.',
  'Photos and videos take the longest to upload.',
  'Everything uploaded so far is safe.',
  'Slow uploads make this take longer, not lose anything.',
  'You can leave this running and check back later.',
  'Anything that fails to send is retried automatically.',
  'Large attachments are moving through now.',
  'Still working — nothing has stalled.',
  'Big archives take a while on a busy network.',
  'You can keep using the rest of the app while this runs.',
  'Every message still gets there, just more slowly today.',
  'Progress is steady, even when the numbers move slowly.',
];

export const LINE_ROTATE_MS = 18_000;
