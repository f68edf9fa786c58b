import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { useEffect } from 'react';
import { installMockBridge, type MockBridge, type MockHandler } from './mockBridge';
import { quietConsole } from './quietConsole';
import BACKUPS from './fixtures/existing-backups.json';
import { Sidebar } from '../src/app/layout/Sidebar';
import { COPY_GONE_TEXT, EXPORT_FAILED_TEXT } from '../src/app/layout/SettingsDialog';
import { highlightedEntry, isNavigationLocked } from '../src/app/layout/navigation';
import { logExportName } from '../src/screens/help/exportLogs';
import { UserStore } from '../src/state/user/UserStore';
import { ThemeStore } from '../src/theme/ThemeStore';
import { ToastProvider } from '../src/ui/ToastService';
import { BackupProvider } from '../src/state/backup/BackupContext';
import { AppleSetupProvider, useAppleSetup } from '../src/state/apple/AppleSetupContext';
import { SyncStoresProvider } from '../src/state/sync/SyncStores';
import { App } from '../src/app/App';

let bridge: MockBridge | undefined;
let where: { path: string; state: unknown } = { path: '', state: null };

function Where() {
  const location = useLocation();
  useEffect(() => {
    where = { path: location.pathname, state: location.state };
  });
  return null;
}

function inWindow(handlers: Record<string, MockHandler> = {}): MockBridge {
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    get_backup_dir: { value: '/home/ada/Quillmere' },
    list_existing_backups: { value: BACKUPS.two },
    ...handlers,
  });
  return bridge;
}

function InstallAppleDevices() {
  const { install, setTermsAccepted } = useAppleSetup();
  useEffect(() => setTermsAccepted(true), [setTermsAccepted]);
  return (
    <button type="button" onClick={() => void install()}>
      install apple
    </button>
  );
}

interface Setup {
  user?: { id: string; name: string; email: string } | null;
  syncState?: Record<string, unknown>;
  compact?: boolean;
}

function renderSidebar(path: string, { user = { id: 'u1', name: 'Ada Byron', email: 'ada@example.com' }, syncState, compact }: Setup = {}) {
  if (user) localStorage.setItem('qm_user_cache', JSON.stringify(user));
  if (syncState) sessionStorage.setItem('quillmere:syncState:v1', JSON.stringify(syncState));
  return render(
    <ThemeStore>
      <UserStore>
        <BackupProvider>
          <SyncStoresProvider>
            <ToastProvider>
              <AppleSetupProvider>
                <MemoryRouter initialEntries={[path]}>
                  <Where />
                  <InstallAppleDevices />
                  <Routes>
                    <Route path="*" element={<Sidebar compact={compact} />} />
                  </Routes>
                </MemoryRouter>
              </AppleSetupProvider>
            </ToastProvider>
          </SyncStoresProvider>
        </BackupProvider>
      </UserStore>
    </ThemeStore>,
  );
}

const progress = (phase: string, done = 0, total = 0) => ({ phase, done, total, phaseText: '', error: null, summary: null });

beforeEach(() => {
  quietConsole();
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

const logged = (b: MockBridge, message: string) => b.callsOf('log_from_frontend').find((c) => c.args.message === message);

describe('navigation', () => {
  it.each([
    ['/stats', 'devices'],
    ['/connecting', 'devices'],
    ['/sync/x', 'devices'],
    ['/selective-chats', 'devices'],
    ['/sync-history', 'syncHistory'],
    ['/help', 'help'],
  ])('on %s the %s entry is highlighted', (route, id) => {
    expect(highlightedEntry(route)).toBe(id);
  });

  it.each([
    ['/sync', false, false, true],
    ['/sync/x', false, false, true],
    ['/connecting', false, false, true],
    ['/sync-history', false, false, false],
    ['/discovery', true, false, true],
    ['/stats', false, true, true],
    ['/stats', false, false, false],
  ])('route %s, backup running %s, a source active %s → locked %s', (route, backup, source, locked) => {
    expect(isNavigationLocked(route, backup, source)).toBe(locked);
  });

  it('locked entries are dimmed, explain why and do nothing; Settings stays open to use', async () => {
    inWindow();
    renderSidebar('/sync');
    const devices = screen.getByLabelText('Devices (available after backup and sync complete)');
    expect(devices.getAttribute('title')).toBe('Available after backup and sync complete');
    expect(devices.getAttribute('aria-disabled')).toBe('true');
    expect(devices.style.opacity).toBe('0.45');
    fireEvent.click(devices);
    expect(where.path).toBe('/sync');
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(await screen.findByRole('dialog')).toBeTruthy();
  });

  it('a running source locks Devices on any route but leaves Help and Sync History open; free entries are links with tour marks', () => {
    inWindow();
    renderSidebar('/sync-history', { syncState: { im: progress('uploading_messages', 1, 4) } });
    expect(screen.getByLabelText('Devices (available after backup and sync complete)')).toBeTruthy();
    for (const name of ['Sync History', 'Help']) expect(screen.getByRole('link', { name })).toBeTruthy();
    cleanup();
    sessionStorage.clear();
    // On the sync screen itself too: reading help leaves the run going.
    renderSidebar('/sync', { syncState: { im: progress('uploading_messages', 1, 4) } });
    fireEvent.click(screen.getByRole('link', { name: 'Help' }));
    expect(where.path).toBe('/help');
    cleanup();
    sessionStorage.clear();
    renderSidebar('/sync-history');
    const history = screen.getByRole('link', { name: 'Sync History' });
    expect(history.getAttribute('data-tour')).toBe('nav-syncHistory');
    expect(history.getAttribute('aria-current')).toBe('page');
    fireEvent.click(screen.getByRole('link', { name: 'Help' }));
    expect(where.path).toBe('/help');
  });

  it('a running backup locks the entries until it completes', async () => {
    const b = inWindow();
    renderSidebar('/discovery');
    await waitFor(() => expect(b.callsOf('plugin:event|listen').some((c) => c.args.event === 'backup-complete')).toBe(true));
    expect(screen.getByRole('link', { name: 'Devices' })).toBeTruthy();
    await act(async () => b.emit('backup-progress', { phase: 'in_progress', percent: 12, mode: 'incremental' }));
    expect(screen.getByLabelText('Devices (available after backup and sync complete)')).toBeTruthy();
    expect(screen.getByLabelText('Help (available after backup and sync complete)')).toBeTruthy();
    await act(async () => b.emit('backup-complete', { backupPath: '/home/ada/Quillmere/x', udid: 'x', durationSec: 9 }));
    expect(screen.getByRole('link', { name: 'Devices' })).toBeTruthy();
  });

  it('compact: labels become tooltips', () => {
    inWindow();
    renderSidebar('/sync', { compact: true });
    expect(screen.getByTitle('Devices — available after backup and sync complete')).toBeTruthy();
    expect(screen.queryByText('Quillmere')).toBeNull();
  });
});

describe('return cards', () => {
  it('a gallery upload seen from /help: its card, and the way back to /sync', () => {
    inWindow();
    renderSidebar('/help', { syncState: { gallery: progress('uploading_batches', 3, 10) } });
    const card = screen.getByTitle('Return to gallery sync progress');
    expect(card.textContent).toContain('Uploading photos · 30%');
    expect(card.textContent).toContain('TAP TO RESUME VIEW');
    fireEvent.click(card);
    expect(where).toEqual({ path: '/sync', state: { sources: ['gallery'] } });
  });

  it('WhatsApp and iMessage active: both sources travel, messages first; nothing on /sync itself', () => {
    inWindow();
    const syncState = { im: progress('uploading_attachments'), wa: progress('uploading_media', 1, 3) };
    renderSidebar('/stats', { syncState });
    expect(screen.getByTitle('Return to sync progress').textContent).toContain('Uploading attachments');
    fireEvent.click(screen.getByTitle('Return to WhatsApp sync progress'));
    expect(where).toEqual({ path: '/sync', state: { sources: ['imessage', 'whatsapp'] } });
    cleanup();
    renderSidebar('/sync', { syncState });
    expect(screen.queryByTitle('Return to sync progress')).toBeNull();
  });

  it('the Apple Devices install at 40 %', async () => {
    const b = inWindow({ install_apple_devices: { never: true } });
    renderSidebar('/stats');
    await waitFor(() => expect(b.callsOf('plugin:event|listen').some((c) => c.args.event === 'apple-devices-install-progress')).toBe(true));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'install apple' })));
    await act(async () =>
      b.emit('apple-devices-install-progress', { stage: 'downloading', percent: 40, bytesDownloaded: 4, totalBytes: 10 }),
    );
    const card = screen.getByTitle('Return to Apple Devices setup');
    expect(card.textContent).toContain('Installing Apple Devices · 40%');
    fireEvent.click(card);
    expect(where.path).toBe('/discovery');
  });
});

describe('account row and menu', () => {
  it.each([
    [{ id: 'u', name: 'Grace Brewster Hopper', email: 'g@x.io' }, 'GH', 'Grace Brewster Hopper'],
    [{ id: 'u', name: 'Ada', email: '' }, 'AD', 'Ada'],
    [{ id: 'u', name: '', email: 'x@y.io' }, 'X@', 'x@y.io'],
    [{ id: 'u', name: '', email: '' }, '—', 'Guest'],
  ])('%o shows %s and %s', (user, initials, name) => {
    inWindow();
    renderSidebar('/stats', { user });
    expect(screen.getByTestId('avatar-initials').textContent).toBe(initials);
    expect(screen.getByTestId('account-name').textContent).toBe(name);
    expect(screen.getByText('Signed in')).toBeTruthy();
  });

  it('the menu opens from the avatar and the chevron and closes on a press outside', () => {
    inWindow();
    renderSidebar('/stats');
    fireEvent.click(screen.getByRole('button', { name: 'Account menu' }));
    const menu = screen.getByRole('menu');
    expect(within(menu).getByText('ada@example.com')).toBeTruthy();
    expect(
      within(menu)
        .getAllByRole('menuitem')
        .map((i) => i.textContent),
    ).toEqual([' Settings', ' Check for updates', ' Sign out']);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /· Open account menu$/ }));
    expect(screen.getByRole('menu')).toBeTruthy();
  });

  it('a failing logout is only logged: the user is signed out locally without an error toast', async () => {
    const b = inWindow({ logout: { appError: { kind: 'Auth', code: 'auth.unspecified', message: 'keyring locked' } } });
    renderSidebar('/stats');
    fireEvent.click(screen.getByRole('button', { name: 'Account menu' }));
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: /Sign out/ })));
    await waitFor(() => expect(where.path).toBe('/sign-in'));
    expect(b.callsOf('logout')).toHaveLength(1);
    expect(logged(b, 'signOut initiated')?.args.target).toBe('frontend::auth');
    expect(logged(b, 'sign out failed')).toBeTruthy();
    expect(localStorage.getItem('qm_user_cache')).toBeNull();
    expect(document.querySelector('.qm-toast')).toBeNull();
  });

  it('a sync that has started but whose sources have not yet reported asks before a sign-out too', async () => {
    const b = inWindow({ logout: { value: null }, get_running_sync: { hold: true } });
    renderSidebar('/sync', { syncState: { orch: { stage: 'starting', currentSource: null, message: 'Starting sync…' } } });
    fireEvent.click(screen.getByRole('button', { name: 'Account menu' }));
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: /Sign out/ })));
    expect(screen.getByRole('dialog', { name: 'Stop the sync and sign out?' })).toBeTruthy();
    expect(b.callsOf('logout')).toHaveLength(0);
  });

  it('signing out during a sync asks first: Keep syncing stays signed in, the other choice signs out', async () => {
    const b = inWindow({ logout: { value: null } });
    renderSidebar('/stats', { syncState: { im: progress('uploading_messages', 10, 100) } });
    const signOutItem = () => {
      fireEvent.click(screen.getByRole('button', { name: /· Open account menu$/ }));
      return screen.getByRole('menuitem', { name: /Sign out/ });
    };
    const item = signOutItem();
    await act(async () => fireEvent.click(item));
    const dialog = screen.getByRole('dialog', { name: 'Stop the sync and sign out?' });
    expect(b.callsOf('logout')).toHaveLength(0);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Keep syncing' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(where.path).toBe('/stats');

    const again = signOutItem();
    await act(async () => fireEvent.click(again));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Stop sync and sign out' })));
    await waitFor(() => expect(where.path).toBe('/sign-in'));
    expect(b.callsOf('logout')).toHaveLength(1);
  });
});

describe('settings dialog', () => {
  async function openSettings() {
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    return screen.findByRole('dialog');
  }

  it('the backup folder: a refusal without its prefix, and the default restored with an empty path', async () => {
    let dir = '/home/ada/Quillmere';
    const b = inWindow({
      get_backup_dir: () => ({ value: dir }),
      set_backup_dir: ({ path }) => {
        if (path === '//nas/share')
          return {
            appError: { kind: 'Device', code: 'device.unspecified', message: 'backup_dir: network or device paths are not allowed' },
          };
        dir = path === '' ? '/home/ada/Quillmere' : String(path);
        return { value: null };
      },
      'plugin:dialog|open': { value: '//nas/share' },
    });
    renderSidebar('/stats');
    await openSettings();
    await waitFor(() => expect(screen.getByTestId('backup-folder').textContent).toBe('/home/ada/Quillmere'));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Change…' })));
    expect((await screen.findByRole('alert')).textContent).toBe(' network or device paths are not allowed');
    expect(b.callsOf('plugin:dialog|open')[0].args).toMatchObject({
      directory: true,
      title: 'Choose a folder for your archive',
      defaultPath: '/home/ada/Quillmere',
    });
    dir = '/data/elsewhere';
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Restore Default Archive Location' })));
    expect(b.callsOf('set_backup_dir').at(-1)!.args).toEqual({ path: '' });
    await waitFor(() => expect(screen.getByTestId('backup-folder').textContent).toBe('/home/ada/Quillmere'));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('takes the focus, closes on Escape and gives the focus back to the Settings entry', async () => {
    inWindow();
    renderSidebar('/stats');
    const entry = screen.getByRole('button', { name: 'Settings' });
    entry.focus();
    const dialog = await openSettings();
    expect(dialog.contains(document.activeElement)).toBe(true);
    // Drawn outside the sidebar, so nothing of a screen lies above it.
    expect(screen.getByTestId('sidebar').contains(dialog)).toBe(false);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(document.activeElement).toBe(entry);
  });

  it('Remove asks first: Cancel invokes nothing, "Remove copy" deletes and says so', async () => {
    const b = inWindow({ delete_backup: { value: null } });
    renderSidebar('/stats');
    await openSettings();
    const rows = await screen.findAllByTestId('copy-row');
    expect(rows).toHaveLength(2);
    expect(rows[0].title).toBe(`Open this copy and choose what to quill · ${BACKUPS.two[0].backupPath}`);
    expect(within(rows[1]).getByText('0000-OLD')).toBeTruthy();
    fireEvent.click(within(rows[0]).getByRole('button', { name: /Remove/ }));
    const confirm = screen.getByTestId('copy-confirm');
    expect(within(confirm).getByText('Remove the copy of Test Phone from this computer?')).toBeTruthy();
    expect(within(confirm).getByText(BACKUPS.two[0].backupPath).className).toBe('qm-mono');
    fireEvent.click(within(confirm).getByRole('button', { name: 'Cancel' }));
    expect(b.callsOf('delete_backup')).toHaveLength(0);
    expect(b.callsOf('validate_existing_backup')).toHaveLength(0);
    fireEvent.click(within(screen.getAllByTestId('copy-row')[0]).getByRole('button', { name: /Remove/ }));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Remove copy' })));
    expect(b.callsOf('delete_backup')[0].args).toEqual({ backupPath: BACKUPS.two[0].backupPath });
    expect(await screen.findByText('Removed the local copy from Test Phone. Your Vellomar archive is unaffected.')).toBeTruthy();
  });

  it('a failed remove shows the core message; a copy that no longer validates is reported', async () => {
    inWindow({
      delete_backup: { appError: { kind: 'Device', code: 'device.unspecified', message: 'Backup path does not exist' } },
      validate_existing_backup: BACKUPS.notABackup,
    });
    renderSidebar('/stats');
    await openSettings();
    const rows = await screen.findAllByTestId('copy-row');
    fireEvent.click(within(rows[1]).getByRole('button', { name: /Remove/ }));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Remove copy' })));
    expect(await screen.findByText('Backup path does not exist')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getAllByTestId('copy-row')[0]));
    expect(await screen.findByText(COPY_GONE_TEXT)).toBeTruthy();
    expect(where.path).toBe('/stats');
  });

  it('opening a good copy hands it to the backup store and goes to the selection', async () => {
    inWindow({ validate_existing_backup: { value: null } });
    renderSidebar('/stats');
    await openSettings();
    await act(async () => fireEvent.click((await screen.findAllByTestId('copy-row'))[0]));
    await waitFor(() => expect(where.path).toBe('/selective-chats'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(JSON.parse(sessionStorage.getItem('quillmere:backupComplete:v1')!).backupPath).toBe(BACKUPS.two[0].backupPath);
  });

  it('log export: the proposed name and filter, a cancelled dialog, a success with "Show in folder"', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2025-11-09T07:04:03Z'));
    expect(logExportName()).toBe('Quillmere-Logs-20251109T070403Z.zip');
    let chosen: string | null = null;
    const b = inWindow({
      'plugin:dialog|save': () => ({ value: chosen }),
      export_logs: ({ destinationPath }) => ({ value: destinationPath }),
      'plugin:opener|reveal_item_in_dir': { value: null },
    });
    renderSidebar('/stats');
    await openSettings();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: /Export logs/ })));
    expect(b.callsOf('plugin:dialog|save')[0].args).toMatchObject({
      defaultPath: 'Quillmere-Logs-20251109T070403Z.zip',
      filters: [{ name: 'Zip', extensions: ['zip'] }],
    });
    expect(b.callsOf('export_logs')).toHaveLength(0);
    expect(document.querySelector('.qm-toast')).toBeNull();
    chosen = '/home/ada/Desktop/logs.zip';
    await act(async () => fireEvent.click(screen.getByRole('button', { name: /Export logs/ })));
    expect(await screen.findByText('Exported logs to /home/ada/Desktop/logs.zip')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Show in folder' })));
    expect(b.callsOf('plugin:opener|reveal_item_in_dir')[0].args).toEqual({ path: '/home/ada/Desktop/logs.zip' });
  });

  it('outside the desktop window: the sample folder, no copies, and the export fallback text', async () => {
    renderSidebar('/stats');
    await openSettings();
    expect(screen.getByTestId('backup-folder').textContent).toBe('C:\\Users\\You\\Quillmere');
    expect(screen.queryByText('PHONE COPIES ON THIS COMPUTER')).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: /Export logs/ })));
    expect(await screen.findByText(EXPORT_FAILED_TEXT)).toBeTruthy();
  });
});

describe('signed-in layout', () => {
  it('every signed-in screen sits beside the sidebar, which turns compact below 860 px', async () => {
    localStorage.setItem('qm_user_cache', JSON.stringify({ id: 'u1', name: 'Ada Byron', email: 'ada@example.com' }));
    inWindow({
      'plugin:window|show': { value: null },
      'plugin:window|set_focus': { value: null },
      get_current_session: { value: { user_id: 'u1', user_name: 'Ada Byron' } },
      get_user_profile: { value: { id: 'u1', first_name: 'Ada', last_name: 'Byron', email: 'ada@example.com' } },
      get_gallery_stats: { value: { syncedCount: 0 } },
    });
    render(<App initialRoute="/stats" />);
    const sidebar = await screen.findByTestId('sidebar');
    expect(sidebar.getAttribute('data-compact')).toBe('false');
    expect(sidebar.nextElementSibling!.tagName).toBe('MAIN');
    expect(screen.getByRole('link', { name: 'Devices' }).getAttribute('aria-current')).toBe('page');
    vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(859);
    await act(async () => window.dispatchEvent(new Event('resize')));
    expect(screen.getByTestId('sidebar').getAttribute('data-compact')).toBe('true');
  });
});
