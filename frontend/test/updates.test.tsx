import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, renderHook, screen, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { installMockBridge, type MockBridge, type MockHandler } from './mockBridge';
import { quietConsole } from './quietConsole';
import UPDATES from './fixtures/updates.json';
import { Sidebar } from '../src/app/layout/Sidebar';
import { UserStore } from '../src/state/user/UserStore';
import { ThemeStore } from '../src/theme/ThemeStore';
import { ToastProvider } from '../src/ui/ToastService';
import { BackupProvider } from '../src/state/backup/BackupContext';
import { AppleSetupProvider } from '../src/state/apple/AppleSetupContext';
import { SyncStoresProvider } from '../src/state/sync/SyncStores';
import { downloadChannel, updater, type DownloadEvent } from '../src/core/bridge';
import {
  NO_SERVER_TEXT,
  PROBE_FAILED_LOG,
  RESTARTING_TEXT,
  STALLED_TEXT,
  UPDATE_CHECK_INTERVAL_MS,
  UPDATE_DOWNLOAD_TIMEOUT_MS,
  failureText,
} from '../src/updates/useUpdateFlow';
import { useUpdateChecks } from '../src/updates/useUpdateChecks';

const { outcomes: OUTCOMES, checks: CHECKS, downloads: DOWNLOADS } = UPDATES;

let bridge: MockBridge | undefined;

// Answers the updater's checks in order; the last answer repeats.
function checks(...answers: MockHandler[]): MockHandler {
  let n = 0;
  return () => {
    const answer = answers[Math.min(n, answers.length - 1)];
    n += 1;
    return typeof answer === 'function' ? answer({}) : answer;
  };
}

function inWindow(handlers: Record<string, MockHandler> = {}): MockBridge {
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    get_backup_dir: { value: '/home/ada/Quillmere' },
    list_existing_backups: { value: [] },
    'plugin:app|version': { value: '1.1.7' },
    take_update_outcome: { value: null },
    'plugin:updater|check': { value: CHECKS.available },
    'plugin:resources|close': { value: null },
    set_update_pending: { value: null },
    'plugin:updater|install': { value: null },
    'plugin:process|restart': { value: null },
    ...handlers,
  });
  return bridge;
}

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

async function renderSidebar() {
  localStorage.setItem('qm_user_cache', JSON.stringify({ id: 'u1', name: 'Ada Byron', email: 'ada@example.com' }));
  const view = render(
    <ThemeStore>
      <UserStore>
        <BackupProvider>
          <SyncStoresProvider>
            <ToastProvider>
              <AppleSetupProvider>
                <MemoryRouter initialEntries={['/stats']}>
                  <Sidebar />
                </MemoryRouter>
              </AppleSetupProvider>
            </ToastProvider>
          </SyncStoresProvider>
        </BackupProvider>
      </UserStore>
    </ThemeStore>,
  );
  await flush();
  return view;
}

const logged = (message: string) => bridge!.callsOf('log_from_frontend').filter((c) => c.args.message === message);
const toasts = () => [...document.querySelectorAll('.qm-toast')].map((t) => ({ tone: t.getAttribute('data-tone'), text: t.textContent }));
const dialog = () => screen.getByRole('dialog');
const emit = (events: unknown[], rid = CHECKS.available.rid) => act(() => events.forEach((e) => bridge!.emit(downloadChannel(rid), e)));

async function checkForUpdates() {
  fireEvent.click(screen.getByRole('button', { name: 'Account menu' }));
  fireEvent.click(screen.getByRole('menuitem', { name: /Check for updates|Checking…/ }));
  await flush();
}

async function updateNow() {
  fireEvent.click(screen.getByTestId('update-card'));
  fireEvent.click(within(dialog()).getByRole('button', { name: 'Update now' }));
  await flush();
}

beforeEach(() => {
  quietConsole();
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  bridge?.uninstall();
  bridge = undefined;
  localStorage.clear();
  sessionStorage.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('updater wrapper', () => {
  it('checks, downloads on its handle channel with the time-out, installs and closes by rid', async () => {
    const b = inWindow({ 'plugin:updater|download': { delayMs: 10, then: { value: null } } });
    const handle = await updater.check();
    expect(handle).toMatchObject({ rid: 11, version: '1.2.0', currentVersion: '1.1.7', date: '2025-02-01T10:00:00Z' });
    const seen: DownloadEvent[] = [];
    const done = handle!.download((e) => seen.push(e), { timeout: 1234 });
    await vi.advanceTimersByTimeAsync(0);
    b.emit('qm://updater/download/11', DOWNLOADS.half[0]);
    b.emit('qm://updater/download/12', DOWNLOADS.half[1]);
    await vi.advanceTimersByTimeAsync(10);
    await done;
    b.emit('qm://updater/download/11', DOWNLOADS.half[1]);
    expect(seen).toEqual([DOWNLOADS.half[0]]);
    await handle!.install();
    await handle!.close();
    expect(b.calls.filter((c) => c.cmd !== 'log_from_frontend')).toEqual([
      { cmd: 'plugin:updater|check', args: {} },
      { cmd: 'plugin:event|listen', args: { event: 'qm://updater/download/11' } },
      { cmd: 'plugin:updater|download', args: { rid: 11, timeout: 1234 } },
      { cmd: 'plugin:event|unlisten', args: { event: 'qm://updater/download/11' } },
      { cmd: 'plugin:updater|install', args: { rid: 11 } },
      { cmd: 'plugin:resources|close', args: { rid: 11 } },
    ]);
  });

  it('a check finding nothing answers null; a release without date or notes reads null for both', async () => {
    inWindow({ 'plugin:updater|check': checks({ value: CHECKS.none }, { value: CHECKS.undated }) });
    expect(await updater.check()).toBeNull();
    expect(await updater.check()).toMatchObject({ version: '1.2.1', date: null, body: null });
  });

  it.each([
    ['The update package failed its signature check.', 'The update package failed its signature check.'],
    [{ kind: 'Network', code: 'net.timeout', message: 'timed out' }, 'timed out'],
    [new Error('boom'), 'boom'],
    ['', 'Update download failed.'],
    [{ odd: true }, 'Update download failed.'],
  ])('failure text of %j is %j', (error, text) => {
    expect(failureText(error, 'Update download failed.')).toBe(text);
  });
});

describe('version and outcome', () => {
  it('shows v0.1.0 until the shell answers, then its version', async () => {
    inWindow({ 'plugin:app|version': { delayMs: 500, then: { value: '1.1.7' } } });
    await renderSidebar();
    expect(screen.getByTestId('app-version').textContent).toBe('v0.1.0');
    await advance(500);
    expect(screen.getByTestId('app-version').textContent).toBe('v1.1.7');
  });

  it('a failing version query keeps the fallback and is only logged', async () => {
    inWindow({ 'plugin:app|version': { text: 'Command plugin:app|version not found' } });
    await renderSidebar();
    expect(screen.getByTestId('app-version').textContent).toBe('v0.1.0');
    expect(logged('getVersion failed')).toHaveLength(1);
  });

  it.each([
    [OUTCOMES.installed, 'success', 'Updated to v1.2.0.', 5000],
    [OUTCOMES.failed, 'error', "The update to v2.0.1 didn't install. Try again from Check for updates.", 8000],
  ])('outcome %j → a %s toast %j for %d ms', async (outcome, tone, text, ms) => {
    inWindow({ take_update_outcome: { value: outcome } });
    await renderSidebar();
    expect(toasts()).toEqual([{ tone, text }]);
    await advance(ms - 1);
    expect(toasts()).toHaveLength(1);
    await advance(1);
    expect(toasts()).toEqual([]);
  });

  it('no outcome shows nothing; a failing outcome query is only logged', async () => {
    inWindow({ take_update_outcome: { value: null } });
    await renderSidebar();
    expect(toasts()).toEqual([]);
    cleanup();
    bridge!.reply('take_update_outcome', { appError: { kind: 'Internal', message: 'marker unreadable' } });
    await renderSidebar();
    expect(toasts()).toEqual([]);
    expect(logged('take_update_outcome failed')).toHaveLength(1);
  });

  it('outside the desktop window nothing is invoked and the version stays the fallback', async () => {
    await renderSidebar();
    expect(screen.getByTestId('app-version').textContent).toBe('v0.1.0');
    await checkForUpdates();
    expect(within(dialog()).getByTestId('update-caption').textContent).toBe('YOU’RE UP TO DATE');
  });
});

describe('background check', () => {
  it('runs at mount and every six hours; its failure is only logged; a later empty answer removes the card', async () => {
    const b = inWindow({
      'plugin:updater|check': checks({ text: 'offline' }, { value: CHECKS.available }, { value: CHECKS.none }),
    });
    await renderSidebar();
    expect(b.callsOf('plugin:updater|check')).toHaveLength(1);
    const probe = logged(PROBE_FAILED_LOG);
    expect(probe).toHaveLength(1);
    expect(probe[0].args).toMatchObject({ level: 'info', target: 'frontend::ui', fields: { component: 'Sidebar' } });
    expect(screen.queryByTestId('update-card')).toBeNull();
    expect(toasts()).toEqual([]);

    await advance(UPDATE_CHECK_INTERVAL_MS - 1);
    expect(b.callsOf('plugin:updater|check')).toHaveLength(1);
    await advance(1);
    expect(b.callsOf('plugin:updater|check')).toHaveLength(2);
    const card = screen.getByTestId('update-card');
    expect(card.textContent).toContain('NEW · v1.2.0');
    expect(card.textContent).toContain('Version 1.2.0 is ready');
    expect(card.textContent).toContain('Tap to update →');
    expect(screen.getByTestId('update-dot')).toBeTruthy();
    expect(logged('update check: v1.2.0 available')[0].args.fields).toMatchObject({
      source: 'background',
      currentVersion: '1.1.7',
      availableVersion: '1.2.0',
    });

    await advance(UPDATE_CHECK_INTERVAL_MS);
    expect(screen.queryByTestId('update-card')).toBeNull();
    expect(screen.queryByTestId('update-dot')).toBeNull();
    expect(b.callsOf('plugin:resources|close')).toEqual([{ cmd: 'plugin:resources|close', args: { rid: 11 } }]);
    expect(logged('update check: up to date')[0].args.fields).toMatchObject({ source: 'background', availableVersion: null });
  });

  it('a newer handle replaces the old one, which is closed; leaving the sidebar closes the current one', async () => {
    const b = inWindow({ 'plugin:updater|check': checks({ value: CHECKS.available }, { value: CHECKS.again }) });
    const view = await renderSidebar();
    await advance(UPDATE_CHECK_INTERVAL_MS);
    expect(b.callsOf('plugin:resources|close').map((c) => c.args)).toEqual([{ rid: 11 }]);
    view.unmount();
    await flush();
    expect(b.callsOf('plugin:resources|close').map((c) => c.args)).toEqual([{ rid: 11 }, { rid: 12 }]);
    await advance(UPDATE_CHECK_INTERVAL_MS);
    expect(b.callsOf('plugin:updater|check')).toHaveLength(2);
  });

  it('the card opens the dialog without a new check, and is hidden while the dialog is open', async () => {
    const b = inWindow();
    await renderSidebar();
    fireEvent.click(screen.getByTestId('update-card'));
    expect(dialog()).toBeTruthy();
    expect(screen.queryByTestId('update-card')).toBeNull();
    expect(b.callsOf('plugin:updater|check')).toHaveLength(1);
    fireEvent.click(screen.getByTestId('update-backdrop'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByTestId('update-card')).toBeTruthy();
  });
});

describe('manual check and the dialog', () => {
  it.each([
    ['checking', { never: true }, 'CHECKING FOR UPDATES…', 'You’re on the latest.', 'Current version v1.1.7', 'Close'],
    ['available', { value: CHECKS.available }, 'UPDATE AVAILABLE · v1.2.0', 'A new quill.', 'Released 2025-02-01', 'Later'],
    ['undated', { value: CHECKS.undated }, 'UPDATE AVAILABLE · v1.2.1', 'A new quill.', 'Current version v1.1.7', 'Later'],
    ['failed', { text: 'offline' }, 'COULDN’T CHECK FOR UPDATES', 'Try again later.', 'Current version v1.1.7', 'Close'],
    [
      'no updater in this build',
      { text: 'Command plugin:updater|check not found' },
      'NO AUTOMATIC UPDATES',
      'This build has no automatic updates.',
      'Current version v1.1.7',
      'Close',
    ],
    ['none', { value: CHECKS.none }, 'YOU’RE UP TO DATE', 'You’re on the latest.', 'Current version v1.1.7', 'Close'],
  ] as const)('%s: caption, headline and line', async (_, manual, caption, headline, line, left) => {
    inWindow({ 'plugin:updater|check': checks({ value: CHECKS.none }, manual as MockHandler) });
    await renderSidebar();
    await checkForUpdates();
    const d = within(dialog());
    expect(d.getByTestId('update-caption').textContent).toBe(caption);
    expect(d.getByRole('heading').textContent).toBe(headline);
    expect(d.getByTestId('update-line').textContent).toBe(line);
    expect(d.getAllByRole('button').map((btn) => btn.textContent)).toEqual(left === 'Later' ? ['Later', 'Update now'] : [left]);
  });

  it('notes keep their line breaks; the menu item reads Checking… during a check and carries NEW once one is known', async () => {
    inWindow({ 'plugin:updater|check': checks({ value: CHECKS.none }, { delayMs: 1000, then: { value: CHECKS.available } }) });
    await renderSidebar();
    await checkForUpdates();
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Account menu' }));
    expect(screen.getByRole('menuitem', { name: 'Checking…' })).toBeTruthy();
    await advance(1000);
    expect(screen.getByRole('menuitem', { name: /Check for updates/ }).textContent).toContain('NEW');
    expect(screen.getByTestId('update-notes').textContent).toBe(CHECKS.available.body);
    expect(logged('update check: v1.2.0 available')[0].args.fields).toMatchObject({ source: 'manual' });
  });

  it('a failed manual check logs and leaves an earlier offer alone', async () => {
    inWindow({ 'plugin:updater|check': checks({ value: CHECKS.available }, { text: 'offline' }) });
    await renderSidebar();
    await checkForUpdates();
    expect(logged('updater check failed')).toHaveLength(1);
    expect(within(dialog()).getByTestId('update-caption').textContent).toBe('UPDATE AVAILABLE · v1.2.0');
  });
});

describe('Update now', () => {
  it('without a handle and a re-check finding nothing: the server toast for 6 s, nothing downloaded', async () => {
    const b = inWindow({
      'plugin:updater|check': checks({ value: CHECKS.available }, { text: 'offline' }),
      'plugin:updater|download': { never: true },
    });
    await renderSidebar();
    // a stalled download forgets the handle
    await updateNow();
    await advance(65_000);
    expect(toasts()).toEqual([{ tone: 'error', text: STALLED_TEXT }]);
    await advance(6000);
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Update now' }));
    await flush();
    expect(b.callsOf('plugin:updater|check')).toHaveLength(2);
    expect(toasts()).toEqual([{ tone: 'error', text: NO_SERVER_TEXT }]);
    expect(b.callsOf('plugin:updater|download')).toHaveLength(1);
    expect(within(dialog()).getByRole('button', { name: 'Update now' })).toBeTruthy();
    await advance(6000);
    expect(toasts()).toEqual([]);
  });

  it('follows the download events: 50 % after half the bytes, then installs and restarts', async () => {
    const b = inWindow({ 'plugin:updater|download': { delayMs: 3000, then: { value: null } } });
    await renderSidebar();
    await updateNow();
    expect(b.callsOf('plugin:updater|download')[0].args).toEqual({ rid: 11, timeout: UPDATE_DOWNLOAD_TIMEOUT_MS });
    expect(screen.getByTestId('update-progress').textContent).toContain('Downloading… 0%');
    const d = within(dialog());
    expect((d.getByRole('button', { name: 'Downloading…' }) as HTMLButtonElement).disabled).toBe(true);
    await emit(DOWNLOADS.half);
    expect(screen.getByTestId('update-progress').textContent).toContain('Downloading… 50%');
    await emit(DOWNLOADS.whole.slice(3));
    expect(screen.getByTestId('update-progress').textContent).toContain('Downloading… 100%');
    await advance(3000);
    expect(b.callsOf('set_update_pending').map((c) => c.args)).toEqual([{ pending: true, targetVersion: '1.2.0' }]);
    expect(screen.getByTestId('update-progress').textContent).toContain('Installing…');
    expect((d.getByRole('button', { name: 'Cancel' }) as HTMLButtonElement).disabled).toBe(true);
    expect(b.callsOf('plugin:updater|install')).toEqual([]);
    await advance(250);
    expect(b.callsOf('plugin:updater|install').map((c) => c.args)).toEqual([{ rid: 11 }]);
    expect(toasts()).toEqual([{ tone: 'success', text: RESTARTING_TEXT }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(b.callsOf('plugin:process|restart')).toHaveLength(1);
    expect(logged('update download started')[0].args.fields).toMatchObject({ sizeBytes: 2000 });
    expect(logged('update download finished')[0].args.fields).toMatchObject({ bytes: 2000, seconds: 0 });
    // the running mark stays: no further check starts in this page
    await advance(UPDATE_CHECK_INTERVAL_MS);
    await checkForUpdates();
    expect(b.callsOf('plugin:updater|check')).toHaveLength(1);
  });

  it('a download of unknown size stays at 0 % until Finished', async () => {
    inWindow({ 'plugin:updater|download': { never: true } });
    await renderSidebar();
    await updateNow();
    await emit(DOWNLOADS.unknownSize.slice(0, 3));
    expect(screen.getByTestId('update-progress').textContent).toContain('Downloading… 0%');
    expect(logged('update download started')[0].args.fields).toMatchObject({ sizeBytes: null });
    await emit(DOWNLOADS.unknownSize.slice(3));
    expect(screen.getByTestId('update-progress').textContent).toContain('Downloading… 100%');
  });

  it('60 s without an event: the stall toast, progress hidden, the offer kept and the next try checks afresh', async () => {
    const b = inWindow({
      'plugin:updater|check': checks({ value: CHECKS.available }, { value: CHECKS.again }),
      'plugin:updater|download': { never: true },
    });
    await renderSidebar();
    await updateNow();
    await advance(30_000);
    await emit(DOWNLOADS.half.slice(0, 1));
    await advance(60_000);
    expect(toasts()).toEqual([]);
    await advance(5_000);
    expect(toasts()).toEqual([{ tone: 'error', text: STALLED_TEXT }]);
    expect(screen.queryByTestId('update-progress')).toBeNull();
    expect(within(dialog()).getByRole('button', { name: 'Update now' })).toBeTruthy();
    expect(logged('updater download failed')[0].args.fields).toMatchObject({ bytes: 0, seconds: 95 });
    // the stalled download has not settled, so its handle is still open
    expect(b.callsOf('plugin:resources|close')).toEqual([]);
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Update now' }));
    await flush();
    expect(b.callsOf('plugin:updater|check')).toHaveLength(2);
    expect(b.callsOf('plugin:updater|download').map((c) => c.args.rid)).toEqual([11, 12]);
  });

  it('a download that fails shows its text; the handle is closed once it settled', async () => {
    const b = inWindow({ 'plugin:updater|download': { text: 'The update package failed its signature check.' } });
    await renderSidebar();
    await updateNow();
    expect(toasts()).toEqual([{ tone: 'error', text: 'The update package failed its signature check.' }]);
    expect(b.callsOf('plugin:resources|close').map((c) => c.args)).toEqual([{ rid: 11 }]);
    expect(b.callsOf('set_update_pending')).toEqual([]);
  });

  it('Cancel ends the download quietly, and its late events move nothing of the next try', async () => {
    const b = inWindow({
      'plugin:updater|check': checks({ value: CHECKS.available }, { value: CHECKS.again }),
      'plugin:updater|download': (args) => (args.rid === 11 ? { delayMs: 20_000, then: { value: null } } : { never: true }),
    });
    await renderSidebar();
    await updateNow();
    await emit(DOWNLOADS.half.slice(0, 2));
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(toasts()).toEqual([]);
    expect(screen.queryByTestId('update-progress')).toBeNull();
    expect(within(dialog()).getByTestId('update-caption').textContent).toBe('UPDATE AVAILABLE · v1.2.0');
    expect(logged('update download cancelled')[0].args.fields).toMatchObject({ bytes: 500 });

    fireEvent.click(within(dialog()).getByRole('button', { name: 'Update now' }));
    await flush();
    await emit([{ event: 'Started', contentLength: 4000 }], 12);
    await emit(DOWNLOADS.whole.slice(1), 11);
    expect(screen.getByTestId('update-progress').textContent).toContain('Downloading… 0%');
    await advance(20_000);
    expect(b.callsOf('plugin:resources|close').map((c) => c.args)).toEqual([{ rid: 11 }]);
    expect(logged('update download finished')).toEqual([]);
    expect(b.callsOf('set_update_pending')).toEqual([]);
  });

  it('a failing install rolls the pending mark back and shows the error', async () => {
    const b = inWindow({
      'plugin:updater|download': { value: null },
      'plugin:updater|install': { text: 'No installer is configured for this build.' },
    });
    await renderSidebar();
    await updateNow();
    await advance(250);
    expect(b.callsOf('set_update_pending').map((c) => c.args)).toEqual([
      { pending: true, targetVersion: '1.2.0' },
      { pending: false, targetVersion: null },
    ]);
    expect(toasts()).toEqual([{ tone: 'error', text: 'No installer is configured for this build.' }]);
    expect(screen.queryByTestId('update-progress')).toBeNull();
    expect(b.callsOf('plugin:process|restart')).toEqual([]);
    // the handle is kept: the next try downloads again without a check
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Update now' }));
    await flush();
    expect(b.callsOf('plugin:updater|download')).toHaveLength(2);
    expect(b.callsOf('plugin:updater|check')).toHaveLength(1);
  });

  it('a pending mark that cannot be written counts as a failed install; a failing restart is only logged', async () => {
    const b = inWindow({
      'plugin:updater|download': { value: null },
      set_update_pending: (args) => (args.pending ? { appError: { kind: 'Internal', message: 'disk full' } } : { value: null }),
    });
    await renderSidebar();
    await updateNow();
    expect(toasts()).toEqual([{ tone: 'error', text: 'disk full' }]);
    expect(b.callsOf('plugin:updater|install')).toEqual([]);
    cleanup();
    await advance(6000);
    inWindow({ 'plugin:updater|download': { value: null }, 'plugin:process|restart': { text: 'restart refused' } });
    await renderSidebar();
    await updateNow();
    await advance(250);
    expect(toasts()).toEqual([{ tone: 'success', text: RESTARTING_TEXT }]);
    expect(logged('relaunch after update failed')).toHaveLength(1);
  });

  it('Check for updates during an install opens the dialog and checks nothing', async () => {
    const b = inWindow({ 'plugin:updater|download': { value: null }, set_update_pending: { never: true } });
    await renderSidebar();
    await updateNow();
    fireEvent.click(screen.getByTestId('update-backdrop'));
    expect(screen.queryByRole('dialog')).toBeNull();
    await checkForUpdates();
    expect(dialog()).toBeTruthy();
    expect(screen.getByTestId('update-progress').textContent).toContain('Installing…');
    expect(b.callsOf('plugin:updater|check')).toHaveLength(1);
    await advance(UPDATE_CHECK_INTERVAL_MS);
    expect(b.callsOf('plugin:updater|check')).toHaveLength(1);
  });
});

describe('the update checks', () => {
  const closed = () => bridge!.callsOf('plugin:resources|close').map((c) => c.args.rid);
  const renderChecks = async () => {
    const view = renderHook(() => useUpdateChecks(), { wrapper: ToastProvider });
    await flush();
    return view;
  };

  it('a newer find replaces the kept update and closes the old handle; unmounting closes the last', async () => {
    inWindow({ 'plugin:updater|check': checks({ value: CHECKS.available }, { value: CHECKS.undated }) });
    const { result, unmount } = await renderChecks();
    expect(result.current.version).toBe('1.1.7');
    expect(result.current.available).toEqual({ version: '1.2.0', date: CHECKS.available.date, notes: CHECKS.available.body });
    act(() => result.current.check());
    await flush();
    expect(result.current.available).toEqual({ version: '1.2.1', date: null, notes: null });
    expect(result.current.liveRef.current.handle?.rid).toBe(13);
    expect(closed()).toEqual([11]);
    unmount();
    await flush();
    expect(closed()).toEqual([11, 13]);
  });

  it('a failed manual check is reported and keeps what was on offer; the next check clears the failure', async () => {
    inWindow({ 'plugin:updater|check': checks({ value: CHECKS.available }, { text: 'offline' }, { value: CHECKS.none }) });
    const { result } = await renderChecks();
    act(() => result.current.check());
    expect(result.current.checking).toBe(true);
    await flush();
    expect([result.current.checking, result.current.checkFailed]).toEqual([false, true]);
    expect(result.current.available?.version).toBe('1.2.0');
    act(() => result.current.check());
    await flush();
    expect([result.current.checkFailed, result.current.available]).toEqual([false, null]);
    expect(closed()).toEqual([11]);
  });
});
