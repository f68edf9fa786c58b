// The selection screen's state: the lists, picks, range and tabs, the effects that load, restore and
// save them, and what the bar and the dialog show. The views only read it and call its actions.

import { useCallback, useEffect, useMemo, useState } from 'react';
import { useLocation } from 'react-router';
import { MAC_MESSAGES_PATH, useBackup } from '../../state/backup/BackupContext';
import { chatCoverageSpans } from '../../selection/blocks/coverage';
import {
  EMPTY_DATE_RANGE,
  describeDateRange,
  isDateRangeActive,
  readStoredDateRange,
  resolveDateRange,
  toIsoBound,
  writeStoredDateRange,
  type DateRangeSelection,
} from '../../selection/blocks/dateRange';
import { useToast } from '../../ui/ToastService';
import { useSelectionData } from '../../selection/data/useSelectionData';
import {
  CHAT_PAGE_SIZE,
  DEFAULT_CHAT_SORT,
  chatSyncMaps,
  isChatFullySyncedFor,
  keptChats,
  type ChatSortKey,
  type ChatSource,
} from '../../selection/chats/chatRules';
import { usePhotoLibrary } from '../../selection/photos/usePhotoLibrary';
import { useFirstUseGuidance } from './SelectionNotices';
import { ALREADY_SYNCED_PERIOD_TEXT, alreadySyncedNote, backupAgeDays, buildSyncRequest, startLabel } from './selectionModel';
import { useBackupCompleteness, useSelectionArrival } from './selectionArrival';
import { useChatListing } from './useChatListing';
import { useChatSelection } from './useChatSelection';
import { useRecentRuns, useServerChatState } from './useServerChatState';

export type Tab = ChatSource | 'gallery';

export function useSelectionScreen() {
  const location = useLocation();
  const toast = useToast();
  const { complete } = useBackup();
  const backupPath = complete?.backupPath ?? '';
  const macMode = backupPath === MAC_MESSAGES_PATH;
  const data = useSelectionData();

  const [range, setRangeState] = useState<DateRangeSelection>(readStoredDateRange);
  const bounds = useMemo(() => resolveDateRange(range), [range]);
  const fromDate = toIsoBound(bounds.from);
  const toDate = toIsoBound(bounds.to);
  const rangeText = describeDateRange(range, bounds);
  const setRange = useCallback((next: DateRangeSelection) => {
    writeStoredDateRange(next);
    setRangeState(next);
  }, []);

  const listing = useChatListing(backupPath, fromDate, toDate);
  const server = useServerChatState();
  const recentRuns = useRecentRuns();
  const library = usePhotoLibrary(macMode || !backupPath ? null : backupPath, bounds.from, bounds.to);

  const [tab, setTab] = useState<Tab>('imessage');
  const [search, setSearch] = useState<Record<ChatSource, string>>({ imessage: '', whatsapp: '' });
  const [sort, setSort] = useState<ChatSortKey>(DEFAULT_CHAT_SORT);
  const [sortChosen, setSortChosen] = useState(false);
  const completeness = useBackupCompleteness(backupPath);
  const [staleDismissed, setStaleDismissed] = useState(false);
  const guidance = useFirstUseGuidance();
  const arrivedWithSummary = !!(location.state as { summary?: unknown } | null)?.summary;
  const [summaryShown, setSummaryShown] = useState(arrivedWithSummary);
  const [confirmOpen, setConfirmOpen] = useState(false);
  useSelectionArrival(arrivedWithSummary ? complete : null, macMode);
  const { selectedIm, selectedWa, changeChats, clearChats } = useChatSelection(
    backupPath,
    listing,
    data.profileStatus !== 'loading' && server.loaded,
  );

  // The gallery source follows the photo selection.
  const { available, selected: sources, setSourceEnabled } = data;
  // Only what the range lets through counts as selected; picks outside it wait for a wider range.
  const photoCount = library.selectionInRange.size;
  useEffect(() => {
    const wanted = !!available?.gallery && photoCount > 0;
    if (wanted !== sources.includes('gallery')) setSourceEnabled('gallery', wanted);
  }, [available, sources, photoCount, data.profile, setSourceEnabled]);

  const tabs: Tab[] = macMode ? ['imessage'] : ['imessage', 'whatsapp', 'gallery'];
  const activeTab: Tab = tabs.includes(tab) ? tab : 'imessage';
  // Another tab, order, search or range starts again from the first page of rows.
  const [rowsShown, setRowsShown] = useState(CHAT_PAGE_SIZE);
  const pageOf = JSON.stringify([activeTab, sort, search.imessage, search.whatsapp, fromDate, toDate]);
  const [pagedFor, setPagedFor] = useState(pageOf);
  if (pageOf !== pagedFor) {
    setPagedFor(pageOf);
    setRowsShown(CHAT_PAGE_SIZE);
  }

  const keptIm = useMemo(() => keptChats(listing.imessage, listing.countsLoaded), [listing.imessage, listing.countsLoaded]);
  const keptWa = useMemo(() => keptChats(listing.whatsapp, listing.countsLoaded), [listing.whatsapp, listing.countsLoaded]);
  const chosenIm = useMemo(() => keptIm.filter((c) => selectedIm.has(c.chatId)), [keptIm, selectedIm]);
  const chosenWa = useMemo(() => (macMode ? [] : keptWa.filter((c) => selectedWa.has(c.chatId))), [keptWa, selectedWa, macMode]);
  const mapsIm = useMemo(() => chatSyncMaps(server.state, 'imessage'), [server.state]);
  const mapsWa = useMemo(() => chatSyncMaps(server.state, 'whatsapp'), [server.state]);

  const chatCount = chosenIm.length + chosenWa.length;
  const totalSelected = chatCount + photoCount;
  // Picks that only the range keeps out: the bar says so instead of asking for a first pick.
  const pickedOutsideRange =
    totalSelected === 0 && isDateRangeActive(bounds) && selectedIm.size + (macMode ? 0 : selectedWa.size) + library.selection.size > 0;
  const startDisabled = totalSelected === 0 || data.continueDisabled;
  const label = startLabel(data.refreshingProfile, totalSelected);
  const syncedNote = listing.countsLoaded
    ? alreadySyncedNote(
        chosenIm.filter((c) => isChatFullySyncedFor(c, mapsIm, bounds, macMode)).length +
          chosenWa.filter((c) => isChatFullySyncedFor(c, mapsWa, bounds, macMode)).length,
        chatCount,
        photoCount,
      )
    : null;

  const greyed = useMemo(() => {
    if (chatCount !== 1 || !server.state) return [];
    return chosenIm.length === 1
      ? chatCoverageSpans(server.state.imessageRanges, chosenIm[0].chatId)
      : chatCoverageSpans(server.state.whatsappRanges, chosenWa[0].chatId);
  }, [chatCount, chosenIm, chosenWa, server.state]);

  const clearSelection = () => {
    clearChats();
    library.clearSelection();
  };

  const start = async () => {
    setConfirmOpen(false);
    if (startDisabled) return;
    const outcome = buildSyncRequest({
      macMode,
      sources: data.selected,
      imessageChats: listing.imessage,
      whatsappChats: listing.whatsapp,
      keptImessage: keptIm,
      keptWhatsapp: macMode ? [] : keptWa,
      selectedImessage: selectedIm,
      selectedWhatsapp: selectedWa,
      selectedPhotos: library.selectionInRange,
      range,
      bounds,
      serverState: server.state,
    });
    if (outcome.kind === 'already-synced') {
      toast.show(ALREADY_SYNCED_PERIOD_TEXT, { tone: 'success', durationMs: 4500 });
      return;
    }
    await data.startSync(outcome.request);
    setRange({ ...EMPTY_DATE_RANGE });
  };

  const ageDays = backupAgeDays(completeness?.takenAt);

  const setSearchFor = (source: ChatSource, text: string) => setSearch((s) => ({ ...s, [source]: text.slice(0, 50) }));
  const showMoreRows = () => setRowsShown((n) => n + CHAT_PAGE_SIZE);
  const chooseSort = (next: ChatSortKey) => {
    setSort(next);
    setSortChosen(true);
  };

  return {
    backupPath,
    macMode,
    data,
    listing,
    library,
    recentRuns,
    range,
    bounds,
    rangeText,
    rangeActive: isDateRangeActive(bounds),
    setRange,
    tabs,
    activeTab,
    setTab,
    search,
    setSearchFor,
    sort,
    sortChosen,
    chooseSort,
    rowsShown,
    showMoreRows,
    selectedIm,
    selectedWa,
    changeChats,
    clearSelection,
    keptIm,
    keptWa,
    chosenIm,
    chosenWa,
    mapsIm,
    mapsWa,
    photoCount,
    totalSelected,
    pickedOutsideRange,
    startDisabled,
    label,
    syncedNote,
    greyed,
    start,
    completeness,
    ageDays,
    staleDismissed,
    dismissStale: () => setStaleDismissed(true),
    guidanceDismissed: guidance.dismissed,
    dismissGuidance: guidance.dismiss,
    summaryShown: summaryShown && !macMode,
    closeSummary: () => setSummaryShown(false),
    confirmOpen,
    setConfirmOpen,
  };
}

export type SelectionScreenState = ReturnType<typeof useSelectionScreen>;
