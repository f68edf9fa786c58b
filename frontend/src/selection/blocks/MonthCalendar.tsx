import { useState, type CSSProperties } from 'react';
import { Icon } from '../../ui/Icon';
import { isDateCovered, type CoverageSpan } from './coverage';
import { toDateKey } from './dates';

export const MONTH_NAMES = [
  'January',
  'February',
  'March',
  'April',
  'May',
  'June',
  'July',
  'August',
  'September',
  'October',
  'November',
  'December',
] as const;
const WEEKDAY_INITIALS = ['Mo', 'Tu', 'We', 'Th', 'Fr', 'Sa', 'Su'] as const;
const EARLIEST_YEAR = 2001;

export interface MonthCalendarProps {
  value?: string;
  min?: string;
  max?: string;
  greyed?: readonly CoverageSpan[];
  onSelect: (key: string) => void;
}

interface Month {
  year: number;
  month: number; // 0-11
}

const pad2 = (n: number) => String(n).padStart(2, '0');
const keyOf = (year: number, month: number, day: number) =>
  `${String(year).padStart(4, '0')}-${pad2(month + 1)}-${pad2(day)}`;
const monthOfKey = (key: string): Month => ({ year: Number(key.slice(0, 4)), month: Number(key.slice(5, 7)) - 1 });
const daysIn = ({ year, month }: Month) => new Date(year, month + 1, 0, 12).getDate();
const step = ({ year, month }: Month, n: number): Month => {
  const index = year * 12 + month + n;
  return { year: Math.floor(index / 12), month: ((index % 12) + 12) % 12 };
};
const validKey = (key?: string) => (key && /^\d{4}-\d{2}-\d{2}$/.test(key) ? key : undefined);

const arrowStyle = (enabled: boolean): CSSProperties => ({
  width: 26,
  height: 26,
  borderRadius: 8,
  border: '1px solid var(--line)',
  background: 'transparent',
  color: 'var(--ink)',
  display: 'inline-flex',
  alignItems: 'center',
  justifyContent: 'center',
  padding: 0,
  cursor: enabled ? 'pointer' : 'default',
  opacity: enabled ? 1 : 0.35,
  flexShrink: 0,
});

const selectStyle: CSSProperties = {
  border: '1px solid var(--line)',
  borderRadius: 8,
  background: 'var(--paper)',
  color: 'var(--ink)',
  fontSize: 12.5,
  fontWeight: 600,
  padding: '3px 4px',
  cursor: 'pointer',
  minWidth: 0,
};

export function MonthCalendar({ value, min, max, greyed = [], onSelect }: MonthCalendarProps) {
  const today = toDateKey(new Date());
  const lower = validKey(min);
  const upper = validKey(max);
  const [shown, setShown] = useState<Month>(() => monthOfKey(validKey(value) ?? upper ?? today));
  const [hovered, setHovered] = useState<string | null>(null);

  const previous = step(shown, -1);
  const next = step(shown, 1);
  const canGoBack = !lower || keyOf(previous.year, previous.month, daysIn(previous)) >= lower;
  const canGoForward = !upper || keyOf(next.year, next.month, 1) <= upper;

  const topYear = upper ? monthOfKey(upper).year : new Date().getFullYear();
  const bottomYear = lower ? monthOfKey(lower).year : EARLIEST_YEAR;
  const years: number[] = [];
  for (let y = topYear; y >= bottomYear; y--) years.push(y);
  // A value outside the list still needs its year in the drop-down.
  if (!years.includes(shown.year)) years.push(shown.year);
  years.sort((a, b) => b - a);

  const first = new Date(shown.year, shown.month, 1, 12);
  const blanks = (first.getDay() + 6) % 7;
  const count = daysIn(shown);

  return (
    <div
      role="dialog"
      aria-label="Choose a date"
      data-month-calendar=""
      style={{
        width: 252,
        boxSizing: 'border-box',
        background: 'var(--paper)',
        border: '1px solid var(--line-strong)',
        borderRadius: 14,
        boxShadow: '0 8px 24px rgba(44,46,63,0.12)',
        padding: 12,
        color: 'var(--ink)',
      }}
    >
      <div style={{ display: 'flex', alignItems: 'center', gap: 6, marginBottom: 10 }}>
        <button
          type="button"
          aria-label="Previous month"
          disabled={!canGoBack}
          style={arrowStyle(canGoBack)}
          onClick={() => setShown(previous)}
        >
          <Icon name="chevronLeft" size={13} />
        </button>
        <select
          aria-label="Month"
          value={shown.month}
          style={{ ...selectStyle, flex: 1 }}
          onChange={(e) => setShown({ ...shown, month: Number(e.target.value) })}
        >
          {MONTH_NAMES.map((name, index) => (
            <option key={name} value={index}>
              {name}
            </option>
          ))}
        </select>
        <select
          aria-label="Year"
          value={shown.year}
          style={selectStyle}
          onChange={(e) => setShown({ ...shown, year: Number(e.target.value) })}
        >
          {years.map((year) => (
            <option key={year} value={year}>
              {year}
            </option>
          ))}
        </select>
        <button
          type="button"
          aria-label="Next month"
          disabled={!canGoForward}
          style={arrowStyle(canGoForward)}
          onClick={() => setShown(next)}
        >
          <Icon name="chevronRight" size={13} />
        </button>
      </div>
      <div style={{ display: 'grid', gridTemplateColumns: 'repeat(7, 30px)', justifyContent: 'space-between', rowGap: 2 }}>
        {WEEKDAY_INITIALS.map((initial) => (
          <span
            key={initial}
            style={{ fontSize: 10.5, fontWeight: 600, color: 'var(--muted-2)', textAlign: 'center', paddingBottom: 4 }}
          >
            {initial}
          </span>
        ))}
        {Array.from({ length: blanks }, (_, i) => (
          <span key={`blank-${i}`} />
        ))}
        {Array.from({ length: count }, (_, i) => {
          const day = i + 1;
          const key = keyOf(shown.year, shown.month, day);
          const disabled = (lower !== undefined && key < lower) || (upper !== undefined && key > upper);
          const covered = !disabled && isDateCovered(key, greyed);
          const selected = key === value;
          const style: CSSProperties = {
            width: 30,
            height: 30,
            borderRadius: 9,
            border: 'none',
            padding: 0,
            fontSize: 12.5,
            fontVariantNumeric: 'tabular-nums',
            background: 'transparent',
            color: 'var(--ink)',
            cursor: disabled ? 'default' : 'pointer',
          };
          if (disabled) Object.assign(style, { color: 'var(--muted-2)', opacity: 0.45 });
          else if (selected) Object.assign(style, { background: 'var(--gold-soft)', color: 'var(--gold-ink)', fontWeight: 700 });
          else if (covered) Object.assign(style, { background: 'var(--line)', color: 'var(--muted)' });
          if (!disabled && !selected && hovered === key) style.background = 'var(--cream)';
          if (key === today && !selected) style.boxShadow = 'inset 0 0 0 1px var(--gold)';
          return (
            <button
              key={key}
              type="button"
              data-date={key}
              aria-pressed={selected}
              disabled={disabled}
              title={covered ? 'Already synced' : undefined}
              style={style}
              onMouseEnter={() => setHovered(key)}
              onMouseLeave={() => setHovered((h) => (h === key ? null : h))}
              onClick={() => onSelect(key)}
            >
              {day}
            </button>
          );
        })}
      </div>
    </div>
  );
}
