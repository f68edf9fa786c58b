import { useState, type ReactNode } from 'react';
import { Icon } from '../../ui/Icon';
import { isDateCovered, type CoverageSpan } from './coverage';
import { toDateKey } from './dates';
import './MonthCalendar.css';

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
const keyOf = (year: number, month: number, day: number) => `${String(year).padStart(4, '0')}-${pad2(month + 1)}-${pad2(day)}`;
const monthOfKey = (key: string): Month => ({ year: Number(key.slice(0, 4)), month: Number(key.slice(5, 7)) - 1 });
const daysIn = ({ year, month }: Month) => new Date(year, month + 1, 0, 12).getDate();
const step = ({ year, month }: Month, n: number): Month => {
  const index = year * 12 + month + n;
  return { year: Math.floor(index / 12), month: ((index % 12) + 12) % 12 };
};
const validKey = (key?: string) => (key && /^\d{4}-\d{2}-\d{2}$/.test(key) ? key : undefined);

// The unit tests read the dimmed arrow's opacity and today's ring from the element's own style.
function MonthArrow({ label, enabled, onClick, children }: { label: string; enabled: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-label={label}
      disabled={!enabled}
      className="month-calendar__arrow"
      style={{ opacity: enabled ? 1 : 0.35 }}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

export function MonthCalendar({ value, min, max, greyed = [], onSelect }: MonthCalendarProps) {
  const today = toDateKey(new Date());
  const lower = validKey(min);
  const upper = validKey(max);
  const [shown, setShown] = useState<Month>(() => monthOfKey(validKey(value) ?? upper ?? today));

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

  return (
    <div role="dialog" aria-label="Choose a date" data-month-calendar="" className="month-calendar">
      <div className="month-calendar__head">
        <MonthArrow label="Previous month" enabled={canGoBack} onClick={() => setShown(previous)}>
          <Icon name="chevronLeft" size={13} />
        </MonthArrow>
        <select
          aria-label="Month"
          value={shown.month}
          className="month-calendar__select month-calendar__select--month"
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
          className="month-calendar__select"
          onChange={(e) => setShown({ ...shown, year: Number(e.target.value) })}
        >
          {years.map((year) => (
            <option key={year} value={year}>
              {year}
            </option>
          ))}
        </select>
        <MonthArrow label="Next month" enabled={canGoForward} onClick={() => setShown(next)}>
          <Icon name="chevronRight" size={13} />
        </MonthArrow>
      </div>
      <MonthDays shown={shown} value={value} lower={lower} upper={upper} today={today} greyed={greyed} onSelect={onSelect} />
    </div>
  );
}

interface MonthDaysProps {
  shown: Month;
  value?: string;
  lower?: string;
  upper?: string;
  today: string;
  greyed: readonly CoverageSpan[];
  onSelect: (key: string) => void;
}

// The weekday initials and the days of the shown month, weeks starting on Monday.
function MonthDays({ shown, value, lower, upper, today, greyed, onSelect }: MonthDaysProps) {
  const first = new Date(shown.year, shown.month, 1, 12);
  const blanks = (first.getDay() + 6) % 7;
  const count = daysIn(shown);
  return (
    <div className="month-calendar__days">
      {WEEKDAY_INITIALS.map((initial) => (
        <span key={initial} className="month-calendar__weekday">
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
        return (
          <button
            key={key}
            type="button"
            data-date={key}
            aria-pressed={selected}
            disabled={disabled}
            title={covered ? 'Already synced' : undefined}
            className={covered && !selected ? 'month-calendar__day month-calendar__day--covered' : 'month-calendar__day'}
            style={key === today && !selected ? { boxShadow: 'inset 0 0 0 1px var(--gold)' } : undefined}
            onClick={() => onSelect(key)}
          >
            {day}
          </button>
        );
      })}
    </div>
  );
}
