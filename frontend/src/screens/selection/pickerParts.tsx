// What the screen takes from the chat table and the photos tab. Until those land this file holds
// plain stand-ins with the same shape, so the screen around them can be built and tested.

import { useMemo, useState } from 'react';
import type { ChatSummary, GalleryAlbum, GalleryAlbumAsset, GalleryBreakdown, ServerChatSyncState } from '../../selection/blocks/commands';
import type { SyncRangeEntry } from '../../selection/blocks/coverage';

export type ChatSource = 'imessage' | 'whatsapp';
export type ChatSortKey = 'recent' | 'sync-frequency' | 'count-desc' | 'count-asc' | 'name' | 'number-first' | 'random';
export const DEFAULT_CHAT_SORT: ChatSortKey = 'count-desc';
export const CHAT_PAGE_SIZE = 200;

export interface RecentRun {
  sources?: Array<{ source?: string; attempted?: boolean; success?: boolean; chatIds?: string[] | null }> | null;
}

export interface ActiveRange {
  from: Date | null;
  to: Date | null;
}

export interface ChatSyncMaps {
  started: ReadonlySet<string>;
  complete: ReadonlySet<string>;
  syncedThrough: ReadonlyMap<string, Date>;
  lastIds: ReadonlyMap<string, number>;
  rangesByChat: ReadonlyMap<string, readonly SyncRangeEntry[]>;
}

export function keptChats(chats: readonly ChatSummary[], countsLoaded: boolean): ChatSummary[] {
  return countsLoaded ? chats.filter((c) => c.messageCount > 0 || c.mediaCount > 0) : [...chats];
}

export function chatSyncMaps(state: ServerChatSyncState | null | undefined, source: ChatSource): ChatSyncMaps {
  const statuses = (source === 'imessage' ? state?.imessage : state?.whatsapp) ?? [];
  const ranges = (source === 'imessage' ? state?.imessageRanges : state?.whatsappRanges) ?? [];
  const rangesByChat = new Map<string, SyncRangeEntry[]>();
  for (const r of ranges) rangesByChat.set(r.chatRef, [...(rangesByChat.get(r.chatRef) ?? []), r]);
  return {
    started: new Set(statuses.map((s) => s.chatId)),
    complete: new Set(statuses.filter((s) => s.syncComplete).map((s) => s.chatId)),
    syncedThrough: new Map(),
    lastIds: new Map(),
    rangesByChat,
  };
}

// Whether everything the chat holds in the range is on the service (the table's own rule).
export function isChatFullySyncedFor(chat: ChatSummary, maps: ChatSyncMaps, _range: ActiveRange, _macMode: boolean): boolean {
  return maps.complete.has(chat.chatId) && chat.mediaMissing === 0 && chat.mediaPendingRetry === 0;
}

export interface ChatPickerProps {
  source: ChatSource;
  chats: readonly ChatSummary[];
  selected: ReadonlySet<string>;
  onSelectedChange: (next: ReadonlySet<string>) => void;
  sync: ChatSyncMaps;
  search: string;
  onSearchChange: (text: string) => void;
  rowsShown: number;
  onShowMore: () => void;
  countsLoaded: boolean;
  range: ActiveRange;
  macMode?: boolean;
  sort: ChatSortKey;
  sortChosen: boolean;
  scrolledDuringLoad: boolean;
  onSortChange: (sort: ChatSortKey) => void;
  recentRuns?: readonly RecentRun[];
}

export function ChatPicker({ chats, selected, onSelectedChange, search, onSearchChange, countsLoaded, rowsShown }: ChatPickerProps) {
  const term = search.trim().toLowerCase();
  const shown = keptChats(chats, countsLoaded).filter((c) => !term || c.displayName.toLowerCase().includes(term));
  const toggle = (id: string) => {
    const next = new Set(selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    onSelectedChange(next);
  };
  return (
    <div className="qm-card" style={{ padding: 12 }}>
      <input
        className="qm-input"
        aria-label="Search chats"
        value={search}
        maxLength={50}
        placeholder="Search chats"
        onChange={(e) => onSearchChange(e.target.value)}
        style={{ marginBottom: 10 }}
      />
      <ul style={{ listStyle: 'none', margin: 0, padding: 0 }}>
        {shown.slice(0, rowsShown).map((chat) => (
          <li key={chat.chatId} className="qm-table-row" style={{ padding: '8px 10px' }}>
            <label style={{ display: 'flex', alignItems: 'center', gap: 10, fontSize: 13, cursor: 'pointer' }}>
              <input type="checkbox" checked={selected.has(chat.chatId)} onChange={() => toggle(chat.chatId)} />
              <span style={{ flex: 1, color: 'var(--ink)' }}>{chat.displayName}</span>
              <span style={{ color: 'var(--muted)', fontVariantNumeric: 'tabular-nums' }}>
                {countsLoaded ? chat.messageCount.toLocaleString() : '…'}
              </span>
            </label>
          </li>
        ))}
      </ul>
    </div>
  );
}

export interface PhotoLibrary {
  albums: GalleryAlbum[];
  breakdown: GalleryBreakdown | null;
  selection: ReadonlySet<string>;
  cache: ReadonlyMap<string, readonly GalleryAlbumAsset[]>;
  clearSelection: () => void;
  photoTotal: number;
  selectedSize: number;
}

export function usePhotoLibrary(_backupPath: string | null, _from: Date | null, _to: Date | null): PhotoLibrary {
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());
  return useMemo(
    () => ({
      albums: [],
      breakdown: null,
      selection,
      cache: new Map(),
      clearSelection: () => setSelection(new Set()),
      photoTotal: 0,
      selectedSize: 0,
    }),
    [selection],
  );
}

export function PhotosTab(_props: { library: PhotoLibrary }) {
  return (
    <div className="qm-card" style={{ padding: 24, fontSize: 13, color: 'var(--muted)', textAlign: 'center' }}>
      No photos found in this backup
    </div>
  );
}
