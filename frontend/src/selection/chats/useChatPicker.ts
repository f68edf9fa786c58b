import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { ChatSummary } from '../../core/wire/selection';
import { formatDate, SHORT_DAY } from '../blocks/dates';
import { useWindowWidth } from '../../ui/windowWidth';
import { useDismiss } from './useDismiss';
import { useRovingRows } from './useRovingRows';
import { useSidewaysScroll } from './useSidewaysScroll';
import { effectiveSort, keptChats, matchingChats, searchTerm, syncFrequency } from './chatRules';
import type { ActiveRange, ChatSortKey, ChatSource, ChatSyncMaps, RecentRun } from './chatRules';

export interface ChatPickerProps {
  source: ChatSource;
  chats: readonly ChatSummary[];
  selected: ReadonlySet<string>;
  // Every change comes from the user: a row's box or the header box.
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
  // Why the backup's store for this source could not be read, when it could not.
  unreadable?: string | null;
}

export type ChatLayout = 'wide' | 'medium' | 'narrow';

// The column grid by window width (its tracks are in ChatPicker.css); the narrowest drops the upload
// history column.
export function chatColumns(width: number): { name: ChatLayout; history: boolean; zoom: number } {
  if (width >= 1180) return { name: 'wide', history: true, zoom: 1.1 };
  if (width >= 1080) return { name: 'medium', history: true, zoom: 1 };
  return { name: 'narrow', history: false, zoom: 1 };
}

// The picker's state: which rows show in what order, what is open, and the selection's totals.
export function useChatPicker(props: ChatPickerProps) {
  const { source, chats, selected, onSelectedChange, search, countsLoaded, range, rowsShown } = props;
  const width = useWindowWidth();
  const layout = chatColumns(width);
  const [legendPinned, setLegendPinned] = useState(false);
  const [legendHovered, setLegendHovered] = useState(false);
  const [newPill, setNewPill] = useState<string | null>(null);
  const [cloudPill, setCloudPill] = useState<string | null>(null);
  const [members, setMembers] = useState<ChatSummary | null>(null);
  const [history, setHistory] = useState<ChatSummary | null>(null);
  const statusHead = useRef<HTMLDivElement>(null);
  const legendBox = useRef<HTMLDivElement>(null);
  const sideways = useSidewaysScroll();
  useRovingRows(sideways.rows);

  const sortKey = effectiveSort(props.sort, props.sortChosen, countsLoaded, props.scrolledDuringLoad);
  const term = useMemo(() => searchTerm(search), [search]);
  const kept = useMemo(() => keptChats(chats, countsLoaded), [chats, countsLoaded]);
  const frequency = useMemo(
    () => (sortKey === 'sync-frequency' ? syncFrequency(props.recentRuns ?? [], source, chats) : undefined),
    [sortKey, props.recentRuns, source, chats],
  );
  // A selection tick never re-sorts, so a random order holds still under the pointer.
  const matching = useMemo(() => matchingChats(kept, term, sortKey, frequency), [kept, term, sortKey, frequency]);
  const rows = matching.slice(0, rowsShown);
  const hasRange = range.from !== null || range.to !== null;

  const legendParts = useMemo(() => [statusHead, legendBox], []);
  useDismiss(legendPinned, legendParts, () => setLegendPinned(false));

  const selectedMatching = matching.filter((c) => selected.has(c.chatId));
  const allOn = matching.length > 0 && selectedMatching.length === matching.length;
  const toggleAll = () => {
    const next = new Set(selected);
    for (const c of matching) {
      if (allOn) next.delete(c.chatId);
      else next.add(c.chatId);
    }
    onSelectedChange(next);
  };
  // Stable, so a tick re-renders only the rows whose state changed; it reads the latest selection,
  // kept once each render is committed.
  const latest = useRef({ selected, onSelectedChange });
  useLayoutEffect(() => {
    latest.current = { selected, onSelectedChange };
  });
  const toggle = useCallback((chatId: string) => {
    const next = new Set(latest.current.selected);
    if (next.has(chatId)) next.delete(chatId);
    else next.add(chatId);
    latest.current.onSelectedChange(next);
  }, []);
  const toggleNewPill = useCallback((chatId: string) => setNewPill((v) => (v === chatId ? null : chatId)), []);
  const toggleCloudPill = useCallback((chatId: string) => setCloudPill((v) => (v === chatId ? null : chatId)), []);

  const totalMsgs = selectedMatching.reduce((n, c) => n + c.messageCount, 0);
  const totalMedia = selectedMatching.reduce((n, c) => n + c.mediaCount, 0);
  const dayText = (d: Date) => formatDate(d, undefined, SHORT_DAY);
  const rangeTo = range.to ? dayText(new Date(range.to.getTime() - 1)) : 'today';
  const rangeFrom = range.from ? dayText(range.from) : 'from the beginning';

  const showToolbar = kept.length > 0 || term !== null;
  const emptyText = props.unreadable
    ? props.unreadable
    : term
      ? `No conversations match “${search.trim()}”.`
      : hasRange
        ? 'No chats had activity in this date range.'
        : 'No chats found in this backup.';

  return {
    layout,
    sortKey,
    term,
    kept,
    matching,
    rows,
    hasRange,
    selectedMatching,
    allOn,
    toggleAll,
    toggle,
    totalMsgs,
    totalMedia,
    rangeFrom,
    rangeTo,
    showToolbar,
    emptyText,
    sideways,
    legend: {
      pinned: legendPinned,
      open: legendPinned || legendHovered,
      togglePin: () => setLegendPinned((v) => !v),
      setHovered: setLegendHovered,
      head: statusHead,
      box: legendBox,
    },
    pills: { newPill, cloudPill, toggleNewPill, toggleCloudPill },
    dialogs: { members, setMembers, history, setHistory },
  };
}
