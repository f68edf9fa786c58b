import type { RefObject } from 'react';
import { CoverageBadge } from '../blocks/CoverageBadge';
import { Icon } from '../../ui/Icon';
import { ChatCheckbox } from './ChatCheckbox';
import { STATUS_LEGEND } from './chatRules';
import './ChatTableHeader.css';

function StatusInfo({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      aria-label="What the status badges mean"
      aria-expanded={open}
      onClick={onToggle}
      className="chat-table-header__info"
    >
      <Icon name="info" size={13} stroke={2} />
    </button>
  );
}

// Placed under the header at its right edge, moving with it: inside the sideways-moving rows a short
// table would cut it off.
export function StatusLegend({ onMouseEnter, onMouseLeave }: { onMouseEnter: () => void; onMouseLeave: () => void }) {
  return (
    <div
      role="dialog"
      aria-label="Status badge meanings"
      className="qm-card chat-table-header__legend"
      onMouseEnter={onMouseEnter}
      onMouseLeave={onMouseLeave}
    >
      {STATUS_LEGEND.map((row) => (
        <div key={row.state} className="chat-table-header__legend-row">
          <CoverageBadge state={row.state} />
          <span className="chat-table-header__legend-text">{row.text}</span>
        </div>
      ))}
    </div>
  );
}

export interface ChatTableHeaderProps {
  statusRef: RefObject<HTMLDivElement | null>;
  showHistory: boolean;
  allOn: boolean;
  onToggleAll: () => void;
  legendPinned: boolean;
  onLegendPin: () => void;
  onLegendHover: (hovered: boolean) => void;
}

export function ChatTableHeader({ statusRef, ...p }: ChatTableHeaderProps) {
  return (
    <div role="row" className="chat-table-header__row">
      <span role="columnheader">
        <ChatCheckbox checked={p.allOn} label={p.allOn ? 'Deselect all chats' : 'Select all chats'} onToggle={p.onToggleAll} />
      </span>
      <span role="columnheader" className="chat-table-header__cell">
        Chat
      </span>
      <span role="columnheader" className="chat-table-header__cell">
        First Message
      </span>
      <span role="columnheader" className="chat-table-header__cell">
        Last Message
      </span>
      <span role="columnheader" className="chat-table-header__cell">
        Messages
      </span>
      <span role="columnheader" className="chat-table-header__cell">
        Media
      </span>
      <div
        ref={statusRef}
        role="columnheader"
        tabIndex={-1}
        onMouseEnter={() => p.onLegendHover(true)}
        onMouseLeave={() => p.onLegendHover(false)}
        onFocus={() => p.onLegendHover(true)}
        onBlur={() => p.onLegendHover(false)}
        className="chat-table-header__cell chat-table-header__status"
      >
        Status
        <StatusInfo open={p.legendPinned} onToggle={p.onLegendPin} />
      </div>
      {p.showHistory && (
        <span role="columnheader" className="chat-table-header__cell">
          Upload History
        </span>
      )}
    </div>
  );
}
