// The run history as the page shows it: the records of `list_sync_runs`, their view model and the
// texts that describe a run's time, length and window.

import { invokeCommand } from '../../core/bridge';
import type { RunSourceId, RunSourceRecord, SyncRunRecord } from '../../core/wire/sync';
import { formatDate, type Instant } from '../../selection/blocks/dates';
import { unreadableText } from '../../state/sync/results';

export const listSyncRuns = (limit?: number) => invokeCommand('list_sync_runs', { limit: limit ?? null });

export const SOURCE_LABELS: Record<RunSourceId, string> = { imessage: 'iMessage', whatsapp: 'WhatsApp', gallery: 'Photos' };

export const sourceLabel = (id: string) => SOURCE_LABELS[id as RunSourceId] ?? 'Photos';

export type Tone = 'sage' | 'mauve' | 'gold';

export function sourceTone(label: string): Tone {
  if (label === 'iMessage') return 'sage';
  if (label === 'WhatsApp') return 'mauve';
  return 'gold';
}

const grouping = new Intl.NumberFormat('en-US');
export const formatCount = (n: number) => grouping.format(n);

const TIME: Intl.DateTimeFormatOptions = { hour: 'numeric', minute: '2-digit' };
const SHORT_DAY: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };
const SHORT_DAY_YEAR: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric', year: 'numeric' };

function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// "Today, 3:05 PM", "Yesterday, 9:00 AM", "Jan 7, 2:30 PM", "Dec 31, 2024, 11:10 PM".
export function formatWhen(instant: Instant, now: Date = new Date()): string {
  const date = instant instanceof Date ? instant : new Date(instant);
  const time = formatDate(date, 'en-US', TIME, 'time');
  if (Number.isNaN(date.getTime())) return time;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameLocalDay(date, now)) return `Today, ${time}`;
  if (sameLocalDay(date, yesterday)) return `Yesterday, ${time}`;
  const day = formatDate(date, 'en-US', date.getFullYear() === now.getFullYear() ? SHORT_DAY : SHORT_DAY_YEAR);
  return `${day}, ${time}`;
}

// The part before the first comma: what the chart and the timeline print under a run.
export const dayLabel = (when: string) => when.split(',')[0];

// Minutes are not split into hours: 125 minutes and 3 seconds read "125m 3s".
export function formatRunDuration(from: Instant, to: Instant): string {
  const ms = new Date(to).getTime() - new Date(from).getTime();
  const s = Number.isFinite(ms) ? Math.round(Math.max(0, ms) / 1000) : 0;
  // The core stamps whole seconds: a run that ended in the second it started took under one.
  if (s === 0) return 'under 1s';
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  const r = s % 60;
  return r === 0 ? `${m}m` : `${m}m ${r}s`;
}

const DAY_MS = 86_400_000;
// Where the core starts an all-time run's window: no start at all, for a reader.
const RANGE_START_MS = Date.UTC(1980, 0, 1);

function instantOf(text: string | null | undefined): number | null {
  if (typeof text !== 'string' || text === '') return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

// A window written as UTC midnights (the core's "{date}T00:00:00Z") reads as those dates in every
// zone; any other window is a pair of local instants with an exclusive end.
export function formatRunRange(dateFrom: string | null | undefined, dateTo: string | null | undefined): string | null {
  const given = instantOf(dateFrom);
  const from = given !== null && given <= RANGE_START_MS ? null : given;
  const to = instantOf(dateTo);
  const first = from ?? to;
  if (first === null) return given === null ? null : 'all time';
  const utc = first % DAY_MS === 0;
  const options: Intl.DateTimeFormatOptions = utc ? { ...SHORT_DAY_YEAR, timeZone: 'UTC' } : SHORT_DAY_YEAR;
  const show = (ms: number) => formatDate(ms, 'en-US', options);
  const end = to === null ? null : utc ? to : to - 1;
  if (from !== null && end !== null) return `${show(from)} – ${show(end)}`;
  if (from !== null) return `since ${show(from)}`;
  return `up to ${show(end!)}`;
}

export interface RunView {
  id: string;
  when: string;
  mode: 'manual' | 'full history';
  duration: string;
  sources: string[];
  newCount: number;
  total: number;
  deferred: number;
  skipped: number;
  // Messages of the backup that could not be read, so were not sent.
  unreadable: number;
  status: 'ok' | 'warn';
  // [label, new messages, new media]
  breakdown: [string, number, number][];
  // [label, error text]
  errors: [string, string][];
  range: string | null;
  // Per source, in the order of `breakdown`: what else it says of its run, in words.
  notes: string[][];
}

const fmt = (n: number) => new Intl.NumberFormat('en-US').format(n);
const plural = (n: number, one: string, many: string) => `${fmt(n)} ${n === 1 ? one : many}`;

// What a source's tile says besides its new items: the chats it covered, what was safe before the
// run, and what was skipped or could not be read, and why.
export function sourceNotes(s: RunSourceRecord): string[] {
  const photos = s.source === 'gallery';
  const notes: string[] = [];
  if (!photos && count(s.chatsSynced) > 0) notes.push(plural(count(s.chatsSynced), 'chat', 'chats'));
  notes.push(...safetyNotes(s));
  if (count(s.mediaDuplicateContent) > 0) notes.push(`${plural(count(s.mediaDuplicateContent), 'duplicate', 'duplicates')} skipped`);
  const missing = count(s.photosNotInBackup) + count(s.mediaUnresolved);
  if (missing > 0)
    notes.push(
      `${plural(missing, photos ? 'photo' : 'file', photos ? 'photos' : 'files')} not in this backup (kept in iCloud or not saved)`,
    );
  if (count(s.mediaPendingRetry) > 0) notes.push(`${fmt(count(s.mediaPendingRetry))} waiting to retry`);
  return notes;
}

// What was already safe before the run and what could not be read: the notes the statistics cards
// add to their figures (the rest there are figures or notices of their own).
export function safetyNotes(s: RunSourceRecord): string[] {
  const notes: string[] = [];
  if (count(s.alreadySent) > 0) notes.push(`continuing: ${fmt(count(s.alreadySent))} already sent`);
  if (count(s.messagesUnreadable) > 0)
    notes.push(`${plural(count(s.messagesUnreadable), 'message', 'messages')} could not be read from the backup`);
  return notes;
}

const count = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) ? n : 0);
const newMedia = (s: RunSourceRecord) => (typeof s.mediaUploaded === 'number' ? s.mediaUploaded : count(s.mediaNew));
const sentMedia = (s: RunSourceRecord) => (typeof s.mediaUploaded === 'number' ? s.mediaUploaded : count(s.mediaSynced));

export function toRunView(record: SyncRunRecord, now: Date = new Date()): RunView {
  const sources = Array.isArray(record.sources) ? record.sources : [];
  const sum = (pick: (s: RunSourceRecord) => number) => sources.reduce((acc, s) => acc + pick(s), 0);
  const deferred = sum((s) => count(s.mediaPendingRetry));
  const unreadable = sum((s) => count(s.messagesUnreadable));
  return {
    id: record.runId,
    when: formatWhen(record.startedAt, now),
    mode: record.mode === 'backfill' ? 'full history' : 'manual',
    duration: formatRunDuration(record.startedAt, record.finishedAt),
    sources: sources.map((s) => s.source),
    newCount: sum((s) => count(s.messagesNew) + newMedia(s)),
    total: sum((s) => count(s.messagesSynced) + sentMedia(s)),
    deferred,
    skipped: sum((s) => count(s.mediaDuplicateContent)),
    unreadable,
    status: sources.every((s) => s.success === true) && deferred === 0 && unreadable === 0 ? 'ok' : 'warn',
    breakdown: sources.map((s) => [sourceLabel(s.source), count(s.messagesNew), newMedia(s)]),
    errors: sources.flatMap((s): [string, string][] =>
      typeof s.error === 'string' && s.error !== '' ? [[sourceLabel(s.source), s.error]] : [],
    ),
    range: formatRunRange(record.dateFrom, record.dateTo),
    notes: sources.map(sourceNotes),
  };
}

// The meta line of a timeline row: the mode unless manual, the duration, the window, what waits.
export function runMetaLine(run: RunView): string {
  const parts: string[] = [];
  if (run.mode !== 'manual') parts.push(run.mode);
  parts.push(`synced in ${run.duration}`);
  if (run.range) parts.push(run.range);
  if (run.deferred > 0) parts.push(`${formatCount(run.deferred)} media deferred`);
  if (run.unreadable > 0) parts.push(unreadableText(run.unreadable));
  return parts.join(' · ');
}

export const newItemsOf = (run: RunView) => run.breakdown.reduce((acc, [, m, d]) => acc + m + d, 0);
