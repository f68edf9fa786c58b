// The date-range presets, the stored range choice and the rule that turns a choice into bounds.

import { SHORT_DAY, dayAfterKey, formatDate, startOfDateKey } from './dates';

export type DateRangePresetKey = '30d' | '12m' | 'all' | 'custom';

export interface DateRangePreset {
  key: DateRangePresetKey;
  label: string;
  days: number | null;
  hint: string;
}

export const DATE_RANGE_PRESETS: readonly DateRangePreset[] = [
  { key: '30d', label: 'Last 30 days', days: 30, hint: 'Just the last month — the quickest way to try Quillmere.' },
  { key: '12m', label: 'Last 12 months', days: 365, hint: 'The past year of conversations and photos.' },
  { key: 'all', label: 'All time', days: null, hint: 'Include your complete available history.' },
  { key: 'custom', label: 'Custom', days: null, hint: 'Pick your own start and end dates below.' },
];

export const DEFAULT_DATE_RANGE_PRESET: DateRangePresetKey = 'all';

export function findDateRangePreset(key: string): DateRangePreset | undefined {
  return DATE_RANGE_PRESETS.find((preset) => preset.key === key);
}

// `preset` empty means the default; `from` and `to` are date keys or empty.
export interface DateRangeSelection {
  preset: DateRangePresetKey | '';
  from: string;
  to: string;
}

export const EMPTY_DATE_RANGE: DateRangeSelection = Object.freeze({ preset: '', from: '', to: '' });

export const DATE_RANGE_STORAGE_KEY = 'qm_date_range_v1';

export function readStoredDateRange(): DateRangeSelection {
  let parsed: unknown;
  try {
    const text = window.localStorage.getItem(DATE_RANGE_STORAGE_KEY);
    if (text === null) return { ...EMPTY_DATE_RANGE };
    parsed = JSON.parse(text);
  } catch {
    return { ...EMPTY_DATE_RANGE };
  }
  if (!parsed || typeof parsed !== 'object') return { ...EMPTY_DATE_RANGE };
  const { preset, from, to } = parsed as Record<string, unknown>;
  if (typeof preset !== 'string' || typeof from !== 'string' || typeof to !== 'string') {
    return { ...EMPTY_DATE_RANGE };
  }
  const known = preset === '' || findDateRangePreset(preset) !== undefined;
  return { preset: known ? (preset as DateRangePresetKey | '') : DEFAULT_DATE_RANGE_PRESET, from, to };
}

export function writeStoredDateRange(selection: DateRangeSelection): void {
  try {
    window.localStorage.setItem(DATE_RANGE_STORAGE_KEY, JSON.stringify(selection));
  } catch {
    // a full or blocked storage only costs the remembered choice
  }
}

// `to` is exclusive.
export interface DateRangeBounds {
  from: Date | null;
  to: Date | null;
}

export function resolveDateRange(selection: DateRangeSelection, now: Date = new Date()): DateRangeBounds {
  const preset = findDateRangePreset(selection.preset);
  if (!preset || preset.key === 'all') return { from: null, to: null };
  if (preset.key === 'custom') {
    return {
      from: selection.from ? startOfDateKey(selection.from) : null,
      to: selection.to ? dayAfterKey(selection.to) : null,
    };
  }
  const from = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (preset.days ?? 0), 12);
  from.setHours(0, 0, 0, 0);
  return { from, to: null };
}

export function isDateRangeActive(bounds: DateRangeBounds): boolean {
  return bounds.from !== null || bounds.to !== null;
}

// What the commands receive: UTC text with milliseconds and "Z", or null.
export function toIsoBound(bound: Date | null): string | null {
  return bound ? bound.toISOString() : null;
}

export function describeDateRange(selection: DateRangeSelection, bounds: DateRangeBounds): string {
  if (!isDateRangeActive(bounds)) return 'all time';
  const preset = findDateRangePreset(selection.preset);
  if (preset && preset.key !== 'custom') return preset.label.toLowerCase();
  const from = bounds.from ? formatDate(bounds.from, 'en-US', SHORT_DAY) : 'the beginning';
  // The exclusive end is a local midnight; one millisecond earlier is the last day shown.
  const to = bounds.to ? formatDate(new Date(bounds.to.getTime() - 1), 'en-US', SHORT_DAY) : 'today';
  return `${from} → ${to}`;
}
