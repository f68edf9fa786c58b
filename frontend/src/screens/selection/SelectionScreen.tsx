// The selection screen: which chats, photos and dates the next sync takes from the opened backup.

import { useCallback, useEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { ROUTES } from '../../app/routes';
import { isDesktopWindow } from '../../core/bridge';
import { MAC_MESSAGES_PATH, useBackup } from '../../state/backup/BackupContext';
import { Icon, type IconName } from '../../ui/Icon';
import { Loader } from '../../ui/Loader';
import { PageHeader } from '../../ui/PageHeader';
import { useToast } from '../../ui/ToastService';
import { MacMessagesShortcut } from '../discovery/MacMessagesShortcut';
import { checkBackupCompleteness, type BackupCompleteness } from '../../selection/blocks/commands';
import { chatCoverageSpans } from '../../selection/blocks/coverage';
import { DateRangeCard } from '../../selection/blocks/DateRangeCard';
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
import { NoticeStack } from '../../selection/blocks/NoticeStack';
import { NewContentSummaryCard, mergeSummaryCounts } from '../../selection/data/NewContentSummaryCard';
import { AccountInfoNotice, FullDiskAccessNotice } from '../../selection/data/notices';
import { useSelectionData } from '../../selection/data/useSelectionData';
import { ConfirmDialog } from './ConfirmDialog';
import { ChatPicker } from '../../selection/chats/ChatPicker';
import {
  CHAT_PAGE_SIZE,
  DEFAULT_CHAT_SORT,
  chatSyncMaps,
  isChatFullySyncedFor,
  keptChats,
  type ChatSortKey,
  type ChatSource,
} from '../../selection/chats/chatRules';
import { PhotosTab } from '../../selection/photos/PhotosTab';
import { usePhotoLibrary } from '../../selection/photos/usePhotoLibrary';
import { FirstUseGuidance, GUIDANCE_DISMISSED_KEY, PartialBackupChip, StaleBackupNotice } from './SelectionNotices';
import {
  ALREADY_SYNCED_PERIOD_TEXT,
  alreadySyncedNote,
  arrivalToastText,
  backupAgeDays,
  buildSyncRequest,
  formatBytes,
  outOfRangeText,
  readSavedSelection,
  restoredSelection,
  selectedParts,
  startLabel,
  writeSavedSelection,
} from './selectionModel';
import { useChatListing } from './useChatListing';
import { useRecentRuns, useServerChatState } from './useServerChatState';

type Tab = ChatSource | 'gallery';

const NO_CHATS: ReadonlySet<string> = new Set();

function readGuidanceDismissed(): boolean {
  try {
    return window.localStorage.getItem(GUIDANCE_DISMISSED_KEY) === '1';
  } catch {
    return false;
  }
}

function SourceTab({
  id,
  icon,
  label,
  selected,
  total,
  active,
  onSelect,
}: {
  id: Tab;
  icon: IconName;
  label: string;
  selected: number;
  total: number;
  active: boolean;
  onSelect: (tab: Tab) => void;
}) {
  return (
    <button
      type="button"
      role="tab"
      id={`selection-tab-${id}`}
      aria-selected={active}
      onClick={() => onSelect(id)}
      style={{
        flex: '1 1 0',
        minWidth: 0,
        border: 'none',
        borderRadius: 11,
        padding: '9px 12px',
        cursor: 'pointer',
        background: active ? 'var(--paper)' : 'transparent',
        boxShadow: active ? '0 1px 4px rgba(44,46,63,0.10)' : 'none',
        color: active ? 'var(--ink)' : 'var(--muted)',
        fontWeight: active ? 600 : 500,
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        gap: 2,
        transition: 'background 0.15s, color 0.15s',
      }}
    >
      <span style={{ display: 'inline-flex', alignItems: 'center', gap: 7, fontSize: 13 }}>
        <Icon name={icon} size={15} />
        {label}
      </span>
      <span
        className="qm-mono"
        style={{ fontSize: 10.5, color: active ? 'var(--gold-ink)' : 'var(--muted-2)', fontWeight: 500 }}
      >
        {selected.toLocaleString()} of {total.toLocaleString()} selected
      </span>
    </button>
  );
}

const bodyPadding = 'clamp(14px, 2vw, 28px) clamp(14px, 2.6vw, 32px) 88px';

export function SelectionScreen() {
  const location = useLocation();
  const navigate = useNavigate();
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

  const [selectedIm, setSelectedIm] = useState<ReadonlySet<string>>(NO_CHATS);
  const [selectedWa, setSelectedWa] = useState<ReadonlySet<string>>(NO_CHATS);
  const [touched, setTouched] = useState(false);
  const [restoredFor, setRestoredFor] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>('imessage');
  const [search, setSearch] = useState<Record<ChatSource, string>>({ imessage: '', whatsapp: '' });
  const [sort, setSort] = useState<ChatSortKey>(DEFAULT_CHAT_SORT);
  const [sortChosen, setSortChosen] = useState(false);
  const [rowsShown, setRowsShown] = useState(CHAT_PAGE_SIZE);
  const [completeness, setCompleteness] = useState<BackupCompleteness | null>(null);
  const [staleDismissed, setStaleDismissed] = useState(false);
  const [guidanceDismissed, setGuidanceDismissed] = useState(readGuidanceDismissed);
  const arrivedWithSummary = !!(location.state as { summary?: unknown } | null)?.summary;
  const [summaryShown, setSummaryShown] = useState(arrivedWithSummary);
  const [confirmOpen, setConfirmOpen] = useState(false);

  // Arrival: the toasts clear the bottom bar while the screen is shown, and a fresh backup is announced.
  const announced = useRef(false);
  useEffect(() => {
    const root = document.documentElement;
    root.style.setProperty('--qm-toast-bottom', '88px');
    return () => {
      root.style.removeProperty('--qm-toast-bottom');
    };
  }, []);
  useEffect(() => {
    if (announced.current || !arrivedWithSummary || !complete) return;
    announced.current = true;
    toast.show(arrivalToastText(macMode, complete.durationSec), { tone: 'success', durationMs: 5500 });
  }, [arrivedWithSummary, complete, macMode, toast]);

  useEffect(() => {
    if (!backupPath || !isDesktopWindow()) {
      setCompleteness(null);
      return;
    }
    let current = true;
    checkBackupCompleteness(backupPath).then(
      (result) => current && setCompleteness(result),
      () => current && setCompleteness(null),
    );
    return () => {
      current = false;
    };
  }, [backupPath]);

  // A full listing drops the chats it no longer lists from the selection.
  useEffect(() => {
    if (listing.fullListingTick === 0) return;
    const keep = (chats: readonly { chatId: string }[]) => (selected: ReadonlySet<string>) => {
      const listed = new Set(chats.map((c) => c.chatId));
      const next = new Set([...selected].filter((id) => listed.has(id)));
      return next.size === selected.size ? selected : next;
    };
    setSelectedIm(keep(listing.imessage));
    setSelectedWa(keep(listing.whatsapp));
    // Only a new full listing prunes; the lists it brought come with it.
  }, [listing.fullListingTick]);

  // The saved selection comes back once per backup, when lists, profile and server state are in.
  useEffect(() => {
    if (!backupPath || restoredFor === backupPath) return;
    if (listing.listedFor !== backupPath) return;
    if (listing.imessage.length + listing.whatsapp.length === 0) return;
    if (data.profileStatus === 'loading' || !server.loaded) return;
    const lists = restoredSelection(readSavedSelection()[backupPath], listing.imessage, listing.whatsapp);
    setSelectedIm(new Set(lists?.imessage ?? []));
    setSelectedWa(new Set(lists?.whatsapp ?? []));
    setRestoredFor(backupPath);
  }, [backupPath, restoredFor, listing.listedFor, listing.imessage, listing.whatsapp, data.profileStatus, server.loaded]);

  useEffect(() => {
    if (!touched || !backupPath || restoredFor !== backupPath) return;
    writeSavedSelection(backupPath, { imessage: [...selectedIm], whatsapp: [...selectedWa] });
  }, [touched, backupPath, restoredFor, selectedIm, selectedWa]);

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
  useEffect(() => {
    setRowsShown(CHAT_PAGE_SIZE);
  }, [activeTab, sort, search.imessage, search.whatsapp, fromDate, toDate]);

  const keptIm = useMemo(() => keptChats(listing.imessage, listing.countsLoaded), [listing.imessage, listing.countsLoaded]);
  const keptWa = useMemo(() => keptChats(listing.whatsapp, listing.countsLoaded), [listing.whatsapp, listing.countsLoaded]);
  const chosenIm = useMemo(() => keptIm.filter((c) => selectedIm.has(c.chatId)), [keptIm, selectedIm]);
  const chosenWa = useMemo(
    () => (macMode ? [] : keptWa.filter((c) => selectedWa.has(c.chatId))),
    [keptWa, selectedWa, macMode],
  );
  const mapsIm = useMemo(() => chatSyncMaps(server.state, 'imessage'), [server.state]);
  const mapsWa = useMemo(() => chatSyncMaps(server.state, 'whatsapp'), [server.state]);

  const chatCount = chosenIm.length + chosenWa.length;
  const totalSelected = chatCount + photoCount;
  // Picks that only the range keeps out: the bar says so instead of asking for a first pick.
  const pickedOutsideRange =
    totalSelected === 0 &&
    isDateRangeActive(bounds) &&
    selectedIm.size + (macMode ? 0 : selectedWa.size) + library.selection.size > 0;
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

  const changeChats = (source: ChatSource, next: ReadonlySet<string>) => {
    setTouched(true);
    if (source === 'imessage') setSelectedIm(next);
    else setSelectedWa(next);
  };

  const clearSelection = () => {
    setTouched(true);
    setSelectedIm(new Set());
    setSelectedWa(new Set());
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
  const notices = [
    data.macAccessMissing && <FullDiskAccessNotice key="fda" />,
    data.profileStatus === 'failed' && (
      <AccountInfoNotice key="account" onRetry={() => void data.refetchProfile()} retrying={data.retryingProfile} />
    ),
  ];
  const pickerNotices = [
    ...notices,
    completeness?.takenAt && ageDays !== null && ageDays >= 1 && !staleDismissed && (
      <StaleBackupNotice
        key="stale"
        takenAt={completeness.takenAt}
        days={ageDays}
        onUpdate={() => navigate(ROUTES.DISCOVERY, { state: { freshBackup: true } })}
        onDismiss={() => setStaleDismissed(true)}
      />
    ),
    completeness && !completeness.complete && <PartialBackupChip key="partial" presentRatio={completeness.presentRatio} />,
    !guidanceDismissed && (
      <FirstUseGuidance
        key="guidance"
        onDismiss={() => {
          try {
            window.localStorage.setItem(GUIDANCE_DISMISSED_KEY, '1');
          } catch {
            // dismissed for this visit only
          }
          setGuidanceDismissed(true);
        }}
      />
    ),
  ];

  const helpButton = (
    <button
      type="button"
      className="qm-btn qm-btn-ghost"
      aria-label="Open Help"
      title="Open Help"
      style={{ width: 36, height: 36, padding: 0 }}
      onClick={() => navigate(ROUTES.HELP)}
    >
      <Icon name="help" size={16} />
    </button>
  );

  if (summaryShown && !macMode) {
    return (
      <div style={{ height: '100%', display: 'flex', flexDirection: 'column' }}>
        <PageHeader title="New content found" actions={helpButton} />
        <div className="qm-scroll" style={{ flex: 1, overflow: 'auto', padding: bodyPadding, display: 'flex', flexDirection: 'column', gap: 18 }}>
          <NoticeStack notices={notices} />
          <NewContentSummaryCard
            counts={mergeSummaryCounts(data.counts, data.newContentCounts)}
            galleryBreakdown={data.galleryBreakdown}
            galleryPendingRetry={data.galleryPendingRetry}
            newPhotos={data.newContentCounts?.photos}
            available={data.available}
            profileStatus={data.profileStatus}
            countsLoading={data.countsLoading}
            onContinue={() => setSummaryShown(false)}
            onBackToDiscovery={() => navigate(ROUTES.DISCOVERY)}
            onRetry={() => void data.refetchProfile()}
            retrying={data.retryingProfile}
          />
        </div>
      </div>
    );
  }

  const rangeActive = isDateRangeActive(bounds);
  const loaderCaptions = rangeActive
    ? [`FILTERING ${rangeText.toUpperCase()}…`, 'SCANNING IMESSAGE…', 'SCANNING WHATSAPP…']
    : ['LOADING CONVERSATIONS…', 'READING YOUR BACKUP…', 'COUNTING MESSAGES…'];

  let content;
  if (activeTab === 'gallery') {
    content = <PhotosTab library={library} />;
  } else if (listing.loading) {
    content = (
      <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 10, padding: '48px 0' }}>
        <Loader size={32} messages={loaderCaptions} />
        {rangeActive && (
          <p style={{ margin: 0, fontSize: 12, color: 'var(--muted)', textAlign: 'center', maxWidth: 420 }}>
            Scanning iMessage and WhatsApp for messages in this range. Large backups can take a moment.
          </p>
        )}
      </div>
    );
  } else if (listing.error !== null) {
    content = (
      <p role="alert" style={{ margin: '32px 0', fontSize: 13, color: 'var(--mauve)', textAlign: 'center' }}>
        Could not load conversations. Check the backup path and try again.
      </p>
    );
  } else {
    const source: ChatSource = activeTab;
    content = (
      <ChatPicker
        source={source}
        chats={source === 'imessage' ? listing.imessage : listing.whatsapp}
        selected={source === 'imessage' ? selectedIm : selectedWa}
        onSelectedChange={(next) => changeChats(source, next)}
        sync={source === 'imessage' ? mapsIm : mapsWa}
        search={search[source]}
        onSearchChange={(text) => setSearch((s) => ({ ...s, [source]: text.slice(0, 50) }))}
        rowsShown={rowsShown}
        onShowMore={() => setRowsShown((n) => n + CHAT_PAGE_SIZE)}
        countsLoaded={listing.countsLoaded}
        range={bounds}
        macMode={macMode}
        sort={sort}
        sortChosen={sortChosen}
        scrolledDuringLoad={listing.scrolledDuringLoad}
        onSortChange={(next) => {
          setSort(next);
          setSortChosen(true);
        }}
        recentRuns={recentRuns}
      />
    );
  }

  const barText: CSSProperties = { fontSize: 13, color: 'var(--ink)', fontWeight: 600 };
  return (
    <div style={{ height: '100%', display: 'flex', flexDirection: 'column', position: 'relative' }}>
      <PageHeader
        title="Choose what to sync"
        actions={
          <>
            {!macMode && <MacMessagesShortcut />}
            {helpButton}
          </>
        }
      />
      <div className="qm-scroll" style={{ flex: 1, overflow: 'auto', padding: bodyPadding }}>
        <div style={{ marginBottom: 14 }}>
          <NoticeStack notices={pickerNotices} />
        </div>
        <DateRangeCard value={range} greyed={greyed} onChange={setRange} />
        <div
          role="tablist"
          aria-label="Sources"
          data-tour="selective-tabs"
          style={{
            display: 'flex',
            gap: 4,
            padding: 4,
            marginBottom: 14,
            background: 'var(--cream)',
            border: '1px solid var(--line)',
            borderRadius: 14,
          }}
        >
          <SourceTab id="imessage" icon="imessage" label="iMessage" selected={chosenIm.length} total={keptIm.length} active={activeTab === 'imessage'} onSelect={setTab} />
          {!macMode && (
            <SourceTab id="whatsapp" icon="whatsapp" label="WhatsApp" selected={chosenWa.length} total={keptWa.length} active={activeTab === 'whatsapp'} onSelect={setTab} />
          )}
          {!macMode && (
            <SourceTab id="gallery" icon="image" label="Photos" selected={photoCount} total={library.photoTotal} active={activeTab === 'gallery'} onSelect={setTab} />
          )}
        </div>
        <div role="tabpanel" aria-labelledby={`selection-tab-${activeTab}`}>
          {content}
        </div>
      </div>
      <div
        data-testid="selection-bar"
        style={{
          position: 'absolute',
          left: 0,
          right: 0,
          bottom: 0,
          display: 'flex',
          flexWrap: 'wrap',
          alignItems: 'center',
          justifyContent: 'space-between',
          gap: 10,
          padding: '12px clamp(14px, 2.6vw, 32px)',
          background: 'var(--paper)',
          borderTop: '1px solid var(--line)',
          boxShadow: '0 -6px 18px -10px rgba(44,46,63,0.18)',
          zIndex: 5,
        }}
      >
        <div style={{ minWidth: 0 }}>
          {totalSelected > 0 ? (
            <>
              <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6, alignItems: 'baseline' }}>
                <span style={barText}>{selectedParts(chosenIm.length, chosenWa.length, photoCount)} selected</span>
                <span style={{ fontSize: 12.5, color: 'var(--muted)' }}>· {rangeText}</span>
                {library.selectedSize > 0 && (
                  <span className="qm-mono" style={{ fontSize: 11.5, color: 'var(--muted)' }}>
                    ~{formatBytes(library.selectedSize)}
                  </span>
                )}
              </div>
              {syncedNote && <div style={{ fontSize: 11.5, color: 'var(--muted)' }}>{syncedNote}</div>}
            </>
          ) : (
            <span data-testid="selection-bar-empty" style={{ fontSize: 13, color: 'var(--muted)' }}>
              {pickedOutsideRange
                ? outOfRangeText(rangeText)
                : 'Nothing selected yet — tick the chats or photos you want to quill.'}
            </span>
          )}
        </div>
        <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
          {(totalSelected > 0 || pickedOutsideRange) && (
            <button type="button" className="qm-btn qm-btn-ghost" onClick={clearSelection}>
              Clear selection
            </button>
          )}
          <button
            type="button"
            className="qm-btn qm-btn-gold"
            data-tour="selective-quill"
            disabled={startDisabled}
            onClick={() => setConfirmOpen(true)}
          >
            {label}
          </button>
        </div>
      </div>
      {confirmOpen && (
        <ConfirmDialog
          imessage={chosenIm}
          whatsapp={chosenWa}
          photos={photoCount}
          photoBytes={library.selectedSize}
          countsLoaded={listing.countsLoaded}
          rangeText={rangeText}
          startLabel={label}
          startDisabled={startDisabled}
          onStart={() => void start()}
          onClose={() => setConfirmOpen(false)}
        />
      )}
    </div>
  );
}
