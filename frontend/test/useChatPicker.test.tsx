import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, renderHook } from '@testing-library/react';
import fixtures from './fixtures/chat-summaries.json';
import type { ChatSummary } from '../src/core/wire/selection';
import type { ChatPickerProps } from '../src/selection/chats/ChatPicker';
import { useChatPicker } from '../src/selection/chats/useChatPicker';
import { CHAT_PAGE_SIZE, EMPTY_CHAT_SYNC_MAPS } from '../src/selection/chats/chatRules';

const imessage = fixtures.imessage as ChatSummary[];

function props(over: Partial<ChatPickerProps> = {}): ChatPickerProps {
  return {
    source: 'imessage',
    chats: imessage,
    selected: new Set(),
    onSelectedChange: () => {},
    sync: EMPTY_CHAT_SYNC_MAPS,
    search: '',
    onSearchChange: () => {},
    rowsShown: CHAT_PAGE_SIZE,
    onShowMore: () => {},
    countsLoaded: true,
    range: { from: null, to: null },
    sort: 'count-desc',
    sortChosen: true,
    scrolledDuringLoad: false,
    onSortChange: () => {},
    ...over,
  };
}

afterEach(cleanup);

const WA_UNREADABLE = "WhatsApp's chat store in this backup could not be read (the file is damaged: make a new backup of the phone).";
const IM_UNREADABLE =
  'The Messages database in this backup could not be read (it has no message table: it may come from an iOS version this program does not read).';

describe('useChatPicker', () => {
  it('selects every matching chat, then clears them, and totals only what is selected', () => {
    const onSelectedChange = vi.fn();
    const { result, rerender } = renderHook((p: ChatPickerProps) => useChatPicker(p), { initialProps: props({ onSelectedChange }) });
    expect(result.current.allOn).toBe(false);
    act(() => result.current.toggleAll());
    const all = onSelectedChange.mock.calls[0][0] as ReadonlySet<string>;
    expect(all.size).toBe(result.current.matching.length);

    rerender(props({ onSelectedChange, selected: all }));
    expect(result.current.allOn).toBe(true);
    expect(result.current.totalMsgs).toBe(result.current.matching.reduce((n, c) => n + c.messageCount, 0));
    act(() => result.current.toggleAll());
    expect((onSelectedChange.mock.calls[1][0] as ReadonlySet<string>).size).toBe(0);
  });

  it('toggles one chat against the latest selection even through a stable callback', () => {
    const onSelectedChange = vi.fn();
    const first = imessage[0].chatId;
    const { result, rerender } = renderHook((p: ChatPickerProps) => useChatPicker(p), { initialProps: props({ onSelectedChange }) });
    const toggle = result.current.toggle;
    rerender(props({ onSelectedChange, selected: new Set([first]) }));
    expect(result.current.toggle).toBe(toggle);
    act(() => toggle(first));
    expect([...(onSelectedChange.mock.calls[0][0] as ReadonlySet<string>)]).toEqual([]);
  });

  it('says why the table is empty', () => {
    const cases: [Partial<ChatPickerProps>, string][] = [
      [{ search: 'zzzz-nobody' }, 'No conversations match “zzzz-nobody”.'],
      [{ chats: [], range: { from: new Date(2024, 0, 1), to: null } }, 'No chats had activity in this date range.'],
      [{ chats: [] }, 'No chats found in this backup.'],
      [{ source: 'whatsapp', chats: [], unreadable: WA_UNREADABLE }, WA_UNREADABLE],
      [{ chats: [], range: { from: new Date(2024, 0, 1), to: null }, unreadable: IM_UNREADABLE }, IM_UNREADABLE],
    ];
    for (const [over, text] of cases) {
      const { result } = renderHook(() => useChatPicker(props(over)));
      expect(result.current.matching).toHaveLength(0);
      expect(result.current.emptyText).toBe(text);
    }
  });

  it('opens the status legend while pinned or hovered', () => {
    const { result } = renderHook(() => useChatPicker(props()));
    expect(result.current.legend.open).toBe(false);
    act(() => result.current.legend.setHovered(true));
    expect(result.current.legend.open).toBe(true);
    act(() => result.current.legend.setHovered(false));
    act(() => result.current.legend.togglePin());
    expect(result.current.legend).toMatchObject({ open: true, pinned: true });
  });
});
