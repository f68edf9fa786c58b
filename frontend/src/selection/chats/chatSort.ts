// The picker's orders of chats: the seven a user can pick, which one holds while the counts load,
// and how often recent runs synced each chat.

import type { ChatSummary, ChatSource } from '../../core/wire/selection';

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

export function activityMs(chat: ChatSummary): number | null {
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
