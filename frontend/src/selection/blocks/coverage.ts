// How much of a chat's history the service already holds, read from its per-chat range entries.

import type { SyncRangeEntry } from '../../core/wire/selection';
import { shiftDateKey, toDateKey } from './dates';

// Both ends inclusive date keys; `from` null is "from the beginning".
export interface CoverageSpan {
  from: string | null;
  to: string;
}

const EPOCH_KEY = '1970-01-01';
const EARLIEST_GAP_KEY = '2001-01-01';

function parseInstant(text: string): Date | null {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

const isLocalMidnight = (date: Date) =>
  date.getHours() === 0 && date.getMinutes() === 0 && date.getSeconds() === 0 && date.getMilliseconds() === 0;

export function coverageSpan(entry: SyncRangeEntry): CoverageSpan | null {
  const complete = entry.status === 'complete';
  const startText = complete ? entry.targetFrom : entry.coveredFrom;
  const endText = complete ? entry.targetTo : entry.coveredThrough;
  if (!endText) return null;
  const end = parseInstant(endText);
  if (!end) return null;
  let from: string | null = null;
  if (startText) {
    const start = parseInstant(startText);
    if (!start) return null;
    from = toDateKey(start);
  }
  // A finished range's end is exclusive; how far a partial one got is the last day it reached.
  const to = complete && isLocalMidnight(end) ? shiftDateKey(toDateKey(end), -1) : toDateKey(end);
  return { from, to };
}

export function chatCoverageSpans(entries: readonly SyncRangeEntry[] | null | undefined, chat: string): CoverageSpan[] {
  const spans: CoverageSpan[] = [];
  for (const entry of entries ?? []) {
    if (entry.chatRef !== chat) continue;
    const span = coverageSpan(entry);
    if (span) spans.push(span);
  }
  return spans;
}

export function isDateCovered(key: string, spans: readonly CoverageSpan[]): boolean {
  return spans.some((span) => (span.from === null || span.from <= key) && key <= span.to);
}

export function chatCoverageBounds(entries: readonly SyncRangeEntry[] | null | undefined, chat: string): CoverageSpan | null {
  const spans = chatCoverageSpans(entries, chat);
  if (spans.length === 0) return null;
  let from: string | null = spans[0].from;
  let to = spans[0].to;
  for (const span of spans) {
    if (from !== null && (span.from === null || span.from < from)) from = span.from;
    if (span.to > to) to = span.to;
  }
  return { from, to };
}

// The parts of the window [from, to] that no complete range of the chat covers, ascending; empty when
// the whole window is already synced.
export function chatCoverageGaps(
  from: string | null,
  to: string,
  entries: readonly SyncRangeEntry[] | null | undefined,
  chat: string,
): CoverageSpan[] {
  const spans = chatCoverageSpans(
    (entries ?? []).filter((entry) => entry.status === 'complete'),
    chat,
  )
    .map((span) => ({ from: span.from ?? EPOCH_KEY, to: span.to }))
    .sort((a, b) => (a.from < b.from ? -1 : a.from > b.from ? 1 : 0));

  const gaps: CoverageSpan[] = [];
  let cursor = from ?? EARLIEST_GAP_KEY;
  for (const span of spans) {
    if (cursor > to) break;
    if (span.to < cursor || span.from > to) continue;
    if (span.from > cursor) gaps.push({ from: cursor, to: shiftDateKey(span.from, -1) });
    const next = shiftDateKey(span.to, 1);
    if (next > cursor) cursor = next;
  }
  if (cursor <= to) gaps.push({ from: cursor, to });
  if (from === null && gaps.length > 0 && gaps[0].from === EARLIEST_GAP_KEY) gaps[0] = { ...gaps[0], from: null };
  return gaps;
}
