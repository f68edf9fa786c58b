import { memo } from 'react';
import type { ChatSummary } from '../../core/wire/selection';
import { CoverageBadge } from '../blocks/CoverageBadge';
import { Icon } from '../../ui/Icon';
import { ChatCheckbox } from './ChatCheckbox';
import { ICloudPill, NewPill } from './ChatPills';
import { Skeleton } from './MoreSentinel';
import {
  chatStatus,
  formatChatDate,
  hasNewMessages,
  isChatFullySynced,
  matchedMembers,
  syncInfoFor,
  type ActiveRange,
  type ChatSource,
  type ChatSyncMaps,
  type SearchTerm,
} from './chatRules';
import './ChatRow.css';

interface ChatRowProps {
  chat: ChatSummary;
  source: ChatSource;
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

export const ChatRow = memo(function ChatRow(p: ChatRowProps) {
  const { chat, source, range, countsLoaded } = p;
  const matched = matchedMembers(chat, p.term);
  const info = syncInfoFor(chat.chatId, p.sync, p.macMode);
  const started = p.sync.started.has(chat.chatId);
  const hasRange = range.from !== null || range.to !== null;
  const isNew = !range.to && hasNewMessages(chat, info);
  const fully = isChatFullySynced(chat, info, range);
  const status = chatStatus(chat, source, info, fully, started);
  const cloud = p.macMode ? (chat.mediaMissing ?? 0) : (chat.mediaNotInBackup ?? 0);
  const name = chat.displayName;
  const firstDate = formatChatDate(chat.windowFirstActivity);
  const lastDate = formatChatDate(chat.lastActivity);
  const memberCount = chat.members?.length ?? 0;
  const uploads = info.entries.length;

  return (
    <div role="row" data-chat-id={chat.chatId} className="qm-table-row chat-row">
      <span role="cell">
        <ChatCheckbox
          checked={p.selected}
          label={`${p.selected ? 'Deselect' : 'Select'} ${name}`}
          onToggle={() => p.onToggle(chat.chatId)}
        />
      </span>
      <span role="cell" className="chat-row__cell">
        <span className="chat-row__name">{name}</span>
        {chat.isGroup && (
          <button
            type="button"
            className="qm-group-badge chat-row__group"
            title={memberCount > 0 ? `${memberCount} members — click to view` : 'No members recorded in this backup'}
            aria-label={memberCount > 0 ? `Group chat, ${memberCount} members` : 'Group chat'}
            onClick={() => p.onMembers(chat)}
          >
            <Icon name="users" size={12} />
            {memberCount > 0 ? memberCount : 'group'}
          </button>
        )}
        {matched.length > 0 && (
          <span
            title={`${matched.length === 1 ? 'Matched member' : 'Matched members'}: ${matched.join(', ')}`}
            className="chat-row__matched"
          >
            · with {matched.join(', ')}
          </span>
        )}
      </span>
      <span role="cell" className="chat-row__cell">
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
          <Skeleton kind="date" />
        )}
      </span>
      <span role="cell" className="chat-row__cell">
        <span title={lastDate !== '—' ? `Last message ${lastDate}` : 'No dated messages in this chat'}>{lastDate}</span>
      </span>
      <span role="cell" className="chat-row__cell">
        {countsLoaded ? (
          <>
            <span
              className="chat-row__figures"
              title={source === 'whatsapp' ? `up to ${chat.messageCount.toLocaleString()} messages` : undefined}
            >
              {chat.messageCount.toLocaleString()}
            </span>
            {isNew && <NewPill open={p.newPillOpen} onToggle={() => p.onNewPill(chat.chatId)} />}
          </>
        ) : (
          <Skeleton kind="count" />
        )}
      </span>
      <span role="cell" className="chat-row__cell">
        {countsLoaded ? (
          <>
            <span className="chat-row__figures">{chat.mediaCount > 0 ? chat.mediaCount.toLocaleString() : '—'}</span>
            {cloud > 0 && (
              <ICloudPill count={cloud} macMode={p.macMode} open={p.cloudPillOpen} onToggle={() => p.onCloudPill(chat.chatId)} />
            )}
          </>
        ) : (
          <Skeleton kind="count" />
        )}
      </span>
      <span role="cell" className="chat-row__cell">
        {countsLoaded ? <CoverageBadge state={status.state} tooltip={status.tooltip} /> : <Skeleton kind="status" />}
      </span>
      {p.showHistory && (
        <span role="cell" className="chat-row__cell">
          {started ? (
            <button
              type="button"
              aria-label={`${uploads > 0 ? `${uploads.toLocaleString()} ${uploads === 1 ? 'upload' : 'uploads'} · ` : ''}View upload history for ${name}`}
              title="Upload history for this chat"
              onClick={() => p.onHistory(chat)}
              className="chat-row__history"
            >
              {uploads > 0 && (
                <span className="chat-row__history-count">{`${uploads.toLocaleString()} ${uploads === 1 ? 'upload' : 'uploads'} ·`}</span>
              )}
              View
            </button>
          ) : (
            <span className="chat-row__no-history">No uploads</span>
          )}
        </span>
      )}
    </div>
  );
});
