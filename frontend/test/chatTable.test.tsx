import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import fixtures from './fixtures/chat-summaries.json';
import { installMockBridge, type MockBridge } from './mockBridge';
import { quietConsole } from './quietConsole';
import type { ChatSummary } from '../src/core/wire/selection';
import { ChatPicker, type ChatPickerProps } from '../src/selection/chats/ChatPicker';
import { CHAT_PAGE_SIZE, chatSyncMaps, EMPTY_CHAT_SYNC_MAPS, type ChatSortKey } from '../src/selection/chats/chatRules';

const imessage = fixtures.imessage as ChatSummary[];
const whatsapp = fixtures.whatsapp as ChatSummary[];
let bridge: MockBridge;
let userChanges = 0;

type HarnessProps = Partial<Omit<ChatPickerProps, 'selected' | 'search' | 'rowsShown' | 'sort' | 'sortChosen'>>;

function Harness(p: HarnessProps) {
  const [selected, setSelected] = useState<ReadonlySet<string>>(() => new Set());
  const [search, setSearch] = useState('');
  const [rows, setRows] = useState(CHAT_PAGE_SIZE);
  const [sort, setSort] = useState<ChatSortKey>('count-desc');
  const [chosen, setChosen] = useState(false);
  return (
    <>
      <ChatPicker
        source="imessage"
        chats={imessage}
        sync={EMPTY_CHAT_SYNC_MAPS}
        countsLoaded
        range={{ from: null, to: null }}
        scrolledDuringLoad={false}
        onShowMore={() => setRows((n) => n + CHAT_PAGE_SIZE)}
        {...p}
        selected={selected}
        onSelectedChange={(next) => {
          userChanges++;
          setSelected(next);
        }}
        search={search}
        onSearchChange={setSearch}
        rowsShown={rows}
        sort={sort}
        sortChosen={chosen}
        onSortChange={(s) => {
          setSort(s);
          setChosen(true);
        }}
      />
      <output data-testid="selected">{selected.size}</output>
    </>
  );
}

const rowNames = () =>
  screen
    .queryAllByRole('row')
    .slice(1)
    .map((r) => r.querySelector('span[role="cell"]:nth-child(2) > span')?.textContent);
const shownRows = () => document.querySelectorAll('[data-chat-id]').length;
const row = (chatId: string) => document.querySelector(`[data-chat-id="${chatId}"]`) as HTMLElement;

class ControlledObserver {
  static all: ControlledObserver[] = [];
  constructor(public callback: IntersectionObserverCallback) {
    ControlledObserver.all.push(this);
  }
  observe() {}
  unobserve() {}
  disconnect() {
    ControlledObserver.all = ControlledObserver.all.filter((o) => o !== this);
  }
  fire() {
    this.callback([{ isIntersecting: true } as IntersectionObserverEntry], this as unknown as IntersectionObserver);
  }
}

function setWidth(width: number) {
  Object.defineProperty(window, 'innerWidth', { value: width, configurable: true, writable: true });
  window.dispatchEvent(new Event('resize'));
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2024, 6, 15, 14, 0, 0));
  quietConsole();
  userChanges = 0;
  setWidth(1400);
  bridge = installMockBridge({ log_from_frontend: { value: null } });
  vi.stubGlobal('IntersectionObserver', ControlledObserver);
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  ControlledObserver.all = [];
  vi.unstubAllGlobals();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('chat table', { timeout: 20_000 }, () => {
  it('lists by last activity with skeletons until the counts arrive, then by count without the empty chats', () => {
    const { rerender } = render(<Harness countsLoaded={false} />);
    expect(rowNames()).toEqual(['Quiet chat', 'Sam', 'Book club', 'Dana']);
    expect(screen.getByText('· counting…')).toBeTruthy();
    expect(document.querySelectorAll('.qm-skeleton').length).toBeGreaterThan(0);
    rerender(<Harness countsLoaded />);
    expect(rowNames()).toEqual(['Book club', 'Dana', 'Sam']);
    rerender(<Harness countsLoaded scrolledDuringLoad />);
    expect(rowNames()).toEqual(['Sam', 'Book club', 'Dana']);
  });

  it('the sort menu lists the seven orders and picking one applies it', () => {
    render(<Harness />);
    fireEvent.click(screen.getByRole('button', { name: /^Sort chats:/ }));
    const options = within(screen.getByRole('listbox', { name: 'Sort chats' })).getAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual([
      'Most recent first',
      'Most often synced',
      'Most messages first',
      'Fewest messages first',
      'Name A–Z',
      'Numbers first, then names',
      'Random',
    ]);
    expect(options[2].getAttribute('aria-selected')).toBe('true');
    fireEvent.click(options[4]);
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(rowNames()).toEqual(['Book club', 'Dana', 'Sam']);
    expect(screen.getByRole('button', { name: /^Sort chats:/ }).textContent).toBe('Name A–Z');
    fireEvent.click(screen.getByRole('button', { name: /^Sort chats:/ }));
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('random order holds still while chats are ticked', () => {
    const many = Array.from({ length: 30 }, (_, i) => ({ ...imessage[0], chatId: `r${i}`, displayName: `Chat ${i}` }));
    render(<Harness chats={many} />);
    fireEvent.click(screen.getByRole('button', { name: /^Sort chats:/ }));
    fireEvent.click(screen.getByText('Random'));
    const order = rowNames();
    fireEvent.click(screen.getByLabelText('Select Chat 3'));
    fireEvent.click(screen.getByLabelText('Select Chat 7'));
    expect(rowNames()).toEqual(order);
  });

  it('searches by number, names the matched member, and says when nothing matches', () => {
    const { rerender } = render(<Harness />);
    fireEvent.change(screen.getByLabelText('Search chats'), { target: { value: '(415) 555' } });
    // Book club is found through Dana and Ravi, whose numbers match too.
    expect(rowNames()).toEqual(['Book club', 'Dana']);
    fireEvent.change(screen.getByLabelText('Search chats'), { target: { value: 'zzz' } });
    expect(screen.getByText('No conversations match “zzz”.')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Clear search'));
    expect(rowNames()).toHaveLength(3);

    rerender(<Harness source="whatsapp" chats={whatsapp} />);
    expect(screen.getByPlaceholderText('Search WhatsApp chats by name or number…')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Search chats'), { target: { value: 'priya' } });
    const with_ = within(row('120363000000000042@g.us')).getByText('· with Priya');
    expect(with_.getAttribute('title')).toBe('Matched member: Priya');
    fireEvent.change(screen.getByLabelText('Search chats'), { target: { value: 'climbing' } });
    expect(within(row('120363000000000042@g.us')).queryByText(/· with/)).toBeNull();
  });

  it('cuts a search longer than 50 characters', () => {
    render(<Harness />);
    fireEvent.change(screen.getByLabelText('Search chats'), { target: { value: 'x'.repeat(70) } });
    expect((screen.getByLabelText('Search chats') as HTMLInputElement).value).toHaveLength(50);
  });

  it('shows 200 rows at a time, more 350 ms after the sentinel shows, and the header box takes all matching chats', () => {
    const many = Array.from({ length: 450 }, (_, i) => ({
      ...imessage[0],
      chatId: `c${i}`,
      displayName: `Chat ${i}`,
      messageCount: 1000 - i,
    }));
    render(<Harness chats={many} />);
    expect(shownRows()).toBe(200);
    expect(screen.getByText('LOADING MORE CHATS · 200 OF 450')).toBeTruthy();
    act(() => ControlledObserver.all.at(-1)!.fire());
    act(() => vi.advanceTimersByTime(349));
    expect(shownRows()).toBe(200);
    act(() => vi.advanceTimersByTime(1));
    expect(shownRows()).toBe(400);
    expect(screen.getByText('LOADING MORE CHATS · 400 OF 450')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Select all chats'));
    expect(screen.getByTestId('selected').textContent).toBe('450');
    expect(screen.getByText('450 of 450 selected')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Deselect all chats'));
    expect(screen.getByTestId('selected').textContent).toBe('0');
    expect(userChanges).toBe(2);
    // 450 rendered rows take seconds in jsdom, many more on a loaded machine.
  }, 120_000);

  it.each([
    [1400, true, '1.1'],
    [1100, true, '1'],
    [1000, false, '1'],
  ])('at %i px the upload history column is %s, zoom %s', (width, history, zoom) => {
    setWidth(width);
    render(<Harness />);
    expect(screen.queryByRole('columnheader', { name: 'Upload History' }) !== null).toBe(history);
    expect(screen.getByRole('table').getAttribute('data-zoom')).toBe(zoom);
  });

  it('sums the selected chats and says what range it shows', () => {
    render(<Harness range={{ from: null, to: new Date(2024, 5, 10) }} />);
    fireEvent.click(screen.getByLabelText('Select Dana'));
    fireEvent.click(screen.getByLabelText('Select Sam'));
    expect(screen.getByText('2 of 3 selected')).toBeTruthy();
    expect(screen.getByText('· 165 msgs · 6 media')).toBeTruthy();
    expect(screen.getByText('Showing conversations active from the beginning – Jun 9, 2024. Pick the ones you want.')).toBeTruthy();
    expect(screen.getByLabelText('Deselect Dana')).toBeTruthy();
  });

  it('empty lists say why', () => {
    const { rerender } = render(<Harness chats={[]} />);
    expect(screen.getByText('No chats found in this backup.')).toBeTruthy();
    expect(screen.queryByLabelText('Search chats')).toBeNull();
    rerender(<Harness chats={[]} range={{ from: new Date(2024, 0, 1), to: null }} />);
    expect(screen.getByText('No chats had activity in this date range.')).toBeTruthy();
  });

  it('cells carry their dates, counts, pills and badges', () => {
    const sync = chatSyncMaps(
      { imessage: [{ chatId: 'chat-sam', syncComplete: false, syncedThrough: '2024-05-01T10:00:00Z', lastId: null }], imessageRanges: [] },
      'imessage',
    );
    render(<Harness sync={sync} />);
    const sam = row('chat-sam');
    expect(within(sam).getByText('New')).toBeTruthy();
    fireEvent.click(within(sam).getByLabelText("New messages since your last sync — what's happening"));
    expect(within(sam).getByRole('tooltip').textContent).toBe(
      'New messagesThis chat has new messages since your last sync. Sync again to add them.',
    );
    expect(within(sam).getByText('Partially quilled').closest('[title]')!.getAttribute('title')).toContain('Quilled through May 1, 2024.');
    expect(within(sam).getByRole('button', { name: 'View upload history for Sam' }).textContent).toBe('View');
    expect(within(row('chat-dana')).getByText('No uploads')).toBeTruthy();
    expect(within(row('chat-dana')).getByTitle('First message Mar 2, 2024')).toBeTruthy();
    expect(within(row('chat-dana')).getByTitle('Last message Mar 30, 2024')).toBeTruthy();

    const book = row('chat-book');
    fireEvent.mouseEnter(within(book).getByLabelText("3 photos in iCloud — what's happening").parentElement!);
    expect(within(book).getByRole('tooltip').textContent).toContain('3 photos are in iCloud');
    expect(within(book).getByRole('tooltip').textContent).toContain("They weren't in this backup, so they were skipped.");
  });

  it('in Mac mode the iCloud pill counts the media missing from this Mac', () => {
    const chats = [{ ...imessage[0], mediaMissing: 1, mediaNotInBackup: 5 }];
    render(<Harness chats={chats} macMode />);
    const pill = screen.getByLabelText("1 photo in iCloud — what's happening");
    fireEvent.click(pill);
    fireEvent.click(screen.getByRole('tooltip'));
    expect(screen.getByRole('tooltip').textContent).toBe(
      "1 photo is in iCloudIt isn't downloaded to this Mac, so it was skipped. Open this chat in Messages on your Mac to download it, then sync again.",
    );
    fireEvent.click(pill);
    expect(screen.queryByRole('tooltip')).toBeNull();
  });

  it('a WhatsApp count reads "up to"', () => {
    render(<Harness source="whatsapp" chats={whatsapp} />);
    expect(within(row('120363000000000042@g.us')).getByTitle('up to 5 messages')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Select Climbing crew'));
    expect(screen.getByText('· up to 5 msgs · 2 media')).toBeTruthy();
  });

  it('the status legend opens from its button and closes on Escape', () => {
    render(<Harness />);
    fireEvent.click(screen.getByLabelText('What the status badges mean'));
    const legend = screen.getByRole('dialog', { name: 'Status badge meanings' });
    expect(within(legend).getByText('Everything currently in this chat has been added to Vellomar.')).toBeTruthy();
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'Status badge meanings' })).toBeNull();
  });

  it('the members dialog lists names, phone forms and unnamed members', () => {
    render(<Harness source="whatsapp" chats={whatsapp} />);
    fireEvent.click(screen.getByRole('button', { name: 'Group chat, 5 members' }));
    const dialog = screen.getByRole('dialog', { name: 'Members of Climbing crew' });
    const rows = [...dialog.querySelectorAll('.qm-member-row')].map((r) => r.textContent);
    expect(rows).toEqual(['PPriya14155550199', 'TOTom Otieno447911123456', '15550100', 'AAma', 'alice@example.com']);
    fireEvent.click(dialog.parentElement!);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a group without members says so', () => {
    const group = { ...whatsapp[1], members: [] };
    render(<Harness source="whatsapp" chats={[group]} />);
    const badge = screen.getByRole('button', { name: 'Group chat' });
    expect(badge.title).toBe('No members recorded in this backup');
    fireEvent.click(badge);
    expect(screen.getByText("This backup doesn't record the participant list for this group.")).toBeTruthy();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('the rows are one Tab stop: the arrows move between rows and along a row', () => {
    const sync = chatSyncMaps(
      {
        imessage: [{ chatId: 'chat-dana', syncComplete: true, syncedThrough: null, lastId: 812 }],
        imessageRanges: [{ chatRef: 'chat-dana', status: 'complete' }],
      },
      'imessage',
    );
    render(<Harness sync={sync} />);
    const rows = [...document.querySelectorAll<HTMLElement>('[data-chat-id]')];
    const stops = () => rows.flatMap((r) => [...r.querySelectorAll<HTMLElement>('button')]).filter((b) => b.tabIndex >= 0);
    expect(rows.length).toBeGreaterThan(2);
    expect(stops()).toEqual([within(rows[0]).getAllByRole('checkbox')[0]]);

    const dana = rows.findIndex((r) => r.dataset.chatId === 'chat-dana');
    const box = (i: number) => within(rows[i]).getByRole('checkbox');
    box(0).focus();
    for (let i = 1; i <= dana; i++) fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(box(dana));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowRight' });
    expect(document.activeElement).toBe(within(rows[dana]).getByRole('button', { name: '1 upload · View upload history for Dana' }));
    expect(stops()).toEqual([document.activeElement]);
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowLeft' });
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    expect(document.activeElement).toBe(box(dana - 1));
    fireEvent.keyDown(document.activeElement!, { key: 'Home', ctrlKey: true });
    expect(document.activeElement).toBe(box(0));
  });

  it('the upload history dialog closes only by its button or Escape', () => {
    const sync = chatSyncMaps(
      {
        imessage: [{ chatId: 'chat-dana', syncComplete: true, syncedThrough: null, lastId: 812 }],
        imessageRanges: [{ chatRef: 'chat-dana', status: 'complete' }],
      },
      'imessage',
    );
    render(<Harness sync={sync} />);
    const open = within(row('chat-dana')).getByRole('button', { name: '1 upload · View upload history for Dana' });
    expect(open.textContent).toBe('1 upload ·View');
    fireEvent.click(open);
    const dialog = screen.getByRole('dialog', { name: 'Upload history for Dana' });
    expect(within(dialog).getByText('Upload history · Dana')).toBeTruthy();
    fireEvent.click(dialog.parentElement!);
    expect(screen.getByRole('dialog', { name: 'Upload history for Dana' })).toBeTruthy();
    fireEvent.click(within(dialog).getByLabelText('Close'));
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(open);
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
