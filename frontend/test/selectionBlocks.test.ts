import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from './mockBridge';
import { NOT_RUN, RAN } from './syncHarness';
import {
  DATE_RANGE_PRESETS,
  DATE_RANGE_STORAGE_KEY,
  EMPTY_DATE_RANGE,
  chatCoverageBounds,
  chatCoverageGaps,
  chatCoverageSpans,
  checkBackupCompleteness,
  countGalleryBreakdown,
  coverageSpan,
  cancelChatList,
  dayAfterKey,
  describeDateRange,
  formatDate,
  getServerChatSyncState,
  isDateCovered,
  isDateRangeActive,
  listAlbumAssets,
  listBackupChatNames,
  listBackupChats,
  listGalleryAlbums,
  readStoredDateRange,
  resolveDateRange,
  shiftDateKey,
  startOfDateKey,
  toDateKey,
  toIsoBound,
  writeStoredDateRange,
  type DateRangeSelection,
} from '../src/selection/blocks';
import { mergeRunResults, mergeSourceResult, sumRunResults } from '../src/state/sync/results';
import type { SourceResult, SourceResults } from '../src/core/wire/sync';
import type { SyncRangeEntry } from '../src/core/wire/selection';

const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
const isLocalMidnightOf = (date: Date | null, key: string) =>
  date !== null && toDateKey(date) === key && date.getHours() === 0 && date.getMinutes() === 0;

const custom = (from: string, to: string): DateRangeSelection => ({ preset: 'custom', from, to });
const preset = (key: string): DateRangeSelection => ({ preset: key as DateRangeSelection['preset'], from: '', to: '' });

describe('dates', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2024, 2, 15, 14, 0, 0));
  });
  afterEach(() => {
    vi.useRealTimers();
    window.localStorage.clear();
  });

  it('lists the four presets in order with "all" among them', () => {
    expect(DATE_RANGE_PRESETS.map((p) => [p.key, p.label, p.days])).toEqual([
      ['30d', 'Last 30 days', 30],
      ['12m', 'Last 12 months', 365],
      ['all', 'All time', null],
      ['custom', 'Custom', null],
    ]);
  });

  it('steps "30d" and "12m" back by days to a local midnight, without an end', () => {
    const last30 = resolveDateRange(preset('30d'));
    expect(isLocalMidnightOf(last30.from, '2024-02-14')).toBe(true);
    expect(last30.to).toBeNull();
    const expected: Record<string, string> = {
      UTC: '2024-02-14T00:00:00.000Z',
      'America/Los_Angeles': '2024-02-14T08:00:00.000Z',
    };
    if (expected[zone]) expect(toIsoBound(last30.from)).toBe(expected[zone]);

    const last12 = resolveDateRange(preset('12m'));
    expect(isLocalMidnightOf(last12.from, '2023-03-16')).toBe(true);
    expect(last12.to).toBeNull();

    // Across the March clock change of the western zones.
    expect(isLocalMidnightOf(resolveDateRange(preset('30d'), new Date(2024, 2, 31, 9)).from, '2024-03-01')).toBe(true);
  });

  it.each([['all'], ['90d'], ['']])('gives preset "%s" no bounds', (key) => {
    const bounds = resolveDateRange(preset(key));
    expect(bounds).toEqual({ from: null, to: null });
    expect(isDateRangeActive(bounds)).toBe(false);
    expect(toIsoBound(bounds.from)).toBeNull();
    expect(describeDateRange(preset(key), bounds)).toBe('all time');
  });

  it('ends a custom range at the local midnight after its last day', () => {
    const selection = custom('2024-06-03', '2024-06-09');
    const bounds = resolveDateRange(selection);
    expect(isLocalMidnightOf(bounds.from, '2024-06-03')).toBe(true);
    expect(isLocalMidnightOf(bounds.to, '2024-06-10')).toBe(true);
    expect(toIsoBound(bounds.to)).toMatch(/^2024-06-1\dT\d\d:00:00\.000Z$/);
    expect(describeDateRange(selection, bounds)).toBe('Jun 3, 2024 → Jun 9, 2024');
  });

  it.each<[DateRangeSelection, string]>([
    [custom('', '2024-06-09'), 'the beginning → Jun 9, 2024'],
    [custom('2024-06-03', ''), 'Jun 3, 2024 → today'],
    [custom('2024-05-10', '2024-05-12'), 'May 10, 2024 → May 12, 2024'],
    [custom('', ''), 'all time'],
    [preset('30d'), 'last 30 days'],
    [preset('12m'), 'last 12 months'],
  ])('describes %j as "%s"', (selection, text) => {
    expect(describeDateRange(selection, resolveDateRange(selection))).toBe(text);
  });

  it.each([
    ['2024-02-28', 2, '2024-03-01'],
    ['2025-01-01', -1, '2024-12-31'],
    ['2024-03-09', 1, '2024-03-10'],
    ['2024-11-03', 1, '2024-11-04'],
    ['2023-12-31', 366, '2024-12-31'],
    ['2024-03-01', 0, '2024-03-01'],
  ])('shiftDateKey(%s, %i) = %s', (key, n, shifted) => {
    expect(shiftDateKey(key, n)).toBe(shifted);
  });

  it('turns keys into local midnights, a missing part counting as 1970, January or the 1st', () => {
    expect(toDateKey(new Date(2024, 0, 5, 23, 59))).toBe('2024-01-05');
    expect(isLocalMidnightOf(dayAfterKey('2024-12-31'), '2025-01-01')).toBe(true);
    expect(isLocalMidnightOf(dayAfterKey('2024-03-10'), '2024-03-11')).toBe(true);
    expect(isLocalMidnightOf(dayAfterKey(''), '1970-01-02')).toBe(true);
    expect(isLocalMidnightOf(dayAfterKey('2024'), '2024-01-02')).toBe(true);
    expect(isLocalMidnightOf(startOfDateKey('2024-06'), '2024-06-01')).toBe(true);
  });

  describe('formatDate', () => {
    const at = () => new Date(2024, 2, 15, 14, 5, 9);

    it('adds the numeric parts the mode needs unless the options name their own', () => {
      expect(formatDate(at(), 'en-US')).toBe('3/15/2024');
      expect(formatDate(at(), 'en-US', {}, 'time')).toBe('2:05:09 PM');
      expect(formatDate(at(), 'en-US', {}, 'datetime')).toBe('3/15/2024, 2:05:09 PM');
      expect(formatDate(at(), 'en-US', { month: 'short' })).toBe('Mar');
      expect(formatDate(at(), 'en-US', { hour: 'numeric', minute: '2-digit' }, 'datetime')).toBe('2:05 PM');
      expect(formatDate(at(), 'en-US', { month: 'short', day: 'numeric' }, 'time')).toBe('Mar 15, 2:05:09 PM');
      expect(formatDate(at(), 'en-US', { year: '2-digit' })).toBe('24');
      expect(formatDate(at().getTime(), 'en-US')).toBe('3/15/2024');
    });

    it('falls back to "en-US", then to "en-US" in UTC, then to plain text', () => {
      expect(formatDate(at(), 'not a locale!', { month: 'long' })).toBe('March');
      expect(formatDate(at(), 'en-US', { timeZone: 'Mars/Olympus_Mons' }, 'time')).toBe(
        formatDate(at(), 'en-US', { timeZone: 'UTC' }, 'time'),
      );
      const impossible = { dateStyle: 'medium', year: 'numeric' } as Intl.DateTimeFormatOptions;
      expect(formatDate(at(), 'en-US', impossible)).toBe('2024-03-15');
      expect(formatDate(at(), 'en-US', impossible, 'time')).toBe('14:05');
      expect(formatDate(at(), 'en-US', impossible, 'datetime')).toBe('2024-03-15 14:05');
      // Asked again, the cached failure still answers.
      expect(formatDate(at(), 'en-US', impossible)).toBe('2024-03-15');
    });

    it.each([['not a date'], [Number.NaN], [null], [undefined], [new Date('garbage')]])('gives "Invalid Date" for %s', (instant) => {
      expect(formatDate(instant as string)).toBe('Invalid Date');
    });
  });

  describe('stored choice', () => {
    it.each<[string | null, DateRangeSelection]>([
      ['{"preset":"90d","from":"2024-01-01","to":""}', { preset: 'all', from: '2024-01-01', to: '' }],
      ['{"preset":"custom","from":1}', EMPTY_DATE_RANGE],
      ['{"preset":"custom","from":"2024-01-01","to":"2024-02-01"}', custom('2024-01-01', '2024-02-01')],
      ['{"preset":"","from":"","to":""}', EMPTY_DATE_RANGE],
      ['{not json', EMPTY_DATE_RANGE],
      ['null', EMPTY_DATE_RANGE],
      ['["30d","",""]', EMPTY_DATE_RANGE],
      [null, EMPTY_DATE_RANGE],
    ])('reads %s', (stored, selection) => {
      if (stored !== null) window.localStorage.setItem(DATE_RANGE_STORAGE_KEY, stored);
      const read = readStoredDateRange();
      expect(read).toEqual(selection);
      if (selection === EMPTY_DATE_RANGE) expect(describeDateRange(read, resolveDateRange(read))).toBe('all time');
    });

    it('writes the whole choice and shrugs off a failing storage', () => {
      writeStoredDateRange(custom('2024-06-03', ''));
      expect(JSON.parse(window.localStorage.getItem(DATE_RANGE_STORAGE_KEY)!)).toEqual(custom('2024-06-03', ''));
      expect(readStoredDateRange()).toEqual(custom('2024-06-03', ''));
      const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
        throw new Error('QuotaExceededError');
      });
      try {
        expect(() => writeStoredDateRange(preset('30d'))).not.toThrow();
      } finally {
        setItem.mockRestore();
      }
      expect(readStoredDateRange()).toEqual(custom('2024-06-03', ''));
    });
  });
});

// Entries built from local days: a complete one ends at the local midnight after its last day.
const iso = (date: Date) => date.toISOString();
function complete(chatRef: string, from: string | null, to: string): SyncRangeEntry {
  return {
    chatRef,
    status: 'complete',
    targetFrom: from ? iso(startOfDateKey(from)) : null,
    targetTo: iso(dayAfterKey(to)),
  };
}
function partial(chatRef: string, from: string | null, through: Date): SyncRangeEntry {
  const coveredFrom = from ? iso(startOfDateKey(from)) : null;
  return { chatRef, status: 'partial', coveredFrom, coveredThrough: iso(through) };
}

describe('coverage', () => {
  it('ends a complete span the day before a local-midnight end and a partial one on it', () => {
    const midnight = iso(startOfDateKey('2024-07-01'));
    const june = iso(startOfDateKey('2024-06-01'));
    expect(coverageSpan({ chatRef: 'a', status: 'complete', targetFrom: june, targetTo: midnight })).toEqual({
      from: '2024-06-01',
      to: '2024-06-30',
    });
    expect(coverageSpan({ chatRef: 'a', status: 'partial', coveredFrom: null, coveredThrough: midnight })).toEqual({
      from: null,
      to: '2024-07-01',
    });
    expect(coverageSpan({ chatRef: 'a', status: 'complete', targetTo: iso(new Date(2024, 6, 1, 15)) })).toEqual({
      from: null,
      to: '2024-07-01',
    });
    // A complete entry reads its target, never how far the upload got.
    expect(coverageSpan({ chatRef: 'a', status: 'complete', targetTo: midnight, coveredThrough: iso(new Date(2024, 4, 2)) })).toEqual({
      from: null,
      to: '2024-06-30',
    });
  });

  it.each<[string, SyncRangeEntry]>([
    ['no end', { chatRef: 'a', status: 'complete', targetFrom: '2024-01-01T00:00:00Z' }],
    ['an unparsable end', { chatRef: 'a', status: 'partial', coveredThrough: 'soon' }],
    ['an unparsable start', { chatRef: 'a', status: 'partial', coveredFrom: 'once', coveredThrough: '2024-01-01Z' }],
    ['a partial entry with only targets', { chatRef: 'a', status: 'partial', targetTo: '2024-02-01T00:00:00Z' }],
  ])('gives no span for %s', (_, entry) => {
    expect(coverageSpan(entry)).toBeNull();
  });

  it('collects one chat’s spans, its bounds and which days they cover', () => {
    const entries: SyncRangeEntry[] = [
      complete('dana', '2024-03-05', '2024-03-14'),
      partial('dana', '2024-04-01', startOfDateKey('2024-04-03')),
      complete('sam', null, '2024-01-31'),
      { chatRef: 'dana', status: 'complete' },
    ];
    const spans = chatCoverageSpans(entries, 'dana');
    expect(spans).toEqual([
      { from: '2024-03-05', to: '2024-03-14' },
      { from: '2024-04-01', to: '2024-04-03' },
    ]);
    const days = ['2024-03-04', '2024-03-05', '2024-03-14', '2024-03-15', '2024-04-03'];
    expect(days.map((k) => isDateCovered(k, spans))).toEqual([false, true, true, false, true]);
    expect(isDateCovered('1999-01-01', chatCoverageSpans(entries, 'sam'))).toBe(true);
    expect(chatCoverageBounds(entries, 'dana')).toEqual({ from: '2024-03-05', to: '2024-04-03' });
    expect(chatCoverageBounds([...entries, complete('dana', null, '2024-01-01')], 'dana')).toEqual({
      from: null,
      to: '2024-04-03',
    });
    expect(chatCoverageBounds(entries, 'nobody')).toBeNull();
    expect(chatCoverageBounds(null, 'dana')).toBeNull();
  });

  it.each<[string, string | null, string, SyncRangeEntry[], Array<[string | null, string]>]>([
    [
      'one range inside the month',
      '2024-03-01',
      '2024-03-31',
      [complete('c', '2024-03-05', '2024-03-14')],
      [
        ['2024-03-01', '2024-03-04'],
        ['2024-03-15', '2024-03-31'],
      ],
    ],
    [
      'two overlapping ranges over the month',
      '2024-03-01',
      '2024-03-31',
      [complete('c', '2024-03-08', '2024-03-31'), complete('c', '2024-03-01', '2024-03-10')],
      [],
    ],
    [
      'a partial range over the month',
      '2024-03-01',
      '2024-03-31',
      [partial('c', '2024-03-01', startOfDateKey('2024-04-01'))],
      [['2024-03-01', '2024-03-31']],
    ],
    ['another chat’s range', '2024-03-01', '2024-03-31', [complete('other', '2024-03-01', '2024-03-31')], [['2024-03-01', '2024-03-31']]],
    ['no start and no entries', null, '2024-03-31', [], [[null, '2024-03-31']]],
    ['no start and a range from 2001', null, '2024-03-31', [complete('c', '2001-01-01', '2010-12-31')], [['2011-01-01', '2024-03-31']]],
    ['no start and a range from the beginning', null, '2024-03-31', [complete('c', null, '2020-06-30')], [['2020-07-01', '2024-03-31']]],
    [
      'January with its middle covered',
      '2024-01-01',
      '2024-01-31',
      [complete('c', '2024-01-10', '2024-01-20')],
      [
        ['2024-01-01', '2024-01-09'],
        ['2024-01-21', '2024-01-31'],
      ],
    ],
    [
      'ranges outside the window',
      '2024-03-01',
      '2024-03-31',
      [complete('c', '2024-01-01', '2024-02-29'), complete('c', '2024-04-01', '2024-04-30')],
      [['2024-03-01', '2024-03-31']],
    ],
    ['a range beyond both ends', '2024-03-01', '2024-03-31', [complete('c', '2024-02-20', '2024-04-10')], []],
    [
      'adjacent ranges',
      '2024-03-01',
      '2024-03-31',
      [complete('c', '2024-03-16', '2024-03-31'), complete('c', '2024-03-01', '2024-03-15')],
      [],
    ],
  ])('gaps with %s', (_, from, to, entries, gaps) => {
    expect(chatCoverageGaps(from, to, entries, 'c')).toEqual(gaps.map(([f, t]) => ({ from: f, to: t })));
  });
});

const result = (fields: Partial<SourceResult> = {}): SourceResult => ({ ...RAN, ...fields });
const idle = (): SourceResult => ({ ...NOT_RUN });

describe('merging', () => {
  const earlier = result({
    messagesSynced: 10,
    mediaSynced: 2,
    chatsSynced: 3,
    messagesNew: 10,
    mediaNew: 2,
    mediaUnresolved: 0,
    historyFloorChats: 1,
    historyFloor: '2023-05-01',
    mediaPendingRetry: 4,
  });
  const later = result({
    success: false,
    messagesSynced: 5,
    mediaSynced: 1,
    chatsSynced: 2,
    messagesNew: 5,
    mediaNew: 1,
    mediaUnresolved: 1,
    historyFloor: '2022-01-01',
    mediaPendingRetry: 1,
    mediaUploaded: 1,
    error: 'boom',
    errorKind: 'server',
  });

  it('adds counts, keeps the larger chat counts, the earliest floor and the first error', () => {
    const merged = mergeSourceResult(earlier, later);
    expect(merged).toMatchObject({
      attempted: true,
      success: false,
      messagesSynced: 15,
      mediaSynced: 3,
      chatsSynced: 3,
      messagesNew: 15,
      mediaNew: 3,
      mediaUnresolved: 1,
      historyFloorChats: 1,
      historyFloor: '2022-01-01',
      mediaPendingRetry: 1,
      mediaUploaded: 1,
      photosNotInBackup: 0,
      mediaDuplicateContent: 0,
      error: 'boom',
      errorKind: 'server',
    });
    expect(merged).not.toHaveProperty('messagesUploaded');
    const first = mergeSourceResult(result({ error: 'first', errorKind: null }), later);
    expect([first.error, first.errorKind]).toEqual(['first', null]);
  });

  it('follows only the sides that attempted', () => {
    expect(mergeSourceResult(earlier, idle()).mediaPendingRetry).toBe(4);
    const onlySecond = mergeSourceResult(idle(), result({ mediaPendingRetry: 2 }));
    expect([onlySecond.attempted, onlySecond.success, onlySecond.mediaPendingRetry]).toEqual([true, true, 2]);
    expect(mergeSourceResult(idle(), result({ success: false })).success).toBe(false);
    expect(mergeSourceResult(idle(), idle())).toMatchObject({ attempted: false, success: false });
    expect(mergeSourceResult(idle(), idle())).not.toHaveProperty('historyFloor');
  });

  it('sums two windows source by source, dropping anything but the three sources', () => {
    const gallery = result({ mediaSynced: 3, photosNotInBackup: 2 });
    const a: SourceResults = { imessage: earlier, whatsapp: idle(), gallery, macMessages: null };
    const b: SourceResults = { imessage: later, whatsapp: idle(), gallery: result({ mediaSynced: 4 }) };
    const summed = sumRunResults(a, b);
    expect(Object.keys(summed)).toEqual(['imessage', 'whatsapp', 'gallery']);
    expect(summed.imessage.messagesSynced).toBe(15);
    expect(summed.whatsapp.attempted).toBe(false);
    expect([summed.gallery.mediaSynced, summed.gallery.photosNotInBackup]).toEqual([7, 2]);
  });

  it('folds a resumed run into the carried one, the resumed run deciding the outcome', () => {
    const carried: SourceResults = {
      imessage: result({ messagesSynced: 8, error: null }),
      whatsapp: result({ success: false, messagesSynced: 2, error: 'request timed out', errorKind: 'network' }),
      gallery: idle(),
    };
    const resumed: SourceResults = {
      imessage: idle(),
      whatsapp: result({ messagesSynced: 3 }),
      gallery: idle(),
      macMessages: null,
    };
    const merged = mergeRunResults(carried, resumed);
    expect(merged.imessage).toBe(carried.imessage);
    expect(merged.whatsapp).toMatchObject({ success: true, messagesSynced: 5, error: null, errorKind: null });
    expect(merged.gallery).toBe(carried.gallery);
    expect(merged.macMessages).toBeNull();
  });
});

describe('command wrappers', () => {
  let bridge: MockBridge;
  beforeEach(() => {
    bridge = installMockBridge();
  });
  afterEach(() => bridge.uninstall());

  const from = '2024-01-01T00:00:00.000Z';
  const fromOnly = { backupPath: '/b', fromDate: from, toDate: null };
  const unbounded = { backupPath: '/b', fromDate: null, toDate: null };
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ['listBackupChats', () => listBackupChats('/b', from), 'list_backup_chats', fromOnly],
    ['listBackupChatNames', () => listBackupChatNames('/b'), 'list_backup_chat_names', unbounded],
    ['cancelChatList', () => cancelChatList(), 'cancel_chat_list', {}],
    ['getServerChatSyncState', () => getServerChatSyncState(), 'get_server_chat_sync_state', {}],
    ['listGalleryAlbums', () => listGalleryAlbums('/b'), 'list_gallery_albums', { backupPath: '/b' }],
    ['listAlbumAssets', () => listAlbumAssets('/b', 'a1'), 'list_album_assets', { backupPath: '/b', albumId: 'a1' }],
    ['checkBackupCompleteness', () => checkBackupCompleteness('/b'), 'check_backup_completeness', { backupPath: '/b' }],
    ['countGalleryBreakdown', () => countGalleryBreakdown('/b'), 'count_gallery_breakdown', { backupPath: '/b' }],
  ])('%s invokes its command and hands back its answer or its error', async (_, call, cmd, args) => {
    bridge.reply(cmd, { value: { answer: 42 } });
    await expect(call()).resolves.toEqual({ answer: 42 });
    const appError = { kind: 'Io', code: 'io.unspecified', message: 'disk gone' };
    bridge.reply(cmd, { appError });
    await expect(call()).rejects.toEqual(appError);
    expect(bridge.callsOf(cmd).map((c) => c.args)).toEqual([args, args]);
  });
});
