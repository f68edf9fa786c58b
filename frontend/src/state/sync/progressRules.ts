// How one source's progress store follows the core's events: the progress rule, the message-batch
// rule and the stage rule, as pure functions of the store's state.

import type { AlreadySentEvent, MessageBatchEvent, OrchestratorProgressEvent, ProgressEvent, SourceKey } from '../../core/wire/sync';

export interface MessageSummary {
  messages: number;
  chats: number;
  media: number;
}

export interface GallerySummary {
  photos: number;
}

// How far one kind of item (messages, or photos and files) has come in this run: the latest
// done/total of the phases that count it.
export interface Tally {
  done: number;
  total: number;
}

export interface ProgressState<S> {
  phase: string | null;
  done: number;
  total: number;
  phaseText: string;
  // Messages and media, kept after their phase has passed, so a card can still say how many went.
  messages: Tally;
  media: Tally;
  // What the service held of this run's selection before it started: a resumed run continues.
  alreadySent: number;
  error: string | null;
  summary: S | null;
  // The distinct chats reported uploaded in this run (message sources only).
  seenChatIds: readonly string[];
  // The phases this run has entered, in order: the steps it has.
  phasesSeen: readonly string[];
  // Set by a cancel from the page: later progress events no longer move the phase.
  cancelled: boolean;
}

export interface PhaseRules {
  // The two phases in which messages upload; `done` 0 in one of them starts a new upload.
  messagePhases: readonly string[];
  // The phase whose `total` is the media count (the gallery's photos).
  mediaPhase: string | null;
}

const NO_TALLY: Tally = { done: 0, total: 0 };

export const CANCELLED_TEXT = 'Cancelled';

export function emptyProgress<S>(): ProgressState<S> {
  return {
    phase: null,
    done: 0,
    total: 0,
    phaseText: '',
    messages: NO_TALLY,
    media: NO_TALLY,
    alreadySent: 0,
    error: null,
    summary: null,
    seenChatIds: [],
    phasesSeen: [],
    cancelled: false,
  };
}

const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function applyProgress(
  state: ProgressState<MessageSummary>,
  event: ProgressEvent,
  rules: PhaseRules,
): ProgressState<MessageSummary> {
  let next = state;
  if (!state.cancelled) {
    next = withPhase(next, event);
  }
  if (event.phase === 'complete' && next.error !== null) next = { ...next, error: null };
  next = withTallies(next, event, rules);
  if (rules.messagePhases.includes(event.phase) && count(event.done) === 0) {
    next = { ...next, seenChatIds: [], summary: null };
  }
  if (rules.mediaPhase !== null && event.phase === rules.mediaPhase && count(event.total) > 0) {
    const previous = next.summary;
    next = {
      ...next,
      summary: {
        messages: previous?.messages ?? 0,
        chats: previous?.chats ?? 0,
        media: Math.max(previous?.media ?? 0, count(event.total)),
      },
    };
  }
  return next;
}

function withPhase<S>(state: ProgressState<S>, event: ProgressEvent): ProgressState<S> {
  const phasesSeen = state.phasesSeen.includes(event.phase) ? state.phasesSeen : [...state.phasesSeen, event.phase];
  return { ...state, phase: event.phase, done: count(event.done), total: count(event.total), phaseText: event.phaseText ?? '', phasesSeen };
}

// The tallies follow the phases that count items; a cancelled store keeps what it had.
function withTallies<S>(state: ProgressState<S>, event: ProgressEvent, rules: PhaseRules): ProgressState<S> {
  if (state.cancelled) return state;
  const tally = { done: count(event.done), total: count(event.total) };
  if (rules.messagePhases.includes(event.phase)) return { ...state, messages: tally };
  if (event.phase === rules.mediaPhase) return { ...state, media: tally };
  return state;
}

const GALLERY_PHASES: PhaseRules = { messagePhases: [], mediaPhase: 'uploading_batches' };

// The gallery follows only the first two steps of the progress rule, and counts its photos.
export function applyGalleryProgress(state: ProgressState<GallerySummary>, event: ProgressEvent): ProgressState<GallerySummary> {
  let next = state;
  if (!state.cancelled) {
    next = withPhase(next, event);
  }
  if (event.phase === 'complete' && next.error !== null) next = { ...next, error: null };
  return withTallies(next, event, GALLERY_PHASES);
}

export function applyMessageBatch(state: ProgressState<MessageSummary>, event: MessageBatchEvent): ProgressState<MessageSummary> {
  const ids = Array.isArray(event.chatIds) ? event.chatIds : [];
  let seen = state.seenChatIds;
  const fresh = ids.filter((id, i) => !seen.includes(id) && ids.indexOf(id) === i);
  if (fresh.length > 0) seen = [...seen, ...fresh];
  const previous = state.summary;
  const chats = seen.length > 0 ? seen.length : Math.max(previous?.chats ?? 0, count(event.chatCount));
  return {
    ...state,
    seenChatIds: seen,
    summary: { messages: (previous?.messages ?? 0) + count(event.totalMessages), chats, media: previous?.media ?? 0 },
  };
}

// A source's own figure; a window of the same run adds nothing the first did not already count.
export function applyAlreadySent<S>(state: ProgressState<S>, event: AlreadySentEvent, key: SourceKey): ProgressState<S> {
  if (event.source !== key || state.cancelled) return state;
  const held = count(event.alreadySent);
  return held === state.alreadySent ? state : { ...state, alreadySent: held };
}

export function resetProgress<S>(state: ProgressState<S>): ProgressState<S> {
  const empty = emptyProgress<S>();
  const same = (Object.keys(empty) as (keyof ProgressState<S>)[]).every((k) =>
    k === 'seenChatIds' || k === 'phasesSeen'
      ? state[k].length === 0
      : k === 'messages' || k === 'media'
        ? state[k].done === 0 && state[k].total === 0
        : state[k] === empty[k],
  );
  return same ? state : empty;
}

export function markProgressCancelled<S>(state: ProgressState<S>): ProgressState<S> {
  const settled = state.phase === null || state.phase === 'complete' || state.phase === 'failed';
  return { ...state, cancelled: true, phase: settled ? state.phase : 'failed', error: CANCELLED_TEXT, phaseText: CANCELLED_TEXT };
}

export function applyStage<S>(state: ProgressState<S>, event: OrchestratorProgressEvent, key: SourceKey): ProgressState<S> {
  const mine = (event.currentSource ?? null) === key;
  switch (event.stage) {
    case 'starting':
      return resetProgress(state);
    case 'source_complete':
      return mine && state.phase !== 'failed' && state.phase !== 'complete' ? { ...state, phase: 'complete' } : state;
    case 'source_failed':
      return mine ? failUnsettled(state) : state;
    case 'all_complete':
      return failUnsettled(state);
    default:
      return state;
  }
}

// A source left in the middle of a phase when its run ends counts as failed; one that never started
// stays null.
function failUnsettled<S>(state: ProgressState<S>): ProgressState<S> {
  if (state.phase === null || state.phase === 'complete' || state.phase === 'failed') return state;
  return { ...state, phase: 'failed' };
}
