// The guidance that differs by platform: Linux users are sent to usbmuxd and libimobiledevice, never
// to Apple's Windows or Mac software; Windows and Mac users keep their own texts.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { installMockBridge, type MockBridge } from './mockBridge';
import { quietConsole } from './quietConsole';
import { renderHelp, renderScreen } from './screenHarness';
import USER_AGENTS from './userAgents.json';
import env from './fixtures/check-env.json';
import backups from './fixtures/existing-backups.json';
import { App } from '../src/app/App';
import { DiscoveryScreen, resetAutoOpenForTests } from '../src/screens/discovery/DiscoveryScreen';

let bridge: MockBridge;

beforeEach(() => {
  vi.useFakeTimers();
  quietConsole();
  resetAutoOpenForTests();
  bridge = installMockBridge({
    log_from_frontend: { value: null },
    'plugin:window|show': { value: null },
    'plugin:window|set_focus': { value: null },
    get_current_session: { value: null },
    start_device_polling: { value: null },
    stop_device_polling: { value: null },
    check_env: { value: env.ready },
    count_pending_failed_attachments: { value: 0 },
    list_existing_backups: { value: backups.none },
  });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  localStorage.clear();
  sessionStorage.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));

async function pageText(platform: keyof typeof USER_AGENTS, page: 'sign-in' | 'discovery' | 'help'): Promise<string> {
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(USER_AGENTS[platform]);
  if (page === 'sign-in') render(<App initialRoute="/sign-in" />);
  else if (page === 'discovery') renderScreen('/discovery', <DiscoveryScreen />);
  else {
    // The articles that differ, each opened through its address as a link would.
    let text = '';
    for (const hash of ['#getting-started', '#sync-from-mac', '#troubleshooting']) {
      renderHelp(hash);
      await settle();
      text += document.getElementById(hash.slice(1))?.textContent ?? '';
      cleanup();
    }
    return text;
  }
  await settle();
  return document.body.textContent ?? '';
}

const APPLE_SOFTWARE = /Apple Devices|iTunes|Finder|Microsoft Store|Mac or Windows/;

describe('platform wording', () => {
  it.each([
    ['sign-in', 'to your online archive, right from this Linux computer — all in one elegant place.'],
    ['discovery', "Make sure the usbmuxd service is running and your iPhone is unlocked, and that you've tapped Trust This Computer."],
  ] as const)('the %s screen speaks of Linux on Linux', async (page, text) => {
    const shown = await pageText('linux', page);
    expect(shown).toContain(text);
    expect(shown).not.toMatch(APPLE_SOFTWARE);
  });

  it.each([
    ['windows', 'sign-in', 'to your Mac or Windows computer — all in one elegant place.'],
    ['macos', 'sign-in', 'to your Mac or Windows computer — all in one elegant place.'],
    ['windows', 'discovery', "Make sure iTunes or Finder sees your iPhone, and that you've tapped Trust This Computer."],
    ['macos', 'discovery', "Make sure iTunes or Finder sees your iPhone, and that you've tapped Trust This Computer."],
  ] as const)('on %s the %s screen keeps its text', async (platform, page, text) => {
    expect(await pageText(platform, page)).toContain(text);
  });

  it('help on Linux names usbmuxd and libimobiledevice and never Apple’s Windows software', async () => {
    const shown = await pageText('linux', 'help');
    for (const text of [
      'Linux — usbmuxd and libimobiledevice',
      'Quillmere makes the backup itself, so you need no other backup program.',
      'Check that usbmuxd is running',
      'Install usbmuxd and libimobiledevice',
      'Make sure the usbmuxd service is running: systemctl status usbmuxd.',
      'This option is only on a Mac. On this computer, sync from your iPhone as usual.',
    ]) {
      expect(shown).toContain(text);
    }
    expect(shown).not.toMatch(/Apple Devices|iTunes|Microsoft Store|On Windows/);
  });

  it('the help centre on Linux offers the Mac-only sync as a Mac’s, never this computer’s', async () => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(USER_AGENTS.linux);
    renderHelp('');
    await settle();
    const shown = document.body.textContent ?? '';
    expect(shown).toContain('On a Mac, sync your iMessages from its Messages app — no iPhone needed.');
    expect(shown).not.toContain('from this Mac');
  });

  it.each(['windows', 'macos'] as const)('help on %s keeps Apple Devices', async (platform) => {
    const shown = await pageText(platform, 'help');
    expect(shown).toContain('Windows — install Apple Devices first');
    expect(shown).toContain('On Windows, make sure Apple Devices is installed.');
    expect(shown).not.toContain('usbmuxd');
  });
});
