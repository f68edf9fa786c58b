import { useRef, useState } from 'react';
import { Icon } from '../../ui/Icon';
import { useDismiss } from './useDismiss';
import { CHAT_SORT_OPTIONS, SEARCH_MAX_LENGTH, type ChatSortKey, type ChatSource } from './chatRules';
import './ChatToolbar.css';

function SortMenu({ value, onChange }: { value: ChatSortKey; onChange: (sort: ChatSortKey) => void }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const current = CHAT_SORT_OPTIONS.find((o) => o.value === value) ?? CHAT_SORT_OPTIONS[2];

  useDismiss(open, root, () => setOpen(false));

  const pick = (sort: ChatSortKey) => {
    setOpen(false);
    onChange(sort);
  };

  return (
    <div ref={root} className="chat-toolbar__sort">
      <button
        type="button"
        aria-label={`Sort chats: ${current.label}`}
        title="Change the order chats are listed in"
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
        className="chat-toolbar__sort-button"
      >
        {current.label}
        <span className={open ? 'chat-toolbar__chevron chat-toolbar__chevron--open' : 'chat-toolbar__chevron'}>
          <Icon name="chevronDown" size={14} stroke={2} />
        </span>
      </button>
      {open && (
        <div role="listbox" aria-label="Sort chats" className="qm-fade-up qm-card chat-toolbar__menu">
          {CHAT_SORT_OPTIONS.map((o) => {
            const chosen = o.value === value;
            return (
              <div
                key={o.value}
                role="option"
                aria-selected={chosen}
                tabIndex={0}
                className={chosen ? 'qm-table-row chat-toolbar__option chat-toolbar__option--chosen' : 'qm-table-row chat-toolbar__option'}
                onClick={() => pick(o.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') pick(o.value);
                }}
              >
                {o.label}
                {chosen && <Icon name="check" size={14} stroke={2.2} color="var(--gold)" />}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

function SearchField({ source, value, onChange }: { source: ChatSource; value: string; onChange: (text: string) => void }) {
  return (
    <div className="chat-toolbar__search">
      <span className="chat-toolbar__search-icon">
        <Icon name="search" size={15} />
      </span>
      <input
        type="text"
        aria-label="Search chats"
        placeholder={source === 'whatsapp' ? 'Search WhatsApp chats by name or number…' : 'Search iMessage chats by name or number…'}
        value={value}
        maxLength={SEARCH_MAX_LENGTH}
        onChange={(e) => onChange(e.target.value.slice(0, SEARCH_MAX_LENGTH))}
        onKeyDown={(e) => {
          if (e.key === 'Enter') e.preventDefault();
        }}
        className="chat-toolbar__input"
      />
      {value && (
        <button type="button" aria-label="Clear search" onClick={() => onChange('')} className="chat-toolbar__clear">
          <Icon name="x" size={12} stroke={2.2} />
        </button>
      )}
    </div>
  );
}

export interface ChatToolbarProps {
  source: ChatSource;
  sort: ChatSortKey;
  onSortChange: (sort: ChatSortKey) => void;
  search: string;
  onSearchChange: (text: string) => void;
}

export function ChatToolbar({ source, sort, onSortChange, search, onSearchChange }: ChatToolbarProps) {
  return (
    <div className="chat-toolbar">
      <SortMenu value={sort} onChange={onSortChange} />
      <SearchField source={source} value={search} onChange={onSearchChange} />
    </div>
  );
}
