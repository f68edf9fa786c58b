import { useEffect, useRef, useState, type CSSProperties } from 'react';
import { Icon } from '../../ui/Icon';
import type { CoverageSpan } from './coverage';
import {
  DATE_RANGE_PRESETS,
  DEFAULT_DATE_RANGE_PRESET,
  type DateRangePreset,
  type DateRangeSelection,
} from './dateRange';
import { formatDateKey, toDateKey } from './dates';
import { MonthCalendar } from './MonthCalendar';

export interface DateRangeCardProps {
  presets?: readonly DateRangePreset[];
  value: DateRangeSelection;
  greyed?: readonly CoverageSpan[];
  onChange: (next: DateRangeSelection) => void;
}

const EARLIEST_SHOWN_KEY = '2001-01-01';

function CalendarGlyph() {
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.6}
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      <path d="M5.5 5h13A1.5 1.5 0 0 1 20 6.5v12a1.5 1.5 0 0 1-1.5 1.5h-13A1.5 1.5 0 0 1 4 18.5v-12A1.5 1.5 0 0 1 5.5 5z" />
      <path d="M4 10h16" />
      <path d="M8.5 3v4M15.5 3v4" />
    </svg>
  );
}

function pillStyle(chosen: boolean): CSSProperties {
  return {
    padding: '7px 13px',
    borderRadius: 999,
    fontSize: 12,
    cursor: 'pointer',
    transition: 'background 0.12s, border-color 0.12s, color 0.12s',
    ...(chosen
      ? { background: 'var(--gold)', color: '#2C2E3F', fontWeight: 600, border: '1px solid var(--gold)' }
      : { background: 'transparent', color: 'var(--muted)', fontWeight: 500, border: '1px solid var(--line-strong)' }),
  };
}

function chipStyle(open: boolean): CSSProperties {
  return {
    display: 'inline-flex',
    alignItems: 'center',
    gap: 6,
    fontSize: 13,
    color: 'var(--ink)',
    background: 'var(--cream)',
    borderRadius: 9,
    padding: '6px 10px',
    cursor: 'pointer',
    border: `1px solid ${open ? 'var(--gold)' : 'var(--line-strong)'}`,
    boxShadow: open ? '0 0 0 3px rgba(214,169,93,0.18)' : 'none',
  };
}

type Which = 'from' | 'to';

export function DateRangeCard({ presets = DATE_RANGE_PRESETS, value, greyed = [], onChange }: DateRangeCardProps) {
  const [open, setOpen] = useState<Which | null>(null);
  const rowRef = useRef<HTMLDivElement>(null);
  const chosenKey = value.preset || DEFAULT_DATE_RANGE_PRESET;
  const chosen = presets.find((preset) => preset.key === chosenKey);
  const today = toDateKey(new Date());
  const shownFrom = value.from && value.from >= EARLIEST_SHOWN_KEY ? value.from : '';
  const shownTo = value.to || today;

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: MouseEvent) => {
      if (!rowRef.current?.contains(event.target as Node)) setOpen(null);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(null);
    };
    document.addEventListener('mousedown', onPointer);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPointer);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  const pick = (which: Which, key: string) => {
    onChange({ ...value, [which]: key });
    setOpen(null);
  };

  const dateButton = (which: Which, label: string) => (
    <span style={{ position: 'relative', display: 'inline-flex' }}>
      <button
        type="button"
        aria-label={`${which === 'from' ? 'Start date' : 'End date'}: ${label}`}
        aria-expanded={open === which}
        style={chipStyle(open === which)}
        onClick={() => setOpen((current) => (current === which ? null : which))}
      >
        {label}
        <Icon name="chevronDown" size={12} color="var(--muted)" />
      </button>
      {open === which && (
        <div style={{ position: 'absolute', top: 'calc(100% + 6px)', left: 0, zIndex: 60 }}>
          {which === 'from' ? (
            <MonthCalendar value={value.from || undefined} max={shownTo} greyed={greyed} onSelect={(k) => pick('from', k)} />
          ) : (
            <MonthCalendar
              value={value.to || undefined}
              min={shownFrom || undefined}
              max={today}
              greyed={greyed}
              onSelect={(k) => pick('to', k)}
            />
          )}
        </div>
      )}
    </span>
  );

  return (
    <section
      data-tour="selective-date-range"
      aria-label="Date range"
      style={{
        background: 'var(--paper)',
        border: '1px solid var(--line)',
        borderRadius: 18,
        boxShadow: '0 2px 8px rgba(44,46,63,0.06)',
        padding: '14px 18px',
        marginBottom: 14,
      }}
    >
      <div style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', gap: 12 }}>
        <div style={{ display: 'flex', alignItems: 'center', gap: 12, flex: '1 1 220px', minWidth: 0 }}>
          <span
            style={{
              width: 32,
              height: 32,
              borderRadius: 10,
              background: 'var(--gold-soft)',
              color: 'var(--gold-ink)',
              display: 'inline-flex',
              alignItems: 'center',
              justifyContent: 'center',
              flexShrink: 0,
            }}
          >
            <CalendarGlyph />
          </span>
          <div style={{ minWidth: 0 }}>
            <div style={{ fontSize: 13.5, fontWeight: 600, color: 'var(--ink)' }}>Date range</div>
            <div style={{ fontSize: 11, color: 'var(--muted-2)' }}>Choose how much of your history to include.</div>
          </div>
        </div>
        <div role="group" aria-label="Date range presets" style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
          {presets.map((preset) => (
            <button
              key={preset.key}
              type="button"
              aria-pressed={preset.key === chosenKey}
              style={pillStyle(preset.key === chosenKey)}
              onClick={() => {
                setOpen(null);
                onChange({ ...value, preset: preset.key });
              }}
            >
              {preset.label}
            </button>
          ))}
        </div>
      </div>
      {chosen && <div style={{ fontSize: 11.5, color: 'var(--muted)', marginTop: 8 }}>{chosen.hint}</div>}
      {chosenKey === 'custom' && (
        <div
          ref={rowRef}
          style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', gap: 8, marginTop: 10, fontSize: 12.5, color: 'var(--muted)' }}
        >
          From
          {dateButton('from', shownFrom ? formatDateKey(shownFrom) : 'The beginning')}
          to
          {dateButton('to', formatDateKey(shownTo))}
        </div>
      )}
    </section>
  );
}
