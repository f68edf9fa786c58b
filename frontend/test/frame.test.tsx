import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { installMockBridge, type MockBridge, type MockHandler } from './mockBridge';
import { App, ACCOUNT_DELETED_TEXT, SESSION_EXPIRED_TEXT } from '../src/app/App';
import { launchRoute } from '../src/state/routes';
import { UserStore, useUser } from '../src/state/user/UserStore';
import { ErrorBoundary } from '../src/app/ErrorBoundary';
import { TitleBar } from '../src/app/TitleBar';
import { applyPlatformAttribute } from '../src/core/platform';
import USER_AGENTS from './userAgents.json';
import { quietConsole } from './quietConsole';

let bridge: MockBridge | undefined;

function inWindow(handlers: Record<string, MockHandler> = {}): MockBridge {
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    'plugin:window|show': { value: null },
    'plugin:window|set_focus': { value: null },
    list_sync_runs: { value: [] },
    ...handlers,
  });
  return bridge;
}

function useAgent(ua: string) {
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(ua);
  applyPlatformAttribute();
}

function Where() {
  return <div data-testid="where">{useLocation().pathname}</div>;
}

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
  document.documentElement.removeAttribute('data-platform');
});

const CACHE = JSON.stringify({ id: 'u1', name: 'N', email: 'e@x.io' });

describe('a reload during a sync', () => {
  const RUNNING = {
    runId: 'r-1',
    startedAt: '2026-12-17T12:00:00Z',
    backupPath: '/b/x',
    mode: 'forward',
    selection: {
      imessage: true,
      whatsapp: false,
      gallery: true,
      macMessages: false,
      imessageChatIds: ['c1'],
      whatsappChatIds: null,
      galleryAssetIds: ['p1', 'p2'],
      fromDate: null,
      toDate: null,
    },
  };
  const signedIn = (running: unknown) =>
    inWindow({
      get_current_session: { value: { user_id: 'u1', user_name: 'N' } },
      get_user_profile: { value: { id: 'u1', first_name: 'N', email: 'e@x.io' } },
      get_running_sync: { value: running },
    });

  it('shows the run the core still has in flight instead of the history, and starts or stops nothing', async () => {
    localStorage.setItem('qm_user_cache', CACHE);
    localStorage.setItem('qm_has_sync_data', '1');
    const b = signedIn(RUNNING);
    render(<App initialRoute="/sync-history" />);
    await act(async () => {});
    expect(screen.getByText('Quilling your archive')).toBeTruthy();
    expect(b.callsOf('sync_all_sources')).toHaveLength(0);
    expect(b.callsOf('cancel_sync')).toHaveLength(0);
    expect(screen.queryByText('Find New Threads')).toBeNull();
    expect(document.querySelector('[data-source="gallery"]')).not.toBeNull();
    expect(document.querySelector('[data-source="whatsapp"]')).toBeNull();
  });

  it('drops a saved running stage the core no longer has, so the next start cancels nothing', async () => {
    localStorage.setItem('qm_user_cache', CACHE);
    localStorage.setItem('qm_has_sync_data', '1');
    sessionStorage.setItem(
      'quillmere:syncState:v1',
      JSON.stringify({ orch: { stage: 'source_starting', currentSource: 'imessage', message: 'Starting iMessage sync' } }),
    );
    const b = signedIn(null);
    render(<App initialRoute="/sync-history" />);
    await act(async () => {});
    expect(JSON.parse(sessionStorage.getItem('quillmere:syncState:v1')!).orch.stage).toBeNull();
    expect(b.callsOf('cancel_sync')).toHaveLength(0);
  });
});

describe('launch route', () => {
  // cache, qm_has_sync_data, last route, completed-backup record → launch route
  it.each([
    [null, null, '/help', null, '/sign-in'],
    [CACHE, '0', null, null, '/discovery'],
    [CACHE, 'yes', null, null, '/sync-history'],
    [CACHE, null, '/device', null, '/device'],
    [CACHE, null, '/selective-chats', '{"backupPath":"/b/x"}', '/selective-chats'],
    [CACHE, null, '/selective-chats', '{"backupPath":""}', '/sync-history'],
    [CACHE, '0', '/connecting', null, '/discovery'],
    [CACHE, '0', '/sync', null, '/discovery'],
    [CACHE, '1', '/sign-in', null, '/sync-history'],
  ])('cache %s, sync data %s, last route %s, backup %s → %s', (cache, hasData, last, backup, expected) => {
    if (cache !== null) localStorage.setItem('qm_user_cache', cache);
    if (hasData !== null) localStorage.setItem('qm_has_sync_data', hasData);
    if (last !== null) sessionStorage.setItem('quillmere:lastRoute:v1', last);
    if (backup !== null) sessionStorage.setItem('quillmere:backupComplete:v1', backup);
    expect(launchRoute()).toBe(expected);
  });

  it('an unknown path leads to sign-in and the path is remembered', async () => {
    render(<App initialRoute="/nowhere" />);
    expect(await screen.findByText('Welcome back')).toBeTruthy();
    expect(sessionStorage.getItem('quillmere:lastRoute:v1')).toBe('/sign-in');
  });
});

describe('user store and restore', () => {
  function CurrentUser() {
    const { user } = useUser();
    return <div data-testid="user">{JSON.stringify(user)}</div>;
  }

  it.each([
    [CACHE.replace('}', ',"x":1}'), { id: 'u1', name: 'N', email: 'e@x.io' }],
    ['{"id":7,"name":"N","email":"e@x.io"}', null],
    ['not json', null],
  ])('the cache %s gives %o', (cache, expected) => {
    localStorage.setItem('qm_user_cache', cache);
    render(
      <UserStore>
        <CurrentUser />
      </UserStore>,
    );
    expect(JSON.parse(screen.getByTestId('user').textContent!)).toEqual(expected);
  });

  const restoreCases: [string, MockHandler, MockHandler, object | null, object][] = [
    [
      'profile names win',
      { value: { user_id: 's-1', user_name: 'gh' } },
      { value: { id: 'p-1', first_name: 'Grace', last_name: '', email: 'g@x.io' } },
      null,
      { id: 'p-1', name: 'Grace', email: 'g@x.io' },
    ],
    [
      'an empty profile falls back to the session and the cache',
      { value: { user_id: 's-2', user_name: 'Sam' } },
      { value: { id: '', first_name: '', last_name: '', email: '' } },
      { id: 'c-1', name: 'Old', email: 'old@x.io' },
      { id: 's-2', name: 'Sam', email: 'old@x.io' },
    ],
    [
      'a failing profile and a bare session keep the cache',
      { value: {} },
      { appError: { kind: 'Network', code: 'net.timeout', message: 'timed out' } },
      { id: 'c-3', name: 'Cached', email: 'c@x.io' },
      { id: 'c-3', name: 'Cached', email: 'c@x.io' },
    ],
  ];

  it.each(restoreCases)('%s', async (_name, session, profile, cache, expected) => {
    if (cache) localStorage.setItem('qm_user_cache', JSON.stringify(cache));
    localStorage.setItem('qm_has_sync_data', '0');
    inWindow({ get_current_session: session, get_user_profile: profile });
    render(<App initialRoute="/sign-in" />);
    await screen.findByText('Looking for devices');
    expect(JSON.parse(localStorage.getItem('qm_user_cache')!)).toEqual(expected);
  });

  it('no session empties the cache, the selection and the sync flag and shows sign-in', async () => {
    localStorage.setItem('qm_user_cache', CACHE);
    localStorage.setItem('qm_has_sync_data', '1');
    localStorage.setItem('qm_selection_v1', '{}');
    sessionStorage.setItem('qm_selection_v1', '{}');
    inWindow({ get_current_session: { value: null } });
    render(<App initialRoute="/discovery" />);
    expect(await screen.findByText('Welcome back')).toBeTruthy();
    for (const key of ['qm_user_cache', 'qm_has_sync_data', 'qm_selection_v1']) expect(localStorage.getItem(key)).toBeNull();
    expect(sessionStorage.getItem('qm_selection_v1')).toBeNull();
  });

  it('a stalled restore still shows and focuses the window at 800 ms, once', async () => {
    // An earlier test's page may still have its two-frame show pending: frames run in order, so two
    // asked now come after it, and the next task after the show's own replies.
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    await new Promise((resolve) => setTimeout(resolve, 0));
    vi.useFakeTimers();
    let answer: (v: unknown) => void = () => {};
    inWindow();
    // The session query answers only when the test says so.
    const original = window.__QUILLMERE__!.invoke;
    const invoke = vi.fn((cmd: string, args?: Record<string, unknown>) =>
      cmd === 'get_current_session' ? new Promise((resolve) => (answer = resolve)) : original(cmd, args),
    );
    Object.defineProperty(window, '__QUILLMERE__', { value: { ...window.__QUILLMERE__, invoke }, configurable: true });
    render(<App initialRoute="/sign-in" />);
    await act(async () => vi.advanceTimersByTimeAsync(799));
    expect(invoke.mock.calls.filter(([c]) => c === 'plugin:window|show')).toHaveLength(0);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    const windowCalls = () => invoke.mock.calls.map(([c]) => c).filter((c) => c.startsWith('plugin:window|'));
    expect(windowCalls()).toEqual(['plugin:window|show', 'plugin:window|set_focus']);
    await act(async () => {
      answer(null);
      await vi.advanceTimersByTimeAsync(100);
    });
    expect(windowCalls()).toEqual(['plugin:window|show', 'plugin:window|set_focus']);
  });
});

describe('session expiry', () => {
  it.each([
    [{ reason: 'expired' }, SESSION_EXPIRED_TEXT],
    [null, SESSION_EXPIRED_TEXT],
    [{ reason: 'account_deleted' }, ACCOUNT_DELETED_TEXT],
  ])('%o → its notice on the sign-in screen until dismissed, logout and sign-in', async (payload, text) => {
    localStorage.setItem('qm_user_cache', CACHE);
    localStorage.setItem('qm_has_sync_data', '0');
    const b = inWindow({
      get_current_session: { value: { user_id: 'u1', user_name: 'N' } },
      get_user_profile: { value: { id: 'u1', first_name: 'N', email: 'e@x.io' } },
      logout: { value: null },
    });
    render(<App initialRoute="/discovery" />);
    await screen.findByText('Looking for devices');
    await waitFor(() => expect(b.callsOf('plugin:event|listen').some((c) => c.args.event === 'auth://session-expired')).toBe(true));
    vi.useFakeTimers({ toFake: ['setTimeout'] });
    await act(async () => b.emit('auth://session-expired', payload));
    await act(async () => {});
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByText('Your session ended')).toBeTruthy();
    expect(screen.getByText('Welcome back')).toBeTruthy();
    expect(b.callsOf('logout')).toHaveLength(1);
    expect(localStorage.getItem('qm_user_cache')).toBeNull();
    // It stays while nobody has read it, then goes for good.
    act(() => vi.advanceTimersByTime(60_000));
    expect(screen.queryByText(text)).not.toBeNull();
    await act(async () => screen.getByRole('button', { name: 'Dismiss' }).click());
    expect(screen.queryByText(text)).toBeNull();
    expect(sessionStorage.getItem('quillmere:sessionEnded:v1')).toBeNull();
  });

  it('a session the service ends while the launch restores it is not restored, and the sign-in screen says so', async () => {
    localStorage.setItem('qm_user_cache', CACHE);
    let session: unknown = { user_id: 'u1', user_name: 'N' };
    const b: ReturnType<typeof inWindow> = inWindow({
      get_current_session: () => ({ value: session }),
      get_user_profile: () => {
        // The refresh is refused: the core clears the session and says so.
        session = null;
        b.emit('auth://session-expired', { reason: 'expired' });
        return { appError: { kind: 'Auth', code: 'auth.session_expired', message: 'Refresh 401' } };
      },
      logout: { value: null },
    });
    render(<App initialRoute="/discovery" />);
    expect(await screen.findByText(SESSION_EXPIRED_TEXT)).toBeTruthy();
    // The restore asked again and found no session: it does not sign the page in behind the notice.
    await waitFor(() => expect(b.callsOf('get_current_session')).toHaveLength(2));
    await act(async () => {});
    expect(screen.getByText('Welcome back')).toBeTruthy();
    expect(screen.queryByText('Looking for devices')).toBeNull();
  });
});

describe('title bar', () => {
  it('under Windows: three buttons that follow the maximised state', async () => {
    useAgent(USER_AGENTS.windows);
    let maximized = false;
    const b = inWindow({ 'plugin:window|is_maximized': () => ({ value: maximized }), 'plugin:window|close': { text: 'no window' } });
    render(<TitleBar />);
    for (const name of ['Minimize', 'Maximize', 'Close']) expect(screen.getByRole('button', { name })).toBeTruthy();
    await waitFor(() => expect(b.callsOf('plugin:event|listen').length).toBe(1));
    maximized = true;
    await act(async () => b.emit('qm://window-resized', { width: 1000, height: 800 }));
    expect(await screen.findByRole('button', { name: 'Restore' })).toBeTruthy();
    await act(async () => screen.getByRole('button', { name: 'Close' }).click());
    await waitFor(() => expect(b.callsOf('log_from_frontend').some((c) => c.args.message === 'window.close failed')).toBe(true));
    const line = b.callsOf('log_from_frontend').find((c) => c.args.message === 'window.close failed')!;
    expect(line.args).toMatchObject({ level: 'warn', target: 'frontend::ui', fields: { component: 'TitleBar' } });
  });

  it('under macOS: the drag strip without buttons', () => {
    useAgent(USER_AGENTS.macos);
    render(<TitleBar />);
    expect(screen.getByTestId('title-bar').getAttribute('data-qm-drag-region')).toBe('');
    expect(screen.queryAllByRole('button')).toHaveLength(0);
  });

  it('under Linux: nothing over the content', () => {
    useAgent(USER_AGENTS.linux);
    render(<TitleBar />);
    expect(screen.queryByTestId('title-bar')).toBeNull();
  });
});

describe('error screen', () => {
  it('shows the crash, logs it and continues into a fresh page root', async () => {
    const b = inWindow();
    let fail = true;
    function Fragile() {
      if (fail) throw new Error('kaboom');
      return <div>Recovered</div>;
    }
    render(
      <MemoryRouter>
        <Routes>
          <Route
            path="*"
            element={
              <ErrorBoundary>
                <Fragile />
                <Where />
              </ErrorBoundary>
            }
          />
        </Routes>
      </MemoryRouter>,
    );
    expect(screen.getByText('Something broke')).toBeTruthy();
    expect(
      screen.getByText('The app caught an error before it could blank the screen. Your local data is safe; you can reload to recover.'),
    ).toBeTruthy();
    const details = screen.getByTestId('error-details').textContent!;
    expect(details.startsWith('kaboom')).toBe(true);
    expect(details).toContain('Component stack:');
    await waitFor(() => expect(b.callsOf('log_from_frontend').some((c) => c.args.level === 'error')).toBe(true));
    const line = b.callsOf('log_from_frontend').find((c) => c.args.level === 'error')!;
    expect(line.args.target).toBe('frontend::ui');
    expect(line.args.fields).toMatchObject({ component: 'ErrorBoundary', error_message: 'kaboom' });
    expect(String((line.args.fields as Record<string, unknown>).componentStack)).toContain('Fragile');
    fail = false;
    act(() => screen.getByRole('button', { name: 'Continue' }).click());
    expect(screen.getByText('Recovered')).toBeTruthy();
  });
});
