// Local calendar days as "YYYY-MM-DD" keys (they compare correctly as text) and the page's one
// date formatter.

const pad2 = (n: number) => String(n).padStart(2, '0');

export function toDateKey(date: Date): string {
  return `${String(date.getFullYear()).padStart(4, '0')}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

// A missing or unreadable part counts as 1970, 1 and 1.
function keyParts(key: string): [number, number, number] {
  const [y, m, d] = String(key ?? '')
    .split('-')
    .map((part) => Number.parseInt(part, 10));
  return [Number.isFinite(y) ? y : 1970, Number.isFinite(m) ? m : 1, Number.isFinite(d) ? d : 1];
}

// setFullYear keeps years below 100 as written (the constructor would add 1900).
function localDate(year: number, month: number, day: number, hour = 0): Date {
  const date = new Date(2000, 0, 1, hour);
  date.setFullYear(year, month - 1, day);
  return date;
}

// The local midnight that starts the key's day.
export function startOfDateKey(key: string): Date {
  const [y, m, d] = keyParts(key);
  return localDate(y, m, d);
}

// The exclusive end of the key's day: the local midnight that starts the next one.
export function dayAfterKey(key: string): Date {
  const [y, m, d] = keyParts(key);
  return localDate(y, m, d + 1);
}

export function shiftDateKey(key: string, n: number): string {
  const [y, m, d] = keyParts(key);
  // Noon, so a zone whose clocks jump at midnight cannot move the day.
  return toDateKey(localDate(y, m, d + n, 12));
}

export type FormatMode = 'date' | 'time' | 'datetime';

const DATE_OPTION_NAMES = ['weekday', 'year', 'month', 'day', 'dateStyle'] as const;
const TIME_OPTION_NAMES = ['hour', 'minute', 'second', 'dayPeriod', 'fractionalSecondDigits', 'timeStyle'] as const;

function withDefaults(options: Intl.DateTimeFormatOptions, mode: FormatMode): Intl.DateTimeFormatOptions {
  const named = options as Record<string, unknown>;
  const hasDate = DATE_OPTION_NAMES.some((name) => named[name] !== undefined);
  const hasTime = TIME_OPTION_NAMES.some((name) => named[name] !== undefined);
  const defaults: Intl.DateTimeFormatOptions = {};
  if (!hasDate && mode !== 'time' && (mode === 'date' || !hasTime)) {
    Object.assign(defaults, { year: 'numeric', month: 'numeric', day: 'numeric' });
  }
  if (!hasTime && mode !== 'date' && (mode === 'time' || !hasDate)) {
    Object.assign(defaults, { hour: 'numeric', minute: 'numeric', second: 'numeric' });
  }
  return { ...defaults, ...options };
}

function makeFormatter(locale: string | undefined, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat | null {
  const attempts: Array<[string | undefined, Intl.DateTimeFormatOptions]> = [
    [locale, options],
    ['en-US', options],
    ['en-US', { ...options, timeZone: 'UTC' }],
  ];
  for (const [loc, opts] of attempts) {
    try {
      return new Intl.DateTimeFormat(loc, opts);
    } catch {
      // next one
    }
  }
  return null;
}

// null: no formatter could be made for that key, so it falls to plain text at once next time.
const formatterCache = new Map<string, Intl.DateTimeFormat | null>();

function formatterFor(mode: FormatMode, locale: string | undefined, options: Intl.DateTimeFormatOptions) {
  const key = JSON.stringify([mode, locale ?? null, options]);
  if (!formatterCache.has(key)) formatterCache.set(key, makeFormatter(locale, withDefaults(options, mode)));
  return formatterCache.get(key) ?? null;
}

function plainText(date: Date, mode: FormatMode): string {
  const day = toDateKey(date);
  const time = `${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
  if (mode === 'time') return time;
  return mode === 'datetime' ? `${day} ${time}` : day;
}

export type Instant = Date | string | number;

export function formatDate(
  instant: Instant | null | undefined,
  locale?: string,
  options: Intl.DateTimeFormatOptions = {},
  mode: FormatMode = 'date',
): string {
  const date = instant instanceof Date ? instant : new Date(instant ?? Number.NaN);
  if (Number.isNaN(date.getTime())) return 'Invalid Date';
  const formatter = formatterFor(mode, locale, options);
  if (formatter) {
    try {
      return formatter.format(date);
    } catch {
      // falls through to plain text
    }
  }
  return plainText(date, mode);
}

// "Jun 3, 2024": the short day form the selection screens share.
export const SHORT_DAY: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short', year: 'numeric' };

export function formatDateKey(key: string): string {
  return formatDate(startOfDateKey(key), 'en-US', SHORT_DAY);
}
