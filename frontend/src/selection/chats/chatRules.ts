// The chat picker's rules: which chats it keeps, how it sorts and searches them, whether a chat has
// news since its last sync, whether it is fully synced, and what its status badge says.

import type { ChatSummary } from '../blocks/commands';
import { chatCoverageBounds, chatCoverageGaps, type SyncRangeEntry } from '../blocks/coverage';
import { formatDate, SHORT_DAY, shiftDateKey, startOfDateKey, toDateKey } from '../blocks/dates';
import type { CoverageState } from '../blocks/CoverageBadge';
import type { ChatSource } from '../history/ChatUploadHistory';

export type { ChatSource };

export const CHAT_PAGE_SIZE = 200;
export const LOAD_MORE_DELAY_MS = 350;
export const SEARCH_MAX_LENGTH = 50;
export const MIN_DIGITS_FOR_NUMBER_MATCH = 3;
// iMessage ids past this belong to another numbering: comparing across it means nothing.
const MESSAGE_ID_SCALE = 1_000_000_000;

export type ChatSortKey = 'recent' | 'sync-frequency' | 'count-desc' | 'count-asc' | 'name' | 'number-first' | 'random';

export const CHAT_SORT_OPTIONS: ReadonlyArray<{ value: ChatSortKey; label: string }> = [
  { value: 'recent', label: 'Most recent first' },
  { value: 'sync-frequency', label: 'Most often synced' },
  { value: 'count-desc', label: 'Most messages first' },
  { value: 'count-asc', label: 'Fewest messages first' },
  { value: 'name', label: 'Name A–Z' },
  { value: 'number-first', label: 'Numbers first, then names' },
  { value: 'random', label: 'Random' },
];

export const DEFAULT_CHAT_SORT: ChatSortKey = 'count-desc';

export const STATUS_LEGEND: ReadonlyArray<{ state: CoverageState; text: string }> = [
  { state: 'full', text: 'Everything currently in this chat has been added to Vellomar.' },
  { state: 'partial', text: "Some of this chat is in Vellomar. There's more you can still add." },
  { state: 'none', text: 'Nothing from this chat has been added yet.' },
];

// Before the counts arrive every chat is kept; afterwards only those with something in them.
export function keptChats(chats: readonly ChatSummary[], countsLoaded: boolean): ChatSummary[] {
  return countsLoaded ? chats.filter((c) => c.messageCount > 0 || c.mediaCount > 0) : [...chats];
}

export function effectiveSort(sort: ChatSortKey, chosenByUser: boolean, countsLoaded: boolean, scrolledDuringLoad: boolean): ChatSortKey {
  if (chosenByUser) return sort;
  if (!countsLoaded || scrolledDuringLoad) return 'recent';
  return sort;
}

export interface SyncRunSourceEntry {
  source?: string;
  attempted?: boolean;
  success?: boolean;
  chatIds?: string[] | null;
}

export interface RecentRun {
  sources?: SyncRunSourceEntry[] | null;
}

export function syncFrequency(runs: readonly RecentRun[], source: ChatSource, chats: readonly ChatSummary[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const run of runs) {
    for (const entry of run.sources ?? []) {
      if (!entry.attempted || !entry.success || entry.source !== source) continue;
      const ids = entry.chatIds && entry.chatIds.length > 0 ? entry.chatIds : chats.map((c) => c.chatId);
      for (const id of ids) counts.set(id, (counts.get(id) ?? 0) + 1);
    }
  }
  return counts;
}

const HAS_LETTER = /\p{L}/u;

function nameCompare(): (a: string, b: string) => number {
  try {
    const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
    return collator.compare;
  } catch {
    return (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  }
}

function activityMs(chat: ChatSummary): number | null {
  if (!chat.lastActivity) return null;
  const t = Date.parse(chat.lastActivity);
  return Number.isNaN(t) ? null : t;
}

function shuffle<T>(items: T[]): T[] {
  for (let i = items.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [items[i], items[j]] = [items[j], items[i]];
  }
  return items;
}

// Array sort is stable, so equal keys keep the core's order.
export function sortChats(chats: readonly ChatSummary[], sort: ChatSortKey, frequency?: ReadonlyMap<string, number>): ChatSummary[] {
  const list = [...chats];
  switch (sort) {
    case 'recent': {
      const keyed = list.map((chat) => ({ chat, t: activityMs(chat) }));
      keyed.sort((a, b) => (a.t === null ? (b.t === null ? 0 : 1) : b.t === null ? -1 : b.t - a.t));
      return keyed.map((k) => k.chat);
    }
    case 'sync-frequency':
      return list.sort((a, b) => (frequency?.get(b.chatId) ?? 0) - (frequency?.get(a.chatId) ?? 0));
    case 'count-asc':
      return list.sort((a, b) => a.messageCount - b.messageCount);
    case 'name':
    case 'number-first': {
      const compare = nameCompare();
      const lettersFirst = sort === 'name';
      const keyed = list.map((chat) => ({ chat, name: chat.displayName ?? '', letter: HAS_LETTER.test(chat.displayName ?? '') }));
      keyed.sort((a, b) => {
        if (a.letter !== b.letter) return a.letter === lettersFirst ? -1 : 1;
        return compare(a.name, b.name);
      });
      return keyed.map((k) => k.chat);
    }
    case 'random':
      return shuffle(list);
    default:
      return list.sort((a, b) => b.messageCount - a.messageCount);
  }
}

export interface SearchTerm {
  text: string;
  digits: string;
  trimmedDigits: string;
  digitsOnly: boolean;
}

export function searchTerm(search: string): SearchTerm | null {
  const text = search.trim().toLowerCase();
  if (!text) return null;
  const digits = text.replace(/\D/g, '');
  const digitsOnly = digits === text && digits.length >= MIN_DIGITS_FOR_NUMBER_MATCH;
  return { text, digits, trimmedDigits: digits.replace(/^0+/, ''), digitsOnly };
}

const NON_DIGITS = /\D/g;

// A field ready for searching: its lower-case text and its digits.
interface SearchField {
  lower: string;
  digits: string;
}

const prepare = (field: string | null | undefined): SearchField => {
  const text = field ?? '';
  return { lower: text.toLowerCase(), digits: text.replace(NON_DIGITS, '') };
};

function preparedMatches(field: SearchField, term: SearchTerm): boolean {
  // A term of digits alone found in the text is found in the field's digits too.
  if (!term.digitsOnly && field.lower.includes(term.text)) return true;
  if (term.digits.length >= MIN_DIGITS_FOR_NUMBER_MATCH && field.digits.includes(term.digits)) return true;
  return (
    term.trimmedDigits.length >= MIN_DIGITS_FOR_NUMBER_MATCH &&
    term.trimmedDigits !== term.digits &&
    field.digits.includes(term.trimmedDigits)
  );
}

export function fieldMatches(field: string | null | undefined, term: SearchTerm): boolean {
  return field ? preparedMatches(prepare(field), term) : false;
}

interface ChatSearchIndex {
  own: SearchField[];
  members: Array<{ name: SearchField; identifier: SearchField; label: string }>;
  // Every field joined by a separator no term can hold, so one look covers the whole chat.
  all: SearchField;
}

// Built once per chat record: each keystroke searches the same listing again.
const searchIndexes = new WeakMap<ChatSummary, ChatSearchIndex>();

function searchIndex(chat: ChatSummary): ChatSearchIndex {
  let index = searchIndexes.get(chat);
  if (!index) {
    const own = [prepare(chat.displayName), prepare(chat.identifier)];
    const members = (chat.members ?? []).map((m) => ({ name: prepare(m.name), identifier: prepare(m.identifier), label: m.name || m.identifier }));
    const fields = [...own, ...members.flatMap((m) => [m.name, m.identifier])];
    index = { own, members, all: { lower: fields.map((f) => f.lower).join('\n'), digits: fields.map((f) => f.digits).join('|') } };
    searchIndexes.set(chat, index);
  }
  return index;
}

const fieldHit = (f: SearchField, term: SearchTerm) => f.lower !== '' && preparedMatches(f, term);

export function chatMatches(chat: ChatSummary, term: SearchTerm | null): boolean {
  if (!term) return true;
  const index = searchIndex(chat);
  if (!term.text.includes('\n')) return preparedMatches(index.all, term);
  if (fieldHit(index.own[0], term) || fieldHit(index.own[1], term)) return true;
  for (const m of index.members) if (fieldHit(m.name, term) || fieldHit(m.identifier, term)) return true;
  return false;
}

interface SortedListing {
  frequency?: ReadonlyMap<string, number>;
  list: ChatSummary[];
  // Each chat's joined search fields, in the list's order, so a search reads flat arrays.
  search: SearchField[];
}

// Sorted listings kept per kept-list and order; filtering a stably sorted list keeps its order.
const sortedLists = new WeakMap<readonly ChatSummary[], Map<string, SortedListing>>();

function sortedOnce(kept: readonly ChatSummary[], sort: ChatSortKey, frequency?: ReadonlyMap<string, number>): SortedListing {
  let bySort = sortedLists.get(kept);
  if (!bySort) sortedLists.set(kept, (bySort = new Map()));
  const hit = bySort.get(sort);
  if (hit && (sort !== 'sync-frequency' || hit.frequency === frequency)) return hit;
  const list = sortChats(kept, sort, frequency);
  const listing = { frequency, list, search: list.map((c) => searchIndex(c).all) };
  bySort.set(sort, listing);
  return listing;
}

// The rows of the table in order: kept chats that match the search, sorted. A random order is
// drawn anew for every call.
export function matchingChats(kept: readonly ChatSummary[], term: SearchTerm | null, sort: ChatSortKey, frequency?: ReadonlyMap<string, number>): ChatSummary[] {
  if (sort === 'random') return sortChats(term ? kept.filter((c) => chatMatches(c, term)) : kept, sort);
  const { list, search } = sortedOnce(kept, sort, frequency);
  if (!term) return list;
  if (term.text.includes('\n')) return list.filter((c) => chatMatches(c, term));
  const out: ChatSummary[] = [];
  for (let i = 0; i < list.length; i++) if (preparedMatches(search[i], term)) out.push(list[i]);
  return out;
}

// Members named in the row when the search found the chat through them alone.
export function matchedMembers(chat: ChatSummary, term: SearchTerm | null): string[] {
  if (!term || !chat.members || chat.members.length === 0) return [];
  const index = searchIndex(chat);
  if (index.own.some((f) => fieldHit(f, term))) return [];
  const names: string[] = [];
  for (const m of index.members) {
    if ((fieldHit(m.name, term) || fieldHit(m.identifier, term)) && !names.includes(m.label)) names.push(m.label);
  }
  return names;
}

export interface ChatSyncInfo {
  macMode: boolean;
  // The chat's range entries (already grouped by chat).
  entries: readonly SyncRangeEntry[];
  lastId: number | undefined;
  syncedThrough: Date | undefined;
  complete: boolean;
}

const wholeSeconds = (ms: number) => Math.floor(ms / 1000);

// The service has written some checkpoints as local time with a UTC marker; that reading counts too.
function utcReadingAsLocal(instant: Date): number {
  return new Date(
    instant.getUTCFullYear(),
    instant.getUTCMonth(),
    instant.getUTCDate(),
    instant.getUTCHours(),
    instant.getUTCMinutes(),
    instant.getUTCSeconds(),
    instant.getUTCMilliseconds(),
  ).getTime();
}

// Only meaningful when the date range has no end.
export function hasNewMessages(chat: ChatSummary, info: ChatSyncInfo): boolean {
  if (info.macMode) {
    const ends = info.entries
      .filter((e) => e.status === 'complete' && e.targetTo)
      .map((e) => Date.parse(e.targetTo as string))
      .filter((t) => !Number.isNaN(t));
    if (info.entries.some((e) => e.status === 'complete')) {
      const last = activityMs(chat);
      return last !== null && ends.length > 0 && last >= Math.max(...ends);
    }
  }
  const id = chat.lastMessageId;
  if (info.lastId !== undefined && typeof id === 'number' && id >= MESSAGE_ID_SCALE === info.lastId >= MESSAGE_ID_SCALE) {
    return id > info.lastId;
  }
  const through = info.syncedThrough;
  const last = activityMs(chat);
  if (!through || Number.isNaN(through.getTime()) || last === null) return false;
  const a = wholeSeconds(through.getTime());
  const b = wholeSeconds(utcReadingAsLocal(through));
  const c = wholeSeconds(last);
  return c !== a && c !== b && c > Math.min(a, b);
}

export interface ActiveRange {
  from: Date | null;
  to: Date | null;
}

const dayOf = (text: string | null | undefined): string | null => {
  if (!text) return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : toDateKey(d);
};

export function isChatFullySynced(chat: ChatSummary, info: ChatSyncInfo, range: ActiveRange, now: Date = new Date()): boolean {
  if (!range.to && hasNewMessages(chat, info)) return false;
  if ((chat.mediaMissing ?? 0) > 0 || (chat.mediaPendingRetry ?? 0) > 0) return false;
  const rangeActive = range.from !== null || range.to !== null;
  if (!rangeActive && info.entries.length === 0) return info.complete;

  const startDay = range.from ? toDateKey(range.from) : null;
  const endDay = range.to ? shiftDateKey(toDateKey(range.to), -1) : toDateKey(now);
  const first = dayOf(chat.firstActivity);
  const last = dayOf(chat.lastActivity);
  const start = first !== null && (startDay === null || first > startDay) ? first : startDay;
  const end = last !== null && last < endDay ? last : endDay;
  if (start !== null && start > end) return false;
  return chatCoverageGaps(start, end, info.entries, chat.chatId).length === 0;
}

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);
const num = (n: number) => n.toLocaleString();

// Day, short month and year in the user's locale; "—" when absent or unreadable.
export function formatChatDate(text: string | null | undefined): string {
  if (!text) return '—';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? '—' : formatDate(d, undefined, SHORT_DAY);
}

export const formatDayKey = (key: string) => formatDate(startOfDateKey(key), undefined, SHORT_DAY);

export function chatSpanText(entries: readonly SyncRangeEntry[], chatId: string): string | null {
  const bounds = chatCoverageBounds(entries, chatId);
  if (!bounds) return null;
  return `${bounds.from === null ? 'the beginning' : formatDayKey(bounds.from)} – ${formatDayKey(bounds.to)}`;
}

export interface ChatStatus {
  state: CoverageState;
  tooltip: string;
}

export function chatStatus(chat: ChatSummary, source: ChatSource, info: ChatSyncInfo, fullySynced: boolean, started: boolean): ChatStatus {
  const span = chatSpanText(info.entries, chat.chatId);
  const count = source === 'whatsapp' ? `up to ${num(chat.messageCount)} msgs` : `${num(chat.messageCount)} msgs`;
  if (fullySynced) {
    let tip = 'Fully quilled — everything currently in this chat has been added to Vellomar.';
    if (span) tip += ` Quilled ${span}.`;
    tip += ` ${count}`;
    if (chat.mediaCount > 0) tip += ` · ${num(chat.mediaCount)} media`;
    const k = chat.mediaNotInBackup ?? 0;
    if (k > 0) {
      tip += ` ${num(k)} ${plural(k, "photo wasn't", "photos weren't")} in this backup (still in iCloud) — open this chat in Messages on your Mac so they download, then sync from the Mac to add them.`;
    }
    return { state: 'full', tooltip: tip };
  }
  if (started || span) {
    const where = span
      ? `Quilled ${span}.`
      : info.syncedThrough && !Number.isNaN(info.syncedThrough.getTime())
        ? `Quilled through ${formatDate(info.syncedThrough, undefined, SHORT_DAY)}.`
        : '';
    let tip = `Partially quilled — some of this chat is in Vellomar, and there's more you can still add.${where ? ` ${where}` : ''} ${count} in this chat.`;
    const m = chat.mediaMissing ?? 0;
    if (m > 0) {
      tip += info.macMode
        ? ` ${num(m)} ${plural(m, 'photo is', 'photos are')} still in iCloud — open this chat in Messages so they download, then sync again.`
        : ` ${num(m)} ${plural(m, "photo wasn't", "photos weren't")} on your Mac when this chat was synced. Sync this chat from here to add any this backup has.`;
    }
    const r = chat.mediaPendingRetry ?? 0;
    if (r > 0) {
      tip += ` ${num(r)} ${plural(r, "attachment didn't finish uploading — it'll", "attachments didn't finish uploading — they'll")} upload on your next sync.`;
    }
    return { state: 'partial', tooltip: tip };
  }
  return { state: 'none', tooltip: 'Not quilled — nothing from this chat has been added to Vellomar yet.' };
}

// WhatsApp's server suffixes for users, legacy users and groups; "@lid" ids carry no number.
const PHONE_SUFFIXES = ['@s.whatsapp.net', '@c.us', '@g.us'];

export function phoneForm(identifier: string): string | null {
  if (identifier.endsWith('@lid')) return null;
  for (const suffix of PHONE_SUFFIXES) {
    if (identifier.endsWith(suffix)) return identifier.slice(0, identifier.indexOf('@'));
  }
  return identifier;
}

export function initials(name: string | null | undefined): string {
  const words = (name ?? '').trim().split(/\s+/).filter(Boolean).slice(0, 2);
  const text = words.map((w) => Array.from(w)[0]).join('').toUpperCase();
  return text || '?';
}

export interface ChatSyncMaps {
  started: ReadonlySet<string>;
  complete: ReadonlySet<string>;
  syncedThrough: ReadonlyMap<string, Date>;
  // iMessage only.
  lastIds: ReadonlyMap<string, number>;
  rangesByChat: ReadonlyMap<string, readonly SyncRangeEntry[]>;
}

interface ServerStateSide {
  imessage?: ReadonlyArray<{ chatId: string; syncComplete?: boolean; syncedThrough?: string | null; lastId?: number | null }> | null;
  whatsapp?: ReadonlyArray<{ chatId: string; syncComplete?: boolean; syncedThrough?: string | null; lastId?: number | null }> | null;
  imessageRanges?: readonly SyncRangeEntry[] | null;
  whatsappRanges?: readonly SyncRangeEntry[] | null;
}

// What the table reads of the service's per-chat state for one source.
export function chatSyncMaps(state: ServerStateSide | null | undefined, source: ChatSource): ChatSyncMaps {
  const statuses = (source === 'imessage' ? state?.imessage : state?.whatsapp) ?? [];
  const ranges = (source === 'imessage' ? state?.imessageRanges : state?.whatsappRanges) ?? [];
  const syncedThrough = new Map<string, Date>();
  const lastIds = new Map<string, number>();
  for (const s of statuses) {
    if (s.syncedThrough) {
      const d = new Date(s.syncedThrough);
      if (!Number.isNaN(d.getTime())) syncedThrough.set(s.chatId, d);
    }
    if (source === 'imessage' && typeof s.lastId === 'number') lastIds.set(s.chatId, s.lastId);
  }
  const rangesByChat = new Map<string, SyncRangeEntry[]>();
  for (const r of ranges) rangesByChat.set(r.chatRef, [...(rangesByChat.get(r.chatRef) ?? []), r]);
  return {
    started: new Set(statuses.map((s) => s.chatId)),
    complete: new Set(statuses.filter((s) => s.syncComplete).map((s) => s.chatId)),
    syncedThrough,
    lastIds,
    rangesByChat,
  };
}

export const EMPTY_CHAT_SYNC_MAPS: ChatSyncMaps = chatSyncMaps(null, 'imessage');

export function syncInfoFor(chatId: string, maps: ChatSyncMaps, macMode: boolean): ChatSyncInfo {
  return {
    macMode,
    entries: maps.rangesByChat.get(chatId) ?? [],
    lastId: maps.lastIds.get(chatId),
    syncedThrough: maps.syncedThrough.get(chatId),
    complete: maps.complete.has(chatId),
  };
}

// The table's rule for one chat from the screen's maps, as the screen's already-synced note reads it.
export function isChatFullySyncedFor(chat: ChatSummary, maps: ChatSyncMaps, range: ActiveRange, macMode: boolean, now?: Date): boolean {
  return isChatFullySynced(chat, syncInfoFor(chat.chatId, maps, macMode), range, now);
}
