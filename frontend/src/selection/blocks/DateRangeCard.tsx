import { useEffect, useRef, useState } from 'react';
import { Icon } from '../../ui/Icon';
import type { CoverageSpan } from './coverage';
import { DATE_RANGE_PRESETS, DEFAULT_DATE_RANGE_PRESET, type DateRangePreset, type DateRangeSelection } from './dateRange';
import { formatDateKey, toDateKey } from './dates';
import { MonthCalendar } from './MonthCalendar';
import './DateRangeCard.css';

export interface DateRangeCardProps {
  presets?: readonly DateRangePreset[];
  value: DateRangeSelection;
  greyed?: readonly CoverageSpan[];
  onChange: (next: DateRangeSelection) => void;
}

const EARLIEST_SHOWN_KEY = '2001-01-01';

function CalendarGlyph() {
  return (
    <svg
      width="16"
      height="16"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.6}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      <path d="M5.5 5h13A1.5 1.5 0 0 1 20 6.5v12a1.5 1.5 0 0 1-1.5 1.5h-13A1.5 1.5 0 0 1 4 18.5v-12A1.5 1.5 0 0 1 5.5 5z" />
      <path d="M4 10h16" />
      <path d="M8.5 3v4M15.5 3v4" />
    </svg>
  );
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
    <span className="date-range__date">
      <button
        type="button"
        aria-label={`${which === 'from' ? 'Start date' : 'End date'}: ${label}`}
        aria-expanded={open === which}
        className="date-range__chip"
        onClick={() => setOpen((current) => (current === which ? null : which))}
      >
        {label}
        <Icon name="chevronDown" size={12} color="var(--muted)" />
      </button>
      {open === which && (
        <div className="date-range__popover">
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
    <section data-tour="selective-date-range" aria-label="Date range" className="date-range">
      <div className="date-range__top">
        <div className="date-range__heading">
          <span className="date-range__glyph">
            <CalendarGlyph />
          </span>
          <div className="date-range__heading-text">
            <div className="date-range__title">Date range</div>
            <div className="date-range__subtitle">Choose how much of your history to include.</div>
          </div>
        </div>
        <div role="group" aria-label="Date range presets" className="date-range__presets">
          {presets.map((preset) => (
            <button
              key={preset.key}
              type="button"
              aria-pressed={preset.key === chosenKey}
              className="date-range__preset"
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
      {chosen && <div className="date-range__hint">{chosen.hint}</div>}
      {chosenKey === 'custom' && (
        <div ref={rowRef} className="date-range__custom">
          From
          {dateButton('from', shownFrom ? formatDateKey(shownFrom) : 'The beginning')}
          to
          {dateButton('to', formatDateKey(shownTo))}
        </div>
      )}
    </section>
  );
}
