// What the picker knows of a chat's syncs: the service's per-chat maps, whether the chat has news
// since its last sync, whether it is fully synced, and what its status badge says.

import type { ChatSummary, SyncRangeEntry, ChatSource } from '../../core/wire/selection';
import { chatCoverageBounds, chatCoverageGaps } from '../blocks/coverage';
import { formatDate, SHORT_DAY, shiftDateKey, startOfDateKey, toDateKey } from '../blocks/dates';
import type { CoverageState } from '../blocks/CoverageBadge';
import { activityMs } from './chatSort';

// iMessage ids past this belong to another numbering: comparing across it means nothing.
const MESSAGE_ID_SCALE = 1_000_000_000;

export const STATUS_LEGEND: ReadonlyArray<{ state: CoverageState; text: string }> = [
  { state: 'full', text: 'Everything currently in this chat has been added to Vellomar.' },
  { state: 'partial', text: "Some of this chat is in Vellomar. There's more you can still add." },
  { state: 'none', text: 'Nothing from this chat has been added yet.' },
];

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
