import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import fixtures from './fixtures/chat-summaries.json';
import type { ChatSummary } from '../src/core/wire/selection';
import type { SyncRangeEntry } from '../src/core/wire/selection';
import {
  chatMatches,
  chatStatus,
  chatSyncMaps,
  effectiveSort,
  hasNewMessages,
  initials,
  isChatFullySynced,
  isChatFullySyncedFor,
  keptChats,
  matchedMembers,
  phoneForm,
  searchTerm,
  sortChats,
  syncFrequency,
  syncInfoFor,
  type ChatSyncInfo,
} from '../src/selection/chats/chatRules';

const imessage = fixtures.imessage as ChatSummary[];
const whatsapp = fixtures.whatsapp as ChatSummary[];
const sortNames = fixtures.sortNames as ChatSummary[];
const dana = imessage[0];
const crew = whatsapp[1];
const names = (list: ChatSummary[]) => list.map((c) => c.displayName);
const localMidnight = (y: number, m: number, d: number) => new Date(y, m - 1, d).toISOString();
const info = (over: Partial<ChatSyncInfo> = {}): ChatSyncInfo => ({
  macMode: false,
  entries: [],
  lastId: undefined,
  syncedThrough: undefined,
  complete: false,
  ...over,
});
const noRange = { from: null, to: null };

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2024, 6, 15, 14, 0, 0));
});
afterEach(() => {
  vi.useRealTimers();
});

describe('kept chats and sort', () => {
  it('hides zero-count chats only once the counts are in', () => {
    expect(keptChats(imessage, false)).toHaveLength(4);
    expect(names(keptChats(imessage, true))).toEqual(['Dana', 'Sam', 'Book club']);
  });

  it.each([
    [false, false, 'recent'],
    [true, false, 'count-desc'],
    [true, true, 'recent'],
  ] as const)('counts loaded %s, scrolled %s → %s until the user picks', (loaded, scrolled, sort) => {
    expect(effectiveSort('count-desc', false, loaded, scrolled)).toBe(sort);
    expect(effectiveSort('name', true, loaded, scrolled)).toBe('name');
  });

  it.each([
    ['name', ['Chat 9', 'Chat 11', 'Zoë', '+44 20 7946 0000']],
    ['number-first', ['+44 20 7946 0000', 'Chat 9', 'Chat 11', 'Zoë']],
    ['count-desc', ['+44 20 7946 0000', 'Chat 9', 'Zoë', 'Chat 11']],
    ['count-asc', ['Chat 11', 'Zoë', 'Chat 9', '+44 20 7946 0000']],
    ['unknown', ['+44 20 7946 0000', 'Chat 9', 'Zoë', 'Chat 11']],
  ])('sort %s', (sort, order) => {
    expect(names(sortChats(sortNames, sort as never))).toEqual(order);
  });

  it('recent puts chats without a readable last activity last and keeps ties in listed order', () => {
    const list = [
      { ...dana, chatId: 'a', lastActivity: null },
      { ...dana, chatId: 'b', lastActivity: '2024-01-01T00:00:00Z' },
      { ...dana, chatId: 'c', lastActivity: '2024-02-01T00:00:00Z' },
      { ...dana, chatId: 'd', lastActivity: 'soon' },
      { ...dana, chatId: 'e', lastActivity: '2024-01-01T00:00:00Z' },
    ];
    expect(sortChats(list, 'recent').map((c) => c.chatId)).toEqual(['c', 'b', 'e', 'a', 'd']);
  });

  it('random keeps every chat once', () => {
    expect(
      sortChats(imessage, 'random')
        .map((c) => c.chatId)
        .sort(),
    ).toEqual(imessage.map((c) => c.chatId).sort());
  });

  it('most often synced counts a run entry’s chat ids, or every listed chat when the list is empty', () => {
    const runs = [
      { sources: [{ source: 'imessage', attempted: true, success: true, chatIds: ['chat-sam'] }] },
      { sources: [{ source: 'imessage', attempted: true, success: true, chatIds: [] }] },
      {
        sources: [
          { source: 'imessage', attempted: true, success: true, chatIds: null },
          { source: 'whatsapp', attempted: true, success: true },
        ],
      },
      { sources: [{ source: 'imessage', attempted: true, success: false, chatIds: ['chat-book'] }] },
    ];
    const freq = syncFrequency(runs, 'imessage', imessage);
    expect(freq.get('chat-sam')).toBe(3);
    expect(freq.get('chat-dana')).toBe(2);
    expect(freq.get('chat-book')).toBe(2);
    expect(names(sortChats(imessage, 'sync-frequency', freq))).toEqual(['Sam', 'Dana', 'Book club', 'Quiet chat']);
  });
});

describe('search', () => {
  it.each([
    ['(415) 555', true],
    ['001415', true],
    ['000123', true],
    ['DANA', true],
    ['  dana ', true],
    ['0-5', false],
    ['nobody', false],
  ])('Dana for %s: %s', (text, listed) => {
    expect(chatMatches(dana, searchTerm(text))).toBe(listed);
  });

  it.each([
    ['0044 7700', true],
    ['770-090', true],
    ['7-7', false],
  ])('+447700900123 for %s: %s', (text, listed) => {
    expect(chatMatches({ ...dana, identifier: '+447700900123' }, searchTerm(text))).toBe(listed);
  });

  it('names the members a group was found through, and none when its own name matched', () => {
    expect(chatMatches(crew, searchTerm('priya'))).toBe(true);
    expect(matchedMembers(crew, searchTerm('priya'))).toEqual(['Priya']);
    expect(matchedMembers(crew, searchTerm('climbing'))).toEqual([]);
    expect(matchedMembers(crew, searchTerm('example'))).toEqual(['alice@example.com']);
    expect(matchedMembers(crew, null)).toEqual([]);
  });
});

describe('new messages', () => {
  it.each([
    [812, 800, true],
    [812, 812, false],
    [2000000005, 7, false],
  ])('lastMessageId %i against lastId %i: %s', (id, lastId, isNew) => {
    expect(hasNewMessages({ ...dana, lastMessageId: id }, info({ lastId }))).toBe(isNew);
  });

  it('ids on both sides of the scale fall back to the synced-through rule', () => {
    const chat = { ...dana, lastMessageId: 2000000005, lastActivity: '2024-05-01T10:00:05Z' };
    expect(hasNewMessages(chat, info({ lastId: 7, syncedThrough: new Date('2024-05-01T10:00:00Z') }))).toBe(true);
  });

  it.each([
    ['2024-05-01T10:00:00.400Z', false],
    ['2024-05-01T10:00:01Z', true],
    ['2024-05-01T09:00:00Z', false],
    [null, false],
  ])('synced through 10:00:00Z, last activity %s: %s', (lastActivity, isNew) => {
    expect(hasNewMessages({ ...dana, lastActivity }, info({ syncedThrough: new Date('2024-05-01T10:00:00Z') }))).toBe(isNew);
  });

  it('a checkpoint written as local time with a UTC marker is not new at that very second', () => {
    const lastLocal = new Date(2024, 4, 1, 10, 0, 0).toISOString();
    expect(hasNewMessages({ ...dana, lastActivity: lastLocal }, info({ syncedThrough: new Date('2024-05-01T10:00:00Z') }))).toBe(false);
  });

  it('in Mac mode a complete range decides by its latest end', () => {
    const entries: SyncRangeEntry[] = [
      { chatRef: dana.chatId, status: 'complete', targetFrom: null, targetTo: '2024-03-20T00:00:00Z' },
      { chatRef: dana.chatId, status: 'complete', targetFrom: null, targetTo: '2024-03-31T00:00:00Z' },
    ];
    expect(hasNewMessages(dana, info({ macMode: true, entries, lastId: 1 }))).toBe(false);
    expect(hasNewMessages({ ...dana, lastActivity: '2024-03-31T00:00:00Z' }, info({ macMode: true, entries }))).toBe(true);
  });
});

describe('fully synced', () => {
  const march: SyncRangeEntry[] = [
    {
      chatRef: 'chat-dana',
      status: 'complete',
      targetFrom: localMidnight(2024, 3, 1),
      targetTo: localMidnight(2024, 4, 1),
      messageCount: 120,
      mediaCount: 4,
    },
  ];

  it('missing or retrying media is never fully synced', () => {
    expect(isChatFullySynced({ ...dana, mediaMissing: 1 }, info({ complete: true, entries: march }), noRange)).toBe(false);
    expect(isChatFullySynced({ ...dana, mediaPendingRetry: 2 }, info({ complete: true, entries: march }), noRange)).toBe(false);
  });

  it('without a range or entries the service’s complete flag decides', () => {
    expect(isChatFullySynced(dana, info({ complete: true }), noRange)).toBe(true);
    expect(isChatFullySynced(dana, info({ complete: false }), noRange)).toBe(false);
  });

  it('with entries the coverage of the chat’s own days decides', () => {
    expect(isChatFullySynced(dana, info({ entries: march }), noRange)).toBe(true);
    const later = { ...dana, lastActivity: '2024-04-03T10:00:00Z' };
    expect(isChatFullySynced(later, info({ entries: march, complete: true }), noRange)).toBe(false);
    const range = { from: new Date(2024, 2, 10), to: new Date(2024, 2, 20) };
    expect(isChatFullySynced(later, info({ entries: march }), range)).toBe(true);
    expect(isChatFullySynced(dana, info({ entries: [] }), range)).toBe(false);
  });

  it('new messages spoil it only while the range has no end', () => {
    const chat = { ...dana, lastMessageId: 900 };
    expect(isChatFullySynced(chat, info({ entries: march, lastId: 800 }), noRange)).toBe(false);
    expect(isChatFullySynced(chat, info({ entries: march, lastId: 800 }), { from: null, to: new Date(2024, 3, 1) })).toBe(true);
  });
});

describe('status badge', () => {
  const entries: SyncRangeEntry[] = [
    { chatRef: 'chat-dana', status: 'complete', targetFrom: localMidnight(2024, 3, 1), targetTo: localMidnight(2024, 4, 1) },
  ];

  it('tells a fully covered iMessage chat’s span and counts', () => {
    const i = info({ entries });
    expect(isChatFullySynced(dana, i, noRange)).toBe(true);
    expect(chatStatus(dana, 'imessage', i, true, true)).toEqual({
      state: 'full',
      tooltip:
        'Fully quilled — everything currently in this chat has been added to Vellomar. Quilled Mar 1, 2024 – Mar 31, 2024. 120 msgs · 4 media',
    });
  });

  it('notes photos left in iCloud, singular and plural', () => {
    const one = chatStatus({ ...dana, mediaCount: 0, mediaNotInBackup: 1 }, 'imessage', info(), true, false).tooltip;
    expect(one).toBe(
      "Fully quilled — everything currently in this chat has been added to Vellomar. 120 msgs 1 photo wasn't in this backup (still in iCloud) — open this chat in Messages on your Mac so they download, then sync from the Mac to add them.",
    );
    expect(chatStatus({ ...dana, mediaNotInBackup: 3 }, 'imessage', info(), true, false).tooltip).toContain(
      "3 photos weren't in this backup",
    );
  });

  it('a partial WhatsApp chat says how far it got and what is pending', () => {
    const status = chatStatus(
      { ...crew, mediaMissing: 2, mediaPendingRetry: 1 },
      'whatsapp',
      info({ syncedThrough: new Date(2024, 4, 2, 12) }),
      false,
      true,
    );
    expect(status).toEqual({
      state: 'partial',
      tooltip:
        "Partially quilled — some of this chat is in Vellomar, and there's more you can still add. Quilled through May 2, 2024. up to 5 msgs in this chat. 2 photos weren't on your Mac when this chat was synced. Sync this chat from here to add any this backup has. 1 attachment didn't finish uploading — it'll upload on your next sync.",
    });
    expect(chatStatus({ ...crew, mediaMissing: 1, mediaPendingRetry: 3 }, 'whatsapp', info({ macMode: true }), false, true).tooltip).toBe(
      "Partially quilled — some of this chat is in Vellomar, and there's more you can still add. up to 5 msgs in this chat. 1 photo is still in iCloud — open this chat in Messages so they download, then sync again. 3 attachments didn't finish uploading — they'll upload on your next sync.",
    );
  });

  it('an open start reads “the beginning”; an untouched chat is not quilled', () => {
    const open: SyncRangeEntry[] = [{ chatRef: 'chat-dana', status: 'partial', coveredFrom: null, coveredThrough: '2024-03-10T12:00:00Z' }];
    expect(chatStatus(dana, 'imessage', info({ entries: open }), false, false).tooltip).toContain(
      'Quilled the beginning – Mar 10, 2024. 120 msgs in this chat.',
    );
    expect(chatStatus(dana, 'imessage', info(), false, false)).toEqual({
      state: 'none',
      tooltip: 'Not quilled — nothing from this chat has been added to Vellomar yet.',
    });
  });
});

describe('members', () => {
  it.each([
    ['447911123456@s.whatsapp.net', '447911123456'],
    ['15550100@c.us', '15550100'],
    ['120363000000000042@g.us', '120363000000000042'],
    ['ab12@lid', null],
    ['alice@example.com', 'alice@example.com'],
  ])('phone form of %s is %s', (id, phone) => {
    expect(phoneForm(id)).toBe(phone);
  });

  it.each([
    ['Tom Otieno', 'TO'],
    ['priya', 'P'],
    ['Ana María López', 'AM'],
    ['   ', '?'],
    [null, '?'],
  ])('initials of %s are %s', (name, text) => {
    expect(initials(name)).toBe(text);
  });
});

describe('server state maps', () => {
  it('reads started, complete, synced-through, last ids and ranges per chat', () => {
    const maps = chatSyncMaps(
      {
        imessage: [
          { chatId: 'a', syncComplete: true, syncedThrough: '2024-05-01T10:00:00Z', lastId: 5 },
          { chatId: 'b', syncComplete: false, syncedThrough: 'later', lastId: null },
        ],
        whatsapp: [],
        imessageRanges: [
          { chatRef: 'a', status: 'complete' },
          { chatRef: 'a', status: 'partial' },
        ],
        whatsappRanges: [],
      },
      'imessage',
    );
    expect([...maps.started]).toEqual(['a', 'b']);
    expect([...maps.complete]).toEqual(['a']);
    expect([...maps.syncedThrough.keys()]).toEqual(['a']);
    expect(maps.lastIds.get('a')).toBe(5);
    expect(syncInfoFor('a', maps, false).entries).toHaveLength(2);
    expect(syncInfoFor('z', maps, false)).toEqual(info());
    expect(isChatFullySyncedFor({ ...dana, chatId: 'a' }, maps, noRange, false)).toBe(false);
    expect(
      isChatFullySyncedFor(
        { ...dana, chatId: 'b' },
        chatSyncMaps({ imessage: [{ chatId: 'b', syncComplete: true }] }, 'imessage'),
        noRange,
        false,
      ),
    ).toBe(true);
  });
});
