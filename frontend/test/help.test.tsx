import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { quietConsole } from './quietConsole';
import { renderHelp } from './screenHarness';
import USER_AGENTS from './userAgents.json';
import { HELP_ARTICLES, MESSAGES_SHOTS, PHOTOS_SHOTS } from '../src/screens/help/articles';
import { logExportName } from '../src/screens/help/exportLogs';

let bridge: MockBridge;

async function showHelp(hash = '') {
  renderHelp(hash);
  await act(() => vi.advanceTimersByTimeAsync(0));
}

const sectionTitles = () =>
  screen
    .queryAllByRole('heading', { level: 2 })
    .map((h) => h.textContent)
    .filter((t) => !t?.startsWith('How to use'));
const openItems = () =>
  [...document.querySelectorAll('.help-item-trigger')].filter((b) => b.getAttribute('aria-expanded') === 'true').map((b) => b.textContent);
const search = (text: string) => fireEvent.change(screen.getByRole('searchbox', { name: 'Search help' }), { target: { value: text } });
const toastTexts = () => [...document.querySelectorAll('.qm-toast')].map((t) => t.textContent ?? '');

beforeEach(() => {
  vi.useFakeTimers();
  quietConsole();
  bridge = installMockBridge({ log_from_frontend: { value: null } });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('help', () => {
  it('lists the nine articles as tiles in their order with their footers', async () => {
    await showHelp();
    const tiles = screen.getAllByTestId('help-tile');
    expect(tiles.map((t) => t.querySelector('.qm-serif')?.textContent)).toEqual(HELP_ARTICLES.map((a) => a.title));
    expect(tiles[7].textContent).toContain('7 fixes →');
    expect(tiles[8].textContent).toContain('12 questions →');
    for (const tile of tiles.slice(0, 7)) expect(tile.textContent).toMatch(/Open →$/);
    expect(screen.queryByLabelText('Go back')).toBeNull();
  });

  it('opens one article from its address, and the back button returns to the index', async () => {
    await showHelp('#icloud-photos');
    expect(sectionTitles()).toEqual(['Photos stored in iCloud']);
    const header = document.querySelector('#icloud-photos .help-section-header')!;
    expect(header.getAttribute('aria-expanded')).toBe('true');
    expect(header.getAttribute('aria-controls')).toBe('icloud-photos-body');
    fireEvent.click(screen.getByLabelText('Go back'));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getAllByTestId('help-tile')).toHaveLength(9);
  });

  it('folds a section and opens its items on click', async () => {
    await showHelp('#faq');
    expect(openItems()).toEqual([]);
    expect(document.querySelectorAll('#faq .help-item')).toHaveLength(12);
    fireEvent.click(screen.getByText('Why do I need to reconnect my iPhone?'));
    expect(openItems()).toEqual(['Why do I need to reconnect my iPhone?']);
    fireEvent.click(document.querySelector('#faq .help-section-header')!);
    expect(document.getElementById('faq-body')!.className).toBe('help-collapse');
    expect(document.getElementById('faq-body')!.hasAttribute('inert')).toBe(true);
  });

  it('a link to the article already shown clears the search and scrolls to the top again', async () => {
    await showHelp('#icloud-photos');
    search("why didn't all");
    expect(sectionTitles()).toEqual(['Common questions']);
    expect(openItems()).toEqual(["Why didn't all my photos sync?"]);
    const scroller = screen.getByTestId('help-scroll');
    scroller.scrollTop = 400;
    fireEvent.click(screen.getByRole('link', { name: 'Photos stored in iCloud' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(sectionTitles()).toEqual(['Photos stored in iCloud']);
    expect(scroller.scrollTop).toBe(0);
    expect((screen.getByRole('searchbox') as HTMLInputElement).value).toBe('');
  });

  it.each([
    ['keep originals', ['Photos stored in iCloud'], []],
    ['password is wrong', ['Troubleshooting'], ['Backup password is wrong']],
    ['more than one computer', ['Common questions'], ['Can I use Quillmere on more than one computer?']],
    ['battery', ['Common questions'], []],
    ['trust', ['First-time setup', 'Troubleshooting'], []],
    ['  Session Expired ', ['Troubleshooting'], ['Signed out mid-sync, or "Session expired"']],
    ['videos', ['Common questions'], []],
  ])('search "%s"', async (text, titles, opened) => {
    await showHelp();
    search(text);
    expect(sectionTitles()).toEqual(titles);
    expect(openItems()).toEqual(opened);
  });

  it('a search that matches nothing says so above the export card, and the clear button empties it', async () => {
    await showHelp();
    search('zzz');
    expect(sectionTitles()).toEqual([]);
    expect(screen.getByTestId('help-no-match').textContent).toBe(
      'No help topics match "zzz". Try a different word, or use the Export logs button below to send us your session.',
    );
    expect(screen.getByText('Still stuck?')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Clear search'));
    expect(screen.getAllByTestId('help-tile')).toHaveLength(9);
  });

  it('an item opened by the search stays open on a click while the search holds', async () => {
    await showHelp();
    search('password is wrong');
    fireEvent.click(screen.getByText('Backup password is wrong'));
    expect(openItems()).toEqual(['Backup password is wrong']);
  });
});

describe('help log export', () => {
  beforeEach(() => vi.setSystemTime(new Date('2025-11-09T07:04:03Z')));

  it('names the file in UTC', () => {
    expect(logExportName(new Date('2024-03-05T14:30:05Z'))).toBe('Quillmere-Logs-20240305T143005Z.zip');
  });

  it('asks where to save, exports there and offers to show the file', async () => {
    bridge.reply('plugin:dialog|save', { value: '/home/u/logs.zip' });
    bridge.reply('export_logs', { value: '/home/u/logs.zip' });
    bridge.reply('plugin:opener|reveal_item_in_dir', { value: null });
    await showHelp();
    fireEvent.click(screen.getByRole('button', { name: 'Export logs' }));
    expect(screen.getByRole('button', { name: 'Preparing…' }).hasAttribute('disabled')).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(bridge.callsOf('plugin:dialog|save')[0].args).toMatchObject({
      defaultPath: 'Quillmere-Logs-20251109T070403Z.zip',
      filters: [{ name: 'Zip', extensions: ['zip'] }],
    });
    expect(bridge.callsOf('export_logs')[0].args).toEqual({ destinationPath: '/home/u/logs.zip' });
    expect(toastTexts()).toEqual(['Exported logs to /home/u/logs.zip' + 'Show in folder']);
    fireEvent.click(screen.getByText('Show in folder'));
    expect(bridge.callsOf('plugin:opener|reveal_item_in_dir')[0].args).toEqual({ path: '/home/u/logs.zip' });
    expect(screen.getByRole('button', { name: 'Export logs' }).hasAttribute('disabled')).toBe(false);
  });

  it('a cancelled dialog shows nothing and re-enables the button', async () => {
    bridge.reply('plugin:dialog|save', { value: null });
    await showHelp();
    fireEvent.click(screen.getByRole('button', { name: 'Export logs' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(bridge.callsOf('export_logs')).toHaveLength(0);
    expect(toastTexts()).toEqual([]);
    expect(screen.getByRole('button', { name: 'Export logs' }).hasAttribute('disabled')).toBe(false);
  });

  it("shows the core's refusal as an error toast", async () => {
    bridge.reply('plugin:dialog|save', { value: '/home/u/logs.txt' });
    bridge.reply('export_logs', {
      appError: { kind: 'InvalidArgs', message: 'export_logs: destination_path must end in .zip' },
    });
    await showHelp();
    fireEvent.click(screen.getByRole('button', { name: 'Export logs' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(toastTexts()).toEqual(['export_logs: destination_path must end in .zip']);
    expect(document.querySelector('.qm-toast')!.getAttribute('data-tone')).toBe('error');
  });

  it('outside the desktop window the refusal reads as the fixed sentence', async () => {
    bridge.uninstall();
    await showHelp();
    fireEvent.click(screen.getByRole('button', { name: 'Export logs' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(toastTexts()).toEqual(['Could not export logs — check disk space and permissions.']);
  });
});

describe('articles', () => {
  it('the Photos walkthrough has five pictures, the last spanning the row; the Messages one four', async () => {
    await showHelp('#icloud-photos');
    const photos = within(document.getElementById('icloud-photos')!).getAllByRole('img');
    expect(photos.map((i) => i.getAttribute('alt'))).toEqual(PHOTOS_SHOTS.map((s) => s.alt));
    expect(photos.map((i) => i.closest('figure')!.hasAttribute('data-spans-row'))).toEqual([false, false, false, false, true]);
    expect(photos[4].getAttribute('loading')).toBe('lazy');
    cleanup();
    await showHelp('#icloud-messages');
    const messages = within(document.getElementById('icloud-messages')!).getAllByRole('img');
    expect(messages.map((i) => i.getAttribute('alt'))).toEqual(MESSAGES_SHOTS.map((s) => s.alt));
    expect(messages.some((i) => i.closest('figure')!.hasAttribute('data-spans-row'))).toBe(false);
  });

  it('every picture carries its alternative text', () => {
    expect([...MESSAGES_SHOTS, ...PHOTOS_SHOTS].map((s) => s.alt.slice(0, 7))).toEqual([
      'Step 1 ',
      'Step 2 ',
      'Step 3 ',
      'Step 4 ',
      'Step 1 ',
      'Step 2 ',
      'Step 3 ',
      'Step 4 ',
      'Step 5 ',
    ]);
    expect(PHOTOS_SHOTS[2].alt).toBe('Step 3 — Under "Apps Using iCloud", tap Photos.');
  });

  it('describes the screens as they are built', async () => {
    // The setup and fix texts below are the Windows ones.
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(USER_AGENTS.windows);
    await showHelp('#sync-from-mac');
    expect(screen.getByText("It's on the Looking for devices screen, and at the top right of other screens.")).toBeTruthy();
    cleanup();
    await showHelp('#selective-chats');
    expect(
      screen.getByText(
        (_, el) =>
          el?.tagName === 'DIV' &&
          el.textContent ===
            "Select a single chat and pick a Custom range: Quillmere syncs only the days of that range the chat doesn't have yet, and the calendar greys the days already quilled. With several chats selected, they all follow the Date range card.",
      ),
    ).toBeTruthy();
    cleanup();
    await showHelp('#getting-started');
    const setup = document.getElementById('getting-started')!.textContent!;
    expect(setup).toContain('the gold Install Apple Devices button installs it from the Microsoft Store');
    expect(setup).toContain('Open Microsoft Store');
    expect(setup).toContain('checks again every few seconds on its own');
    cleanup();
    await showHelp('#troubleshooting');
    const fixes = document.getElementById('troubleshooting')!.textContent!;
    expect(fixes).toContain('Click the gold Install Apple Devices button on the setup screen');
    expect(fixes).not.toContain('re-check');
    expect(fixes).not.toContain('I’ve installed it');
  });

  it.each(Object.entries(USER_AGENTS))('lists every article under the %s user agent', async (_, ua) => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(ua);
    await showHelp();
    expect(screen.getAllByTestId('help-tile')).toHaveLength(9);
    search('mac');
    expect(sectionTitles()).toContain('Sync only iMessages from Mac');
  });

  it('How backups work says a sync from an existing backup makes no new one', async () => {
    await showHelp('#how-backups-work');
    const text = document.getElementById('how-backups-work')?.textContent ?? '';
    expect(text).toContain('A sync from a backup you already have reads that backup as it is and makes no new one.');
    expect(text).not.toContain('Every sync creates a new local backup');
  });

  it('has seven fixes and twelve questions, and article ids as their addresses', () => {
    const counts = HELP_ARTICLES.map((a) => (a.kind === 'prose' ? 0 : a.items.length));
    expect(counts).toEqual([0, 0, 0, 0, 0, 0, 0, 7, 12]);
    expect(HELP_ARTICLES.map((a) => a.id)).toEqual([
      'getting-started',
      'icloud-messages',
      'sync-from-mac',
      'icloud-photos',
      'how-backups-work',
      'selective-chats',
      'reading-stats',
      'troubleshooting',
      'faq',
    ]);
  });
});
