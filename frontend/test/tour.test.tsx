import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useEffect, useState } from 'react';
import { MemoryRouter, Route, Routes, useNavigate, type NavigateFunction } from 'react-router';
import { installMockBridge, type MockBridge } from './mockBridge';
import { quietConsole } from './quietConsole';
import { USER_CACHE_KEY } from '../src/state/routes';
import { UserStore } from '../src/state/user/UserStore';
import { GuidedTour, STEP_SEARCH_MS } from '../src/tour/GuidedTour';
import { bubblePosition, scrollBlockFor, spotlightBox } from '../src/tour/geometry';
import { seenTourTargets, tourActive, tourStepShowing } from '../src/tour/tourFlags';

let bridge: MockBridge;
let go: NavigateFunction;
// The drawn size of each tour target; a missing entry is drawn with no size.
let rects: Record<string, { top: number; left: number; width: number; height: number }>;
const connectClicks = vi.fn();

function Navigator() {
  const navigate = useNavigate();
  useEffect(() => {
    go = navigate;
  });
  return null;
}

function DeviceScreen() {
  const [busy] = useState(false);
  return (
    <button type="button" data-tour="device-primary" disabled={busy || rects['device-primary'] === undefined} onClick={connectClicks}>
      <span>Connect</span>
    </button>
  );
}

function screens() {
  return (
    <Routes>
      <Route
        path="/discovery"
        element={
          <>
            <div data-tour="discovery-radar">radar</div>
            <button type="button" data-tour="discovery-existing-backup">
              Use existing backup
            </button>
          </>
        }
      />
      <Route path="/device" element={<DeviceScreen />} />
      <Route
        path="/sync"
        element={
          <>
            <div data-tour="syncing-progress" />
            <button type="button" data-tour="syncing-cancel">
              Stop sync
            </button>
          </>
        }
      />
      <Route
        path="/stats"
        element={
          <>
            <div data-tour="stats-summary" />
            <button type="button" data-tour="stats-view-chats">
              View Chats
            </button>
            <a href="#help" data-tour="nav-help">
              Help
            </a>
          </>
        }
      />
      <Route
        path="/selective-chats"
        element={
          <>
            <button type="button" role="checkbox" aria-checked="false">
              Select Sam
            </button>
            <button type="button" data-tour="selective-quill">
              Quill
            </button>
          </>
        }
      />
      <Route path="*" element={null} />
    </Routes>
  );
}

async function mount(path: string) {
  render(
    <UserStore>
      <MemoryRouter initialEntries={[path]}>
        <Navigator />
        {screens()}
        <GuidedTour />
      </MemoryRouter>
    </UserStore>,
  );
  await tick();
}

const tick = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const bubble = () => screen.queryByRole('dialog', { name: 'Tutorial' });
const bubbleText = () => bubble()?.querySelector('p')?.textContent ?? null;
const button = (name: string) => screen.getByRole('button', { name });
const navigate = async (to: string) => {
  await act(async () => {
    await go(to);
  });
  await tick(STEP_SEARCH_MS);
};

const rect = (top: number) => ({ top, left: 100, width: 200, height: 60 });

beforeEach(() => {
  vi.useFakeTimers();
  quietConsole();
  connectClicks.mockReset();
  localStorage.setItem(USER_CACHE_KEY, JSON.stringify({ id: 'u1', name: 'Ada Byron', email: 'ada@example.com' }));
  rects = {
    'discovery-radar': rect(100),
    'discovery-existing-backup': rect(300),
    'device-primary': rect(200),
    'syncing-progress': rect(100),
    'syncing-cancel': rect(300),
    'stats-summary': rect(100),
    'stats-view-chats': rect(300),
    'nav-help': rect(500),
  };
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
    const r = rects[this.getAttribute('data-tour') ?? ''] ?? { top: 0, left: 0, width: 0, height: 0 };
    return { ...r, x: r.left, y: r.top, right: r.left + r.width, bottom: r.top + r.height, toJSON: () => r } as DOMRect;
  });
  bridge = installMockBridge({ log_from_frontend: { value: null }, list_sync_runs: { value: [] } });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  localStorage.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('tour', () => {
  it('an account with a run sees no bubble', async () => {
    bridge.reply('list_sync_runs', { value: [{ id: 'r1' }] });
    await mount('/discovery');
    await tick(STEP_SEARCH_MS * 2);
    expect(bridge.callsOf('list_sync_runs')[0].args).toEqual({ limit: 1 });
    expect(bubble()).toBeNull();
    expect(tourActive.get()).toBe(false);
  });

  it('a failing run check shows no tour', async () => {
    bridge.reply('list_sync_runs', { appError: { kind: 'Network', message: 'offline' } });
    await mount('/discovery');
    await tick(STEP_SEARCH_MS * 2);
    expect(bubble()).toBeNull();
  });

  it('walks a new account through discovery; Escape hides the rest for this mount', async () => {
    await mount('/discovery');
    expect(bubbleText()).toBe("Plug your iPhone into this computer with a USB cable and unlock it. We'll detect it automatically.");
    expect(screen.getByTestId('tour-dots').children).toHaveLength(2);
    expect(button('Skip tutorial')).toBeTruthy();
    expect(document.activeElement).toBe(button('Next'));
    expect(tourActive.get()).toBe(true);
    expect(tourStepShowing.get()).toBe(true);

    fireEvent.click(button('Next'));
    await tick(STEP_SEARCH_MS);
    expect(bubbleText()).toBe('Already backed up this iPhone on this computer? Use that backup instead.');
    expect(button('Got it')).toBeTruthy();

    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(bubble()).toBeNull();
    await tick(STEP_SEARCH_MS * 4);
    expect(bubble()).toBeNull();
    expect(tourStepShowing.get()).toBe(false);
    await navigate('/stats');
    await navigate('/discovery');
    expect(bubble()).toBeNull();
  });

  it('"Skip tutorial" ends the tour for the rest of the mount', async () => {
    await mount('/discovery');
    fireEvent.click(button('Skip tutorial'));
    await navigate('/stats');
    expect(bubble()).toBeNull();
    expect(tourActive.get()).toBe(false);
  });

  it('skips a disabled or zero-size target until it is usable', async () => {
    const drawn = rects['device-primary'];
    delete rects['device-primary'];
    await mount('/device');
    await tick(STEP_SEARCH_MS * 2);
    expect(bubble()).toBeNull();
    rects['device-primary'] = drawn;
    cleanup();
    await mount('/device');
    expect(bubbleText()).toBe('Click here. If your iPhone asks, tap Trust and enter your passcode.');
    expect(screen.queryByTestId('tour-dots')).toBeNull();
  });

  it('a zero-size target that gets a size is shown at the next search', async () => {
    const drawn = rects['discovery-radar'];
    rects['discovery-radar'] = { top: 0, left: 0, width: 0, height: 0 };
    rects['discovery-existing-backup'] = { top: 0, left: 0, width: 0, height: 0 };
    await mount('/discovery');
    expect(bubble()).toBeNull();
    rects['discovery-radar'] = drawn;
    await tick(STEP_SEARCH_MS);
    expect(bubbleText()).toMatch(/^Plug your iPhone/);
    expect(button('Got it')).toBeTruthy();
  });

  it('a click inside the highlighted element marks the step seen and still reaches the element', async () => {
    await mount('/device');
    fireEvent.click(screen.getByText('Connect'));
    expect(connectClicks).toHaveBeenCalledTimes(1);
    expect(bubble()).toBeNull();
    expect(seenTourTargets.has('device-primary')).toBe(true);
  });

  it('the panels catch clicks outside the target, and the ring surrounds it', async () => {
    await mount('/device');
    const panels = document.querySelectorAll<HTMLElement>('[data-tour-panel]');
    expect(panels).toHaveLength(4);
    fireEvent.click(panels[0]);
    expect(bubble()).not.toBeNull();
    const ring = document.querySelector<HTMLElement>('[data-tour-ring]')!;
    expect([ring.style.top, ring.style.left, ring.style.width, ring.style.height]).toEqual(['194px', '94px', '212px', '72px']);
  });

  it('Tab moves round the highlighted element and the bubble buttons', async () => {
    await mount('/device');
    const target = screen.getByText('Connect').closest('button')!;
    expect(document.activeElement).toBe(button('Got it'));
    fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
    expect(document.activeElement).toBe(target);
    fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
    expect(document.activeElement).toBe(button('Skip tutorial'));
    fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(target);
    fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(button('Got it'));
  });

  it('after the first run and leaving /sync only the stats steps remain', async () => {
    await mount('/sync');
    expect(bubbleText()).toMatch(/^Your messages and media are uploading/);
    bridge.reply('list_sync_runs', { value: [{ id: 'r1' }] });
    await navigate('/stats');
    expect(bridge.callsOf('list_sync_runs')).toHaveLength(2);
    expect(bubbleText()).toBe("Here's what was synced in this run.");
    expect(screen.getByTestId('tour-dots').children).toHaveLength(3);

    await navigate('/discovery');
    expect(bubble()).toBeNull();
    expect(tourActive.get()).toBe(false);

    await navigate('/stats');
    fireEvent.click(button('Next'));
    await tick(STEP_SEARCH_MS);
    fireEvent.click(button('Next'));
    await tick(STEP_SEARCH_MS);
    expect(bubbleText()).toBe('Stuck or have questions? Help has guides for every step.');
    fireEvent.click(button('Finish'));
    await tick(STEP_SEARCH_MS);
    expect(bubble()).toBeNull();
    expect(tourActive.get()).toBe(false);
  });

  it.each([
    ['"Skip tutorial"', 'discovery', 'Skip tutorial'],
    ['"Finish"', 'stats', null],
  ])('an account that ended the tour with %s does not see it again after a cancelled first sync', async (_, route, skipLabel) => {
    await mount(`/${route}`);
    if (skipLabel) fireEvent.click(button(skipLabel));
    else {
      for (const label of ['Next', 'Next', 'Finish']) {
        fireEvent.click(button(label));
        await tick(STEP_SEARCH_MS);
      }
    }
    expect(bubble()).toBeNull();
    // The cancelled sync left no run, and the next launch mounts the tour afresh on the device screen.
    cleanup();
    await mount('/device');
    await tick(STEP_SEARCH_MS * 2);
    expect(bubble()).toBeNull();
    expect(tourActive.get()).toBe(false);

    cleanup();
    localStorage.setItem(USER_CACHE_KEY, JSON.stringify({ id: 'u2', name: 'Grace Hopper', email: 'grace@example.com' }));
    await mount('/device');
    expect(bubbleText()).toMatch(/^Click here/);
  });

  it('scrolls a target below the fold into view before its step and keeps the bubble inside the window', async () => {
    vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(900);
    vi.spyOn(window, 'innerHeight', 'get').mockReturnValue(700);
    rects['device-primary'] = { top: 983, left: 660, width: 196, height: 44 };
    const scrolled = vi.fn<(options?: ScrollIntoViewOptions) => void>(function (this: Element) {
      rects['device-primary'] = { top: 328, left: 660, width: 196, height: 44 };
    });
    Object.defineProperty(Element.prototype, 'scrollIntoView', { value: scrolled, configurable: true, writable: true });
    try {
      await mount('/device');
      expect(scrolled).toHaveBeenCalledTimes(1);
      expect(scrolled.mock.contexts[0]).toBe(screen.getByText('Connect').closest('button'));
      expect(scrolled.mock.calls[0][0]).toEqual({ block: 'center', inline: 'nearest' });
      const ring = document.querySelector<HTMLElement>('[data-tour-ring]')!;
      expect(ring.style.top).toBe('322px');
      const top = parseFloat(bubble()!.style.top);
      expect(top).toBe(390);
      // The search goes on every 250 ms without pulling the page back while the step stays the same.
      await tick(STEP_SEARCH_MS * 3);
      expect(scrolled).toHaveBeenCalledTimes(1);
    } finally {
      delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
    }
  });

  it('brings back a shown target that later content pushes below the fold, until the user scrolls', async () => {
    vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(900);
    vi.spyOn(window, 'innerHeight', 'get').mockReturnValue(700);
    rects['device-primary'] = { top: 328, left: 660, width: 196, height: 44 };
    const scrolled = vi.fn<(options?: ScrollIntoViewOptions) => void>(function (this: Element) {
      rects['device-primary'] = { top: 328, left: 660, width: 196, height: 44 };
    });
    Object.defineProperty(Element.prototype, 'scrollIntoView', { value: scrolled, configurable: true, writable: true });
    try {
      await mount('/device');
      expect(bubbleText()).toMatch(/^Click here/);
      expect(scrolled).not.toHaveBeenCalled();
      // A card above it finishes loading: the button now sits below the window's bottom edge.
      rects['device-primary'] = { top: 754, left: 660, width: 196, height: 44 };
      await tick(STEP_SEARCH_MS * 2);
      expect(scrolled).toHaveBeenCalledTimes(1);
      expect(document.querySelector<HTMLElement>('[data-tour-ring]')!.style.top).toBe('322px');
      // Once the user scrolls the page themselves, it is left where they put it.
      fireEvent.wheel(window, { deltaY: 300 });
      rects['device-primary'] = { top: 754, left: 660, width: 196, height: 44 };
      await tick(STEP_SEARCH_MS * 3);
      expect(scrolled).toHaveBeenCalledTimes(1);
    } finally {
      delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
    }
  });

  it('the Quill hint dims and catches nothing and leaves the focus and Tab alone', async () => {
    rects['selective-quill'] = rect(400);
    await mount('/selective-chats');
    const sam = screen.getByRole('checkbox', { name: 'Select Sam' });
    sam.focus();
    await tick(STEP_SEARCH_MS);
    expect(bubbleText()).toBe('When you’re ready, click Quill to start syncing.');
    expect(document.querySelectorAll('[data-tour-panel]')).toHaveLength(0);
    expect(document.activeElement).toBe(sam);
    expect(fireEvent.keyDown(sam, { key: 'Tab' })).toBe(true);
  });

  it('once a later route showed a step, going back shows no second tour, also after a new mount', async () => {
    await mount('/discovery');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await navigate('/device');
    expect(bubbleText()).toMatch(/^Click here/);
    fireEvent.click(button('Got it'));
    await navigate('/sync');
    expect(bubbleText()).toMatch(/^Your messages and media are uploading/);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    // A cancelled sync, or the Devices entry, leads back to the device screen.
    await navigate('/device');
    await tick(STEP_SEARCH_MS * 2);
    expect(bubble()).toBeNull();
    cleanup();
    await mount('/device');
    await tick(STEP_SEARCH_MS * 2);
    expect(bubble()).toBeNull();

    cleanup();
    localStorage.setItem(USER_CACHE_KEY, JSON.stringify({ id: 'u2', name: 'Grace Hopper', email: 'grace@example.com' }));
    await mount('/device');
    expect(bubbleText()).toMatch(/^Click here/);
  });

  it('a new mount forgets the targets seen before', async () => {
    await mount('/device');
    fireEvent.click(button('Got it'));
    expect(seenTourTargets.has('device-primary')).toBe(true);
    cleanup();
    await mount('/device');
    expect(bubbleText()).toMatch(/^Click here/);
  });

  it.each([
    ['below the target when it fits', { top: 100, left: 450, width: 100, height: 40 }, 1000, 700, { top: 158, left: 340 }],
    ['above the target', { top: 600, left: 450, width: 100, height: 40 }, 1000, 700, { top: 412, left: 340 }],
    ['beside the target when neither fits, not over it', { top: 100, left: 20, width: 60, height: 80 }, 1000, 300, { top: 94, left: 98 }],
    ['left of the target when only that side has room', { top: 100, left: 600, width: 360, height: 80 }, 1000, 300, { top: 94, left: 262 }],
    ['at the bottom margin when nothing else fits', { top: 100, left: 20, width: 960, height: 80 }, 1000, 300, { top: 118, left: 340 }],
    ['inside the right margin', { top: 100, left: 950, width: 40, height: 40 }, 1000, 700, { top: 158, left: 668 }],
  ])('places the bubble %s', (_, target, w, h, expected) => {
    expect(bubblePosition(spotlightBox(target, w, h), w, h)).toEqual(expected);
  });

  it.each([
    ['a target wholly below the window', { top: 983, left: 660, width: 196, height: 44 }, 900, 700],
    ['a target whose lower half is cut', { top: 860, left: 600, width: 200, height: 80 }, 1400, 900],
    ['a target above the window', { top: -300, left: 100, width: 200, height: 60 }, 900, 700],
  ])('keeps the bubble fully inside the window for %s', (_, target, w, h) => {
    const bubbleHeight = 124;
    const place = bubblePosition(spotlightBox(target, w, h), w, h, bubbleHeight);
    expect(place.top).toBeGreaterThanOrEqual(12);
    expect(place.top + bubbleHeight).toBeLessThanOrEqual(h - 12);
    expect(place.left).toBeGreaterThanOrEqual(12);
    expect(place.left + 320).toBeLessThanOrEqual(w - 12);
  });

  it.each([
    ['inside', { top: 300, left: 100, width: 200, height: 40 }, null],
    ['below the fold', { top: 983, left: 100, width: 200, height: 40 }, 'center'],
    ['partly right of the window', { top: 300, left: 800, width: 200, height: 40 }, 'center'],
    ['taller than the window', { top: 400, left: 100, width: 200, height: 900 }, 'start'],
  ])('scrolls a target that is %s', (_, target, expected) => {
    expect(scrollBlockFor(target, 900, 700)).toBe(expected);
  });

  it('clips the spotlight to the window', () => {
    expect(spotlightBox({ top: 2, left: 3, width: 2000, height: 50 }, 1000, 700)).toEqual({ top: 0, left: 0, right: 1000, bottom: 58 });
  });

  it('a tall bubble in a short window sits 12 px from the top', () => {
    expect(bubblePosition({ top: 100, left: 100, right: 200, bottom: 150 }, 1000, 200, 400).top).toBe(12);
  });
});
