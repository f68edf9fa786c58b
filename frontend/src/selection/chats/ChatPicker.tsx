import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode, type WheelEvent } from 'react';
import type { ChatSummary } from '../blocks/commands';
import { CoverageBadge } from '../blocks/CoverageBadge';
import { formatDate, SHORT_DAY } from '../blocks/dates';
import { useWindowWidth } from '../../app/windowWidth';
import { Icon } from '../../ui/Icon';
import { Loader } from '../../ui/Loader';
import { ChatCheckbox } from './ChatCheckbox';
import { ICloudPill, NewPill } from './ChatPills';
import { ChatToolbar } from './ChatToolbar';
import { MembersDialog } from './MembersDialog';
import { UploadHistoryDialog } from './UploadHistoryDialog';
import { useDismiss } from './useDismiss';
import {
  LOAD_MORE_DELAY_MS,
  STATUS_LEGEND,
  chatStatus,
  effectiveSort,
  formatChatDate,
  hasNewMessages,
  isChatFullySynced,
  keptChats,
  matchedMembers,
  matchingChats,
  searchTerm,
  syncFrequency,
  syncInfoFor,
  type ActiveRange,
  type ChatSortKey,
  type ChatSource,
  type ChatSyncMaps,
  type RecentRun,
  type SearchTerm,
} from './chatRules';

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
}

// Column grids by window width; the narrowest drops the upload history column.
export function chatColumns(width: number): { columns: string; history: boolean; zoom: number } {
  if (width >= 1180) return { columns: '32px minmax(0,1fr) 116px 116px 110px 110px 110px 130px', history: true, zoom: 1.1 };
  if (width >= 1080) return { columns: '32px minmax(120px,1fr) 104px 104px 72px 88px 108px 100px', history: true, zoom: 1 };
  return { columns: '32px minmax(120px,1fr) 104px 104px 72px 88px 108px', history: false, zoom: 1 };
}

const headCell: CSSProperties = { lineHeight: 1.25, fontSize: 11, fontWeight: 600, textTransform: 'uppercase', letterSpacing: 0.7, color: 'var(--muted)' };
const cell: CSSProperties = { fontSize: 12.5, color: 'var(--muted)', minWidth: 0, display: 'flex', alignItems: 'center', gap: 6 };
const figures: CSSProperties = { fontVariantNumeric: 'tabular-nums', color: 'var(--ink)' };

function Skeleton({ width = 34 }: { width?: number }) {
  return <span className="qm-skeleton" aria-hidden="true" style={{ display: 'inline-block', width, height: 10, borderRadius: 6 }} />;
}

function StatusInfo({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      aria-label="What the status badges mean"
      aria-expanded={open}
      onClick={onToggle}
      style={{ background: 'none', border: 'none', padding: 0, cursor: 'pointer', color: 'var(--muted)', display: 'inline-flex' }}
    >
      <Icon name="info" size={13} stroke={2} />
    </button>
  );
}

// Placed under the header at its right edge, moving with it: inside the sideways-moving rows a short
// table would cut it off.
function StatusLegend({ top, onMouseEnter, onMouseLeave }: { top: number; onMouseEnter: () => void; onMouseLeave: () => void }) {
  return (
    <div
      role="dialog"
      aria-label="Status badge meanings"
      className="qm-card"
      onMouseEnter={onMouseEnter}
      onMouseLeave={onMouseLeave}
      style={{ position: 'absolute', top, right: 16, width: 268, padding: 12, zIndex: 35, textTransform: 'none', letterSpacing: 0, fontWeight: 400, display: 'flex', flexDirection: 'column', gap: 10 }}
    >
      {STATUS_LEGEND.map((row) => (
        <div key={row.state} style={{ display: 'flex', flexDirection: 'column', gap: 4, alignItems: 'flex-start' }}>
          <CoverageBadge state={row.state} />
          <span style={{ fontSize: 12, lineHeight: 1.45, color: 'var(--muted)' }}>{row.text}</span>
        </div>
      ))}
    </div>
  );
}

// The rows scroll with the screen under a header that stays at the top of the screen's scrolling
// body. Sideways, the header, the rows and a scrollbar kept at the bottom of that body move together:
// every column can be reached without first scrolling to the last row.
function useSidewaysScroll() {
  const head = useRef<HTMLDivElement>(null);
  const rows = useRef<HTMLDivElement>(null);
  const bar = useRef<HTMLDivElement>(null);
  const [fullWidth, setFullWidth] = useState<number | null>(null);
  const [headTop, setHeadTop] = useState(0);

  // After every render: rows, search and window width all change what the rows need.
  useLayoutEffect(() => {
    const box = rows.current;
    if (!box) return;
    const full = box.scrollWidth > box.clientWidth ? box.scrollWidth : null;
    if (full !== fullWidth) setFullWidth(full);
    // Sticky offsets count from inside the body's padding; the header covers that strip too.
    const body = box.parentElement?.closest<HTMLElement>('.qm-scroll');
    const top = body ? -(parseFloat(getComputedStyle(body).paddingTop) || 0) : 0;
    if (top !== headTop) setHeadTop(top);
  });

  const follow = (source: HTMLDivElement) => {
    for (const other of [head.current, rows.current, bar.current]) {
      if (other && other !== source && other.scrollLeft !== source.scrollLeft) other.scrollLeft = source.scrollLeft;
    }
  };
  const onScroll = (event: { currentTarget: HTMLDivElement }) => follow(event.currentTarget);
  // The rows clip sideways instead of scrolling, so a sideways wheel over them moves the bar.
  const onWheel = (event: WheelEvent<HTMLDivElement>) => {
    const dx = Math.abs(event.deltaX) > Math.abs(event.deltaY) ? event.deltaX : event.shiftKey ? event.deltaY : 0;
    if (dx !== 0 && bar.current) bar.current.scrollLeft += dx;
  };
  return { head, rows, bar, fullWidth, headTop, onScroll, onWheel };
}

// Fires `onShow` once, LOAD_MORE_DELAY_MS after the sentinel scrolls into view.
function MoreSentinel({ shown, total, onShow }: { shown: number; total: number; onShow: () => void }) {
  const node = useRef<HTMLDivElement>(null);
  const onShowRef = useRef(onShow);
  onShowRef.current = onShow;
  useEffect(() => {
    const el = node.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const observer = new IntersectionObserver((entries) => {
      if (timer === undefined && entries.some((e) => e.isIntersecting)) {
        timer = setTimeout(() => onShowRef.current(), LOAD_MORE_DELAY_MS);
      }
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);
  return (
    <div ref={node} data-testid="more-chats" style={{ display: 'flex', justifyContent: 'center', padding: '18px 0 20px' }}>
      <Loader size={22} messages={`LOADING MORE CHATS · ${shown.toLocaleString()} OF ${total.toLocaleString()}`} />
    </div>
  );
}

export function ChatPicker(props: ChatPickerProps) {
  const { source, chats, selected, onSelectedChange, sync, search, countsLoaded, range, macMode = false, rowsShown } = props;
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
  const headerRow = useRef<HTMLDivElement>(null);
  const sideways = useSidewaysScroll();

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
  // Stable, so a tick re-renders only the rows whose state changed.
  const latest = useRef({ selected, onSelectedChange });
  latest.current = { selected, onSelectedChange };
  const toggle = useCallback((chatId: string) => {
    const next = new Set(latest.current.selected);
    if (next.has(chatId)) next.delete(chatId);
    else next.add(chatId);
    latest.current.onSelectedChange(next);
  }, []);
  const toggleNewPill = useCallback((chatId: string) => setNewPill((v) => (v === chatId ? null : chatId)), []);
  const toggleCloudPill = useCallback((chatId: string) => setCloudPill((v) => (v === chatId ? null : chatId)), []);

  const whatsapp = source === 'whatsapp';
  const totalMsgs = selectedMatching.reduce((n, c) => n + c.messageCount, 0);
  const totalMedia = selectedMatching.reduce((n, c) => n + c.mediaCount, 0);
  const dayText = (d: Date) => formatDate(d, undefined, SHORT_DAY);
  const rangeTo = range.to ? dayText(new Date(range.to.getTime() - 1)) : 'today';
  const rangeFrom = range.from ? dayText(range.from) : 'from the beginning';

  const showToolbar = kept.length > 0 || term !== null;
  const emptyText = term
    ? `No conversations match “${search.trim()}”.`
    : hasRange
      ? 'No chats had activity in this date range.'
      : 'No chats found in this backup.';

  const header: ReactNode = (
    <div ref={headerRow} role="row" style={{ display: 'grid', gridTemplateColumns: layout.columns, alignItems: 'center', gap: 10, padding: '12px 16px', borderBottom: '1px solid var(--line)' }}>
      <span role="columnheader">
        <ChatCheckbox checked={allOn} label={allOn ? 'Deselect all chats' : 'Select all chats'} onToggle={toggleAll} />
      </span>
      <span role="columnheader" style={headCell}>
        Chat
      </span>
      <span role="columnheader" style={headCell}>
        First Message
      </span>
      <span role="columnheader" style={headCell}>
        Last Message
      </span>
      <span role="columnheader" style={headCell}>
        Messages
      </span>
      <span role="columnheader" style={headCell}>
        Media
      </span>
      <div
        ref={statusHead}
        role="columnheader"
        tabIndex={-1}
        onMouseEnter={() => setLegendHovered(true)}
        onMouseLeave={() => setLegendHovered(false)}
        onFocus={() => setLegendHovered(true)}
        onBlur={() => setLegendHovered(false)}
        style={{ ...headCell, position: 'relative', display: 'flex', alignItems: 'center', gap: 5 }}
      >
        Status
        <StatusInfo open={legendPinned} onToggle={() => setLegendPinned((v) => !v)} />
      </div>
      {layout.history && (
        <span role="columnheader" style={headCell}>
          Upload History
        </span>
      )}
    </div>
  );

  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 12 }}>
      {showToolbar && (
        <ChatToolbar source={source} sort={sortKey} onSortChange={props.onSortChange} search={search} onSearchChange={props.onSearchChange} />
      )}
      <div
        className="qm-card"
        role="table"
        aria-label={whatsapp ? 'WhatsApp chats' : 'iMessage chats'}
        style={{ position: 'relative', zoom: layout.zoom === 1 ? undefined : layout.zoom, boxShadow: '0 1px 3px rgba(44,46,63,0.05)', overflow: 'visible' }}
        data-zoom={layout.zoom}
      >
        <div data-testid="chat-table-header" style={{ position: 'sticky', top: sideways.headTop, zIndex: 3 }}>
          {(legendPinned || legendHovered) && (
            <div ref={legendBox}>
              <StatusLegend top={(headerRow.current?.offsetHeight ?? 40) + 8} onMouseEnter={() => setLegendHovered(true)} onMouseLeave={() => setLegendHovered(false)} />
            </div>
          )}
          <div ref={sideways.head} onScroll={sideways.onScroll} style={{ overflow: 'hidden', background: 'var(--paper)', borderRadius: '18px 18px 0 0' }}>
            <div style={{ minWidth: 'min-content' }}>{header}</div>
          </div>
        </div>
        {/* The column grid is wider than a narrow window leaves beside the sidebar: the rows move sideways. */}
        <div
          ref={sideways.rows}
          data-testid="chat-table-scroll"
          onScroll={sideways.onScroll}
          onWheel={sideways.onWheel}
          style={{ overflowX: 'hidden', borderRadius: 'inherit' }}
        >
          <div style={{ minWidth: 'min-content' }}>
            <div style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'baseline', gap: '4px 14px', padding: '10px 16px', borderBottom: '1px solid var(--line)', fontSize: 12.5, color: 'var(--muted)' }}>
              <span>
                <b style={{ color: 'var(--ink)', fontWeight: 600 }}>
                  {selectedMatching.length.toLocaleString()} of {matching.length.toLocaleString()} selected
                </b>{' '}
                {countsLoaded
                  ? `· ${whatsapp ? 'up to ' : ''}${totalMsgs.toLocaleString()} msgs · ${totalMedia.toLocaleString()} media`
                  : '· counting…'}
              </span>
              {hasRange && kept.length > 0 && <span>{`Showing conversations active ${rangeFrom} – ${rangeTo}. Pick the ones you want.`}</span>}
            </div>
            {matching.length === 0 ? (
              <div style={{ textAlign: 'center', padding: '40px 16px', fontSize: 13, color: 'var(--muted)' }}>{emptyText}</div>
            ) : (
              <div role="rowgroup">
                {rows.map((chat) => (
                  <ChatRow
                    key={chat.chatId}
                    chat={chat}
                    source={source}
                    columns={layout.columns}
                    showHistory={layout.history}
                    selected={selected.has(chat.chatId)}
                    onToggle={toggle}
                    sync={sync}
                    macMode={macMode}
                    range={range}
                    countsLoaded={countsLoaded}
                    term={term}
                    newPillOpen={newPill === chat.chatId}
                    onNewPill={toggleNewPill}
                    cloudPillOpen={cloudPill === chat.chatId}
                    onCloudPill={toggleCloudPill}
                    onMembers={setMembers}
                    onHistory={setHistory}
                  />
                ))}
                {matching.length > rows.length && <MoreSentinel key={rowsShown} shown={rows.length} total={matching.length} onShow={props.onShowMore} />}
              </div>
            )}
          </div>
        </div>
        {sideways.fullWidth !== null && (
          <div
            ref={sideways.bar}
            data-testid="chat-table-sideways"
            className="qm-scroll"
            onScroll={sideways.onScroll}
            style={{ position: 'sticky', bottom: 0, zIndex: 3, overflowX: 'auto', overflowY: 'hidden', background: 'var(--paper)', borderTop: '1px solid var(--line)', borderRadius: '0 0 18px 18px' }}
          >
            <div style={{ width: sideways.fullWidth, height: 1 }} />
          </div>
        )}
      </div>
      {members && <MembersDialog chat={members} onClose={() => setMembers(null)} />}
      {history && <UploadHistoryDialog source={source} chatId={history.chatId} name={history.displayName} onClose={() => setHistory(null)} />}
    </div>
  );
}

interface ChatRowProps {
  chat: ChatSummary;
  source: ChatSource;
  columns: string;
  showHistory: boolean;
  selected: boolean;
  onToggle: (chatId: string) => void;
  sync: ChatSyncMaps;
  macMode: boolean;
  range: ActiveRange;
  countsLoaded: boolean;
  term: SearchTerm | null;
  newPillOpen: boolean;
  onNewPill: (chatId: string) => void;
  cloudPillOpen: boolean;
  onCloudPill: (chatId: string) => void;
  onMembers: (chat: ChatSummary) => void;
  onHistory: (chat: ChatSummary) => void;
}

const ChatRow = memo(function ChatRow(p: ChatRowProps) {
  const { chat, source, range, countsLoaded } = p;
  const matched = matchedMembers(chat, p.term);
  const info = syncInfoFor(chat.chatId, p.sync, p.macMode);
  const started = p.sync.started.has(chat.chatId);
  const hasRange = range.from !== null || range.to !== null;
  const isNew = !range.to && hasNewMessages(chat, info);
  const fully = isChatFullySynced(chat, info, range);
  const status = chatStatus(chat, source, info, fully, started);
  const cloud = p.macMode ? chat.mediaMissing ?? 0 : chat.mediaNotInBackup ?? 0;
  const name = chat.displayName;
  const firstDate = formatChatDate(chat.windowFirstActivity);
  const lastDate = formatChatDate(chat.lastActivity);
  const memberCount = chat.members?.length ?? 0;
  const uploads = info.entries.length;

  return (
    <div
      role="row"
      className="qm-table-row"
      data-chat-id={chat.chatId}
      style={{ display: 'grid', gridTemplateColumns: p.columns, alignItems: 'center', gap: 10, padding: '10px 16px', borderBottom: '1px solid var(--line)' }}
    >
      <span role="cell">
        <ChatCheckbox checked={p.selected} label={`${p.selected ? 'Deselect' : 'Select'} ${name}`} onToggle={() => p.onToggle(chat.chatId)} />
      </span>
      <span role="cell" style={{ ...cell, gap: 6 }}>
        <span style={{ fontSize: 13, fontWeight: 600, color: 'var(--ink)', whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis', minWidth: 0 }}>{name}</span>
        {chat.isGroup && (
          <button
            type="button"
            className="qm-group-badge"
            title={memberCount > 0 ? `${memberCount} members — click to view` : 'No members recorded in this backup'}
            aria-label={memberCount > 0 ? `Group chat, ${memberCount} members` : 'Group chat'}
            onClick={() => p.onMembers(chat)}
            style={{ flex: 'none' }}
          >
            <Icon name="users" size={12} />
            {memberCount > 0 ? memberCount : 'group'}
          </button>
        )}
        {matched.length > 0 && (
          <span
            title={`${matched.length === 1 ? 'Matched member' : 'Matched members'}: ${matched.join(', ')}`}
            style={{ fontSize: 11.5, color: 'var(--muted)', whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis', minWidth: 0 }}
          >
            · with {matched.join(', ')}
          </span>
        )}
      </span>
      <span role="cell" style={cell}>
        {countsLoaded ? (
          <span
            title={
              chat.windowFirstActivity && firstDate !== '—'
                ? `First message ${firstDate}${hasRange ? ' in the selected range' : ''}`
                : hasRange
                  ? 'No messages in the selected range'
                  : 'No dated messages in this chat'
            }
          >
            {firstDate}
          </span>
        ) : (
          <Skeleton width={56} />
        )}
      </span>
      <span role="cell" style={cell}>
        <span title={lastDate !== '—' ? `Last message ${lastDate}` : 'No dated messages in this chat'}>{lastDate}</span>
      </span>
      <span role="cell" style={cell}>
        {countsLoaded ? (
          <>
            <span style={figures} title={source === 'whatsapp' ? `up to ${chat.messageCount.toLocaleString()} messages` : undefined}>
              {chat.messageCount.toLocaleString()}
            </span>
            {isNew && <NewPill open={p.newPillOpen} onToggle={() => p.onNewPill(chat.chatId)} />}
          </>
        ) : (
          <Skeleton />
        )}
      </span>
      <span role="cell" style={cell}>
        {countsLoaded ? (
          <>
            <span style={figures}>{chat.mediaCount > 0 ? chat.mediaCount.toLocaleString() : '—'}</span>
            {cloud > 0 && <ICloudPill count={cloud} macMode={p.macMode} open={p.cloudPillOpen} onToggle={() => p.onCloudPill(chat.chatId)} />}
          </>
        ) : (
          <Skeleton />
        )}
      </span>
      <span role="cell" style={cell}>
        {countsLoaded ? <CoverageBadge state={status.state} tooltip={status.tooltip} /> : <Skeleton width={64} />}
      </span>
      {p.showHistory && (
        <span role="cell" style={cell}>
          {started ? (
            <button
              type="button"
              aria-label={`Upload history for ${name}`}
              title="Upload history for this chat"
              onClick={() => p.onHistory(chat)}
              style={{ display: 'inline-flex', alignItems: 'center', gap: 4, padding: '2px 9px', borderRadius: 999, border: '1px solid var(--line-strong)', background: 'var(--paper)', color: 'var(--ink)', fontSize: 11.5, fontWeight: 500, cursor: 'pointer', whiteSpace: 'nowrap' }}
            >
              {uploads > 0 && <span style={{ color: 'var(--muted)' }}>{`${uploads.toLocaleString()} ${uploads === 1 ? 'upload' : 'uploads'} ·`}</span>}
              View
            </button>
          ) : (
            <span style={{ fontSize: 11.5, color: 'var(--muted-2)' }}>No uploads</span>
          )}
        </span>
      )}
    </div>
  );
});
