import { useRef, useState } from 'react';
import { Icon } from '../../ui/Icon';
import { useDismiss } from './useDismiss';
import { CHAT_SORT_OPTIONS, SEARCH_MAX_LENGTH, type ChatSortKey, type ChatSource } from './chatRules';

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
    <div ref={root} style={{ position: 'relative' }}>
      <button
        type="button"
        aria-label="Sort chats"
        title="Change the order chats are listed in"
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
        style={{
          height: 38,
          borderRadius: 12,
          border: '1.5px solid var(--gold)',
          background: 'var(--paper)',
          color: 'var(--ink)',
          padding: '0 12px 0 14px',
          display: 'inline-flex',
          alignItems: 'center',
          gap: 8,
          fontSize: 13,
          fontWeight: 500,
          cursor: 'pointer',
          whiteSpace: 'nowrap',
        }}
      >
        {current.label}
        <span style={{ display: 'inline-flex', transition: 'transform 180ms', transform: open ? 'rotate(180deg)' : 'none' }}>
          <Icon name="chevronDown" size={14} stroke={2} />
        </span>
      </button>
      {open && (
        <div
          role="listbox"
          aria-label="Sort chats"
          className="qm-fade-up qm-card"
          style={{ position: 'absolute', top: 'calc(100% + 6px)', right: 0, minWidth: '100%', padding: 6, zIndex: 40, boxSizing: 'border-box' }}
        >
          {CHAT_SORT_OPTIONS.map((o) => {
            const chosen = o.value === value;
            return (
              <div
                key={o.value}
                role="option"
                aria-selected={chosen}
                tabIndex={0}
                className="qm-table-row"
                onClick={() => pick(o.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') pick(o.value);
                }}
                style={{
                  display: 'flex',
                  alignItems: 'center',
                  justifyContent: 'space-between',
                  gap: 12,
                  padding: '8px 10px',
                  borderRadius: 9,
                  fontSize: 13,
                  whiteSpace: 'nowrap',
                  cursor: 'pointer',
                  color: chosen ? 'var(--ink)' : 'var(--muted)',
                  fontWeight: chosen ? 600 : 400,
                  background: chosen ? 'linear-gradient(90deg, rgba(214,169,93,0.14), rgba(123,96,107,0.08))' : undefined,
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
    <div style={{ position: 'relative', flex: '1 1 220px', maxWidth: 320 }}>
      <span style={{ position: 'absolute', left: 12, top: '50%', transform: 'translateY(-50%)', color: 'var(--muted)', display: 'flex' }}>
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
        style={{
          width: '100%',
          boxSizing: 'border-box',
          height: 38,
          borderRadius: 12,
          border: '1.5px solid var(--gold)',
          background: 'var(--paper)',
          color: 'var(--ink)',
          padding: '0 34px 0 34px',
          fontSize: 13,
          outline: 'none',
          boxShadow: 'var(--shadow-soft)',
        }}
      />
      {value && (
        <button
          type="button"
          aria-label="Clear search"
          onClick={() => onChange('')}
          style={{ position: 'absolute', right: 8, top: '50%', transform: 'translateY(-50%)', width: 22, height: 22, borderRadius: 999, border: 'none', background: 'var(--cream)', color: 'var(--muted)', display: 'flex', alignItems: 'center', justifyContent: 'center', cursor: 'pointer', padding: 0 }}
        >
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
    <div style={{ display: 'flex', justifyContent: 'flex-end', alignItems: 'center', gap: 8, flexWrap: 'wrap' }}>
      <SortMenu value={sort} onChange={onSortChange} />
      <SearchField source={source} value={search} onChange={onSearchChange} />
    </div>
  );
}
