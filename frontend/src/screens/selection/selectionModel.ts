// The selection screen's rules that need no page: the saved chat selection, the sync request the
// start hands over, and the texts of the arrival toast, the bottom bar and the backup notices.

import type { ChatSummary, ServerChatSyncState } from '../../core/wire/selection';
import type { SourceKey } from '../../core/wire/sync';
import { chatCoverageGaps } from '../../selection/blocks/coverage';
import { type DateRangeBounds, type DateRangeSelection, toIsoBound } from '../../selection/blocks/dateRange';
import { SHORT_DAY, dayAfterKey, formatDate, startOfDateKey, toDateKey } from '../../selection/blocks/dates';
import type { SyncCompleteOverrides } from '../../selection/data/syncMode';
import type { StartSyncOptions } from '../../selection/data/useSelectionData';
import { SELECTION_KEY } from '../../state/routes';
import type { SyncWindow } from '../../state/sync/types';

export interface SavedChatLists {
  imessage: string[];
  whatsapp: string[];
}
export type SavedChatSelection = Record<string, SavedChatLists>;

// The selection lives in per-window storage only; a copy left in local storage by an older build
// would survive restarts, so it goes as soon as the page script loads.
export function dropLocalSelectionCopy(): void {
  try {
    window.localStorage.removeItem(SELECTION_KEY);
  } catch {
    // nothing to drop
  }
}
if (typeof window !== 'undefined') dropLocalSelectionCopy();

const isIdList = (value: unknown): value is string[] => Array.isArray(value) && value.every((id) => typeof id === 'string');

export function readSavedSelection(): SavedChatSelection {
  try {
    const parsed: unknown = JSON.parse(window.sessionStorage.getItem(SELECTION_KEY) ?? 'null');
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
    const saved: SavedChatSelection = {};
    for (const [path, entry] of Object.entries(parsed as Record<string, unknown>)) {
      const lists = entry as Partial<SavedChatLists> | null;
      if (lists && isIdList(lists.imessage) && isIdList(lists.whatsapp)) {
        saved[path] = { imessage: lists.imessage, whatsapp: lists.whatsapp };
      }
    }
    return saved;
  } catch {
    return {};
  }
}

export function writeSavedSelection(path: string, lists: SavedChatLists): void {
  try {
    const saved = readSavedSelection();
    saved[path] = lists;
    window.sessionStorage.setItem(SELECTION_KEY, JSON.stringify(saved));
  } catch {
    // a full or blocked storage only costs the memory across a reload
  }
}

// The saved identifiers that are still listed, or null when none of them is.
export function restoredSelection(
  saved: SavedChatLists | undefined,
  imessage: readonly ChatSummary[],
  whatsapp: readonly ChatSummary[],
): SavedChatLists | null {
  if (!saved) return null;
  const listedIm = new Set(imessage.map((c) => c.chatId));
  const listedWa = new Set(whatsapp.map((c) => c.chatId));
  const lists = {
    imessage: saved.imessage.filter((id) => listedIm.has(id)),
    whatsapp: saved.whatsapp.filter((id) => listedWa.has(id)),
  };
  return lists.imessage.length + lists.whatsapp.length > 0 ? lists : null;
}

export function arrivalToastText(macMode: boolean, durationSec: number | null | undefined): string {
  if (macMode) return 'Your Mac messages are ready. Pick what to quill next.';
  const seconds = typeof durationSec === 'number' && Number.isFinite(durationSec) ? durationSec : 0;
  const duration = seconds >= 60 ? `${Math.round(seconds / 60)} min` : `${Math.max(1, Math.round(seconds))} sec`;
  return `Your iPhone backup is ready (${duration}). Pick what to quill next.`;
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB'] as const;

export function formatBytes(bytes: number): string {
  if (!(bytes > 0)) return '0 B';
  let unit = 0;
  let value = bytes;
  while (unit < BYTE_UNITS.length - 1 && value >= 1024) {
    value /= 1024;
    unit += 1;
  }
  const shown = unit > 0 && value < 10 ? value.toFixed(1) : String(Math.round(value));
  return `${shown} ${BYTE_UNITS[unit]}`;
}

export function selectedParts(imessage: number, whatsapp: number, photos: number): string {
  const parts: string[] = [];
  if (imessage > 0) parts.push(`${imessage} iMessage`);
  if (whatsapp > 0) parts.push(`${whatsapp} WhatsApp`);
  if (photos > 0) parts.push(`${photos} ${photos === 1 ? 'photo' : 'photos'}`);
  return parts.join(' · ');
}

export function startLabel(refreshing: boolean, count: number): string {
  if (refreshing) return 'Checking…';
  return count === 0 ? 'Quill\u00a0→' : `Quill ${count} selected →`;
}

// The bar's line when everything picked lies outside the chosen range, so nothing would be sent.
export function outOfRangeText(rangeText: string): string {
  return `Nothing you picked falls in ${rangeText} — widen the date range or pick other chats or photos.`;
}

export function alreadySyncedNote(synced: number, chats: number, photos: number): string | null {
  if (synced === 0) return null;
  if (synced === chats && photos === 0) return 'All already synced. Only new messages will be added.';
  return `${synced} already synced. Only their new messages will be added.`;
}

const DAY_MS = 86_400_000;

export function backupAgeDays(takenAt: string | null | undefined, now: Date = new Date()): number | null {
  if (!takenAt) return null;
  const taken = Date.parse(takenAt);
  if (Number.isNaN(taken)) return null;
  return Math.max(0, Math.floor((now.getTime() - taken) / DAY_MS));
}

export function staleBackupTexts(takenAt: string, days: number) {
  const age = days === 1 ? '1 day' : `${days} days`;
  return {
    title: `Backup from ${formatDate(takenAt, 'en-US', SHORT_DAY)} (${age} old)`,
    text: `Your backup is ${age} old. Connect your iPhone to update your backup with the latest WhatsApp messages, iMessages, and Photos.`,
  };
}

export const partialBackupText = (presentRatio: number) => `Partial backup (~${Math.round(presentRatio * 100)}%) — re-take for everything`;

export const ALREADY_SYNCED_PERIOD_TEXT = 'That period is already synced for this chat.';

export interface SyncRequestInput {
  macMode: boolean;
  sources: readonly SourceKey[];
  imessageChats: readonly ChatSummary[];
  whatsappChats: readonly ChatSummary[];
  // The chats the table keeps (after the counts, those with something in them).
  keptImessage: readonly ChatSummary[];
  keptWhatsapp: readonly ChatSummary[];
  selectedImessage: ReadonlySet<string>;
  selectedWhatsapp: ReadonlySet<string>;
  selectedPhotos: ReadonlySet<string>;
  range: DateRangeSelection;
  bounds: DateRangeBounds;
  serverState: ServerChatSyncState | null;
}

export type SyncRequestOutcome = { kind: 'start'; request: StartSyncOptions } | { kind: 'already-synced' };

const sortedIds = (ids: Iterable<string>) => [...ids].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));

// Cuts a one-chat custom range into the stretches the service does not hold yet; null when the whole
// range is still to do, [] when it is already synced.
function uncoveredWindows(input: SyncRequestInput, chat: { source: 'imessage' | 'whatsapp'; chatId: string }): SyncWindow[] | null {
  const { bounds, serverState } = input;
  const entries = chat.source === 'imessage' ? serverState?.imessageRanges : serverState?.whatsappRanges;
  const firstDay = bounds.from ? toDateKey(bounds.from) : null;
  const lastDay = toDateKey(new Date(bounds.to!.getTime() - 1));
  const gaps = chatCoverageGaps(firstDay, lastDay, entries ?? [], chat.chatId);
  if (gaps.length === 1 && gaps[0].from === firstDay && gaps[0].to === lastDay) return null;
  return gaps.map((gap) => ({
    fromDate: gap.from ? startOfDateKey(gap.from).toISOString() : null,
    toDate: dayAfterKey(gap.to).toISOString(),
  }));
}

export function buildSyncRequest(input: SyncRequestInput): SyncRequestOutcome {
  const imessage = input.keptImessage.filter((c) => input.selectedImessage.has(c.chatId));
  const whatsapp = input.keptWhatsapp.filter((c) => input.selectedWhatsapp.has(c.chatId));
  const withImessage = imessage.length > 0;
  const withWhatsapp = whatsapp.length > 0 && !input.macMode;
  const sources = input.sources.filter((s) => !(s === 'imessage' && !withImessage) && !(s === 'whatsapp' && !withWhatsapp));
  const request: StartSyncOptions = {
    sources,
    imessageChatIds: withImessage && imessage.length < input.imessageChats.length ? sortedIds(imessage.map((c) => c.chatId)) : null,
    whatsappChatIds: withWhatsapp && whatsapp.length < input.whatsappChats.length ? sortedIds(whatsapp.map((c) => c.chatId)) : null,
    galleryAssetIds: input.selectedPhotos.size > 0 ? sortedIds(input.selectedPhotos) : null,
    fromDate: toIsoBound(input.bounds.from),
    toDate: toIsoBound(input.bounds.to),
    windows: null,
  };

  const oneChat = imessage.length + whatsapp.length === 1;
  if (oneChat && input.serverState && input.range.preset === 'custom' && input.bounds.to && input.selectedPhotos.size === 0) {
    const chat =
      imessage.length === 1
        ? { source: 'imessage' as const, chatId: imessage[0].chatId }
        : { source: 'whatsapp' as const, chatId: whatsapp[0].chatId };
    const windows = uncoveredWindows(input, chat);
    if (windows !== null && windows.length === 0) return { kind: 'already-synced' };
    request.windows = windows;
  }

  if (input.serverState) {
    const complete = (list: ServerChatSyncState['imessage'] | undefined) =>
      new Set((list ?? []).filter((s) => s.syncComplete).map((s) => s.chatId));
    const completeIm = complete(input.serverState.imessage);
    const completeWa = complete(input.serverState.whatsapp);
    const overrides: SyncCompleteOverrides = {};
    if (imessage.length > 0 && imessage.every((c) => completeIm.has(c.chatId))) overrides.imessages = true;
    if (whatsapp.length > 0 && whatsapp.every((c) => completeWa.has(c.chatId))) overrides.whatsapp = true;
    request.syncCompleteOverrides = overrides;
  }
  return { kind: 'start', request };
}
