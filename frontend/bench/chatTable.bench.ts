// The chat table's search and sort over a large backup, against the plainest filter and sort a
// page could do instead: a lower-case `includes` on the names and a `localeCompare` sort.

import { expect, test } from 'vitest';
import type { ChatSummary } from '../src/core/wire/selection';
import { matchingChats, searchTerm } from '../src/selection/chats/chatRules';

const CHATS = 20_000;
const SEARCH = '555';
const ROUNDS = 15;
const MAX_RATIO = 4;
const MAX_HEAP_GROWTH = 64 * 1024 * 1024;

// A fixed sequence, so every run measures the same list.
function random(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const FIRST = [
  'Ada',
  'Bea',
  'Chidi',
  'Dana',
  'Eli',
  'Farah',
  'Gus',
  'Hana',
  'Ivo',
  'Jun',
  'Kemi',
  'Lars',
  'Mei',
  'Noor',
  'Olu',
  'Priya',
  'Zoë',
  'Åsa',
];
const LAST = ['Okafor', 'Lindqvist', 'Tanaka', 'Moreau', 'Silva', 'Kowalski', 'Haddad', 'Nguyen', 'Brennan', 'Ruiz'];

function generate(n: number): ChatSummary[] {
  const next = random(42);
  const pick = <T>(list: readonly T[]) => list[Math.floor(next() * list.length)];
  const phone = () =>
    `+1${String(200 + Math.floor(next() * 800))}${next() < 0.2 ? '555' : String(100 + Math.floor(next() * 900))}${String(Math.floor(next() * 10000)).padStart(4, '0')}`;
  return Array.from({ length: n }, (_, i) => {
    const group = next() < 0.3;
    const numberName = !group && next() < 0.25;
    const id = phone();
    const members = group
      ? Array.from({ length: 3 + Math.floor(next() * 6) }, () => ({
          name: next() < 0.8 ? `${pick(FIRST)} ${pick(LAST)}` : null,
          identifier: next() < 0.5 ? `${phone().slice(1)}@s.whatsapp.net` : phone(),
        }))
      : [];
    return {
      chatId: `chat-${i}`,
      displayName: group
        ? `${pick(LAST)} ${pick(['family', 'crew', 'book club', 'team'])} ${i}`
        : numberName
          ? id
          : `${pick(FIRST)} ${pick(LAST)}`,
      identifier: group ? `chat${900000000 + i}` : id,
      messageCount: Math.floor(next() * 5000),
      mediaCount: Math.floor(next() * 300),
      isGroup: group,
      firstActivity: '2021-01-01T00:00:00Z',
      lastActivity: '2024-05-01T00:00:00Z',
      lastMessageId: i,
      windowFirstActivity: '2021-01-01T00:00:00Z',
      members,
      mediaMissing: 0,
      mediaNotInBackup: 0,
      mediaPendingRetry: 0,
    };
  });
}

function reference(chats: readonly ChatSummary[], search: string): ChatSummary[] {
  const term = search.toLowerCase();
  return chats.filter((c) => c.displayName.toLowerCase().includes(term)).sort((a, b) => a.displayName.localeCompare(b.displayName));
}

const table = (chats: readonly ChatSummary[], search: string) => matchingChats(chats, searchTerm(search), 'name');

function timeOnce(fn: () => unknown): number {
  const start = performance.now();
  fn();
  return performance.now() - start;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function heapAfterCollection(): number {
  (globalThis as { gc?: () => void }).gc?.();
  return process.memoryUsage().heapUsed;
}

test('chat table search and sort over 20,000 chats', () => {
  const chats = generate(CHATS);
  const before = heapAfterCollection();

  const firstTable = timeOnce(() => table(chats, SEARCH));
  const ours: number[] = [];
  const plain: number[] = [];
  let rows = 0;
  let plainRows = 0;
  for (let i = 0; i < ROUNDS; i++) {
    // Alternate, so neither side gets a warmer machine.
    ours.push(timeOnce(() => (rows = table(chats, SEARCH).length)));
    plain.push(timeOnce(() => (plainRows = reference(chats, SEARCH).length)));
  }
  const after = heapAfterCollection();

  const ratio = median(ours) / median(plain);
  const growth = after - before;
  console.log(
    [
      `chats ${CHATS.toLocaleString('en-US')}, search "${SEARCH}", sort by name, ${ROUNDS} rounds`,
      `  chat table   median ${median(ours).toFixed(2)} ms (first ${firstTable.toFixed(2)} ms), ${rows} rows (names, numbers and members)`,
      `  plain filter median ${median(plain).toFixed(2)} ms, ${plainRows} rows (names only)`,
      `  ratio ${ratio.toFixed(2)}× (limit ${MAX_RATIO}×), heap growth ${(growth / 1048576).toFixed(1)} MiB (limit 64 MiB)`,
    ].join('\n'),
  );
  expect(rows).toBeGreaterThanOrEqual(plainRows);
  expect(ratio).toBeLessThanOrEqual(MAX_RATIO);
  expect(growth).toBeLessThan(MAX_HEAP_GROWTH);
});
