import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { installMockBridge, type MockBridge } from './mockBridge';
import { currentPath, renderScreen } from './screenHarness';
import { quietConsole } from './quietConsole';
import { FloatingHelpButton, floatingHelpHidden, type HelpButtonSituation } from '../src/screens/help/FloatingHelpButton';
import { BackupProvider } from '../src/state/backup/BackupContext';
import { SyncStoresProvider } from '../src/state/sync/SyncStores';
import { tourStepShowing } from '../src/tour/tourFlags';
import * as analytics from '../src/core/analytics';

let bridge: MockBridge;

beforeEach(() => {
  quietConsole();
  bridge = installMockBridge({ log_from_frontend: { value: null } });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  tourStepShowing.set(false);
  sessionStorage.clear();
  vi.restoreAllMocks();
});

describe('floating help button', () => {
  const idle: HelpButtonSituation = {
    pathname: '/discovery',
    tourStepShowing: false,
    backup: { progress: null, complete: null, error: null },
    syncPhases: [null, null, null],
  };

  it.each<[string, Partial<HelpButtonSituation>, boolean]>([
    ['on /discovery when nothing runs', {}, false],
    ['on /stats when nothing runs', { pathname: '/stats' }, false],
    ['on /help', { pathname: '/help' }, true],
    ['on /sync', { pathname: '/sync' }, true],
    ['on /sync-history', { pathname: '/sync-history' }, true],
    ['on /selective-chats', { pathname: '/selective-chats' }, true],
    ['while a tour step shows', { tourStepShowing: true }, true],
    ['during a backup', { backup: { progress: { phase: 'in_progress', percent: 12 }, complete: null, error: null } }, true],
    ['after a finished backup', { backup: { progress: { phase: 'complete', percent: 100 }, complete: null, error: null } }, false],
    ['after a cancelled backup', { backup: { progress: { phase: 'cancelled', percent: 10 }, complete: null, error: null } }, false],
    ['during a sync', { syncPhases: [null, 'uploading_batches', null] }, true],
    ['after a sync', { syncPhases: ['complete', 'failed', null] }, false],
  ])('%s', (_, change, hidden) => {
    expect(floatingHelpHidden({ ...idle, ...change })).toBe(hidden);
  });

  it('records help_opened and opens the help centre', async () => {
    const track = vi.spyOn(analytics, 'track');
    renderScreen('/discovery', <FloatingHelpButton />);
    fireEvent.click(screen.getByRole('button', { name: 'Open Help' }));
    expect(track).toHaveBeenCalledWith('help_opened', { source: 'floating_button' });
    expect(currentPath()).toBe('/help');
  });

  it('goes away while a tour step shows', async () => {
    render(
      <BackupProvider>
        <SyncStoresProvider>
          <MemoryRouter initialEntries={['/stats']}>
            <FloatingHelpButton />
          </MemoryRouter>
        </SyncStoresProvider>
      </BackupProvider>,
    );
    expect(screen.queryByRole('button', { name: 'Open Help' })).not.toBeNull();
    act(() => tourStepShowing.set(true));
    expect(screen.queryByRole('button', { name: 'Open Help' })).toBeNull();
  });

  it.each([
    ['im', 'uploading_messages', true],
    ['wa', 'uploading_media', true],
    ['gallery', 'uploading_batches', true],
    ['gallery', 'complete', false],
  ])('reads the %s store: phase %s hides it %s', (member, phase, hidden) => {
    const state = { phase, done: 1, total: 4, phaseText: '', error: null, summary: null };
    sessionStorage.setItem('quillmere:syncState:v1', JSON.stringify({ [member]: state }));
    renderScreen('/stats', <FloatingHelpButton />);
    expect(screen.queryByRole('button', { name: 'Open Help' }) === null).toBe(hidden);
  });

  it('stays away while the backup store reports a running backup', async () => {
    renderScreen('/discovery', <FloatingHelpButton />);
    await waitFor(() => expect(bridge.callsOf('plugin:event|listen').some((c) => c.args.event === 'backup-progress')).toBe(true));
    await act(async () => bridge.emit('backup-progress', { phase: 'in_progress', percent: 30, mode: 'incremental' }));
    expect(screen.queryByRole('button', { name: 'Open Help' })).toBeNull();
    await act(async () => bridge.emit('backup-progress', { phase: 'complete', percent: 100, mode: 'incremental' }));
    expect(screen.queryByRole('button', { name: 'Open Help' })).not.toBeNull();
  });
});
