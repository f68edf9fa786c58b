import { ChatRow } from './ChatRow';
import { ChatTableHeader, StatusLegend } from './ChatTableHeader';
import { ChatToolbar } from './ChatToolbar';
import { MembersDialog } from './MembersDialog';
import { MoreSentinel } from './MoreSentinel';
import { UploadHistoryDialog } from './UploadHistoryDialog';
import { useChatPicker, type ChatPickerProps } from './useChatPicker';
import './ChatPicker.css';

export { chatColumns, type ChatPickerProps } from './useChatPicker';

export function ChatPicker(props: ChatPickerProps) {
  const { source, selected, sync, search, countsLoaded, range, macMode = false, rowsShown } = props;
  const s = useChatPicker(props);
  const { layout, matching, rows, legend, pills, dialogs } = s;
  // Taken apart here: the compiler takes any read of an object that holds refs for a ref read.
  const { head, rows: rowsBox, bar, fullWidth, headTop, onScroll, onWheel } = s.sideways;
  const { box: legendBox, head: statusHead } = legend;
  const whatsapp = source === 'whatsapp';

  return (
    <div className="chat-picker">
      {s.showToolbar && (
        <ChatToolbar
          source={source}
          sort={s.sortKey}
          onSortChange={props.onSortChange}
          search={search}
          onSearchChange={props.onSearchChange}
        />
      )}
      <div
        className="qm-card chat-picker__table"
        role="table"
        aria-label={whatsapp ? 'WhatsApp chats' : 'iMessage chats'}
        data-layout={layout.name}
        data-zoom={layout.zoom}
      >
        <div data-testid="chat-table-header" className="chat-picker__sticky-head" style={{ top: headTop }}>
          {legend.open && (
            <div ref={legendBox}>
              <StatusLegend onMouseEnter={() => legend.setHovered(true)} onMouseLeave={() => legend.setHovered(false)} />
            </div>
          )}
          <div ref={head} onScroll={onScroll} className="chat-picker__head-scroll">
            <div className="chat-picker__wide">
              <ChatTableHeader
                statusRef={statusHead}
                showHistory={layout.history}
                allOn={s.allOn}
                onToggleAll={s.toggleAll}
                legendPinned={legend.pinned}
                onLegendPin={legend.togglePin}
                onLegendHover={legend.setHovered}
              />
            </div>
          </div>
        </div>
        {/* The column grid is wider than a narrow window leaves beside the sidebar: the rows move sideways. */}
        <div ref={rowsBox} data-testid="chat-table-scroll" onScroll={onScroll} onWheel={onWheel} className="chat-picker__rows-scroll">
          <div className="chat-picker__wide">
            <div className="chat-picker__summary">
              <span>
                <b className="chat-picker__summary-count">
                  {s.selectedMatching.length.toLocaleString()} of {matching.length.toLocaleString()} selected
                </b>{' '}
                {countsLoaded
                  ? `· ${whatsapp ? 'up to ' : ''}${s.totalMsgs.toLocaleString()} msgs · ${s.totalMedia.toLocaleString()} media`
                  : '· counting…'}
              </span>
              {s.hasRange && s.kept.length > 0 && (
                <span>{`Showing conversations active ${s.rangeFrom} – ${s.rangeTo}. Pick the ones you want.`}</span>
              )}
            </div>
            {matching.length === 0 ? (
              <div className="chat-picker__empty">{s.emptyText}</div>
            ) : (
              <div role="rowgroup">
                {rows.map((chat) => (
                  <ChatRow
                    key={chat.chatId}
                    chat={chat}
                    source={source}
                    showHistory={layout.history}
                    selected={selected.has(chat.chatId)}
                    onToggle={s.toggle}
                    sync={sync}
                    macMode={macMode}
                    range={range}
                    countsLoaded={countsLoaded}
                    term={s.term}
                    newPillOpen={pills.newPill === chat.chatId}
                    onNewPill={pills.toggleNewPill}
                    cloudPillOpen={pills.cloudPill === chat.chatId}
                    onCloudPill={pills.toggleCloudPill}
                    onMembers={dialogs.setMembers}
                    onHistory={dialogs.setHistory}
                  />
                ))}
                {matching.length > rows.length && (
                  <MoreSentinel key={rowsShown} shown={rows.length} total={matching.length} onShow={props.onShowMore} />
                )}
              </div>
            )}
          </div>
        </div>
        {fullWidth !== null && (
          <div ref={bar} data-testid="chat-table-sideways" className="qm-scroll chat-picker__sideways" onScroll={onScroll}>
            <div className="chat-picker__sideways-fill" style={{ width: fullWidth }} />
          </div>
        )}
      </div>
      {dialogs.members && <MembersDialog chat={dialogs.members} onClose={() => dialogs.setMembers(null)} />}
      {dialogs.history && (
        <UploadHistoryDialog
          source={source}
          chatId={dialogs.history.chatId}
          name={dialogs.history.displayName}
          onClose={() => dialogs.setHistory(null)}
        />
      )}
    </div>
  );
}
