import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, renderHook, screen } from '@testing-library/react';
import { ToastProvider, useToast, type ToastApi } from '../src/ui/ToastService';
import { Loader } from '../src/ui/Loader';
import { Icon, ICON_NAMES } from '../src/ui/Icon';
import { PageHeader } from '../src/ui/PageHeader';
import { InfoTooltip } from '../src/ui/InfoTooltip';
import { CLEARANCE_CHECK_MS, clearance } from '../src/ui/clearOfControls';
import { SyncPicture } from '../src/screens/sync/SyncPicture';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function withToasts(): { api: () => ToastApi } {
  let api: ToastApi | undefined;
  function Grab() {
    api = useToast();
    return null;
  }
  render(
    <ToastProvider>
      <Grab />
    </ToastProvider>,
  );
  return { api: () => api! };
}

const stack = (position: string) => document.querySelector(`[data-toast-stack="${position}"]`)!;

describe('toasts', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it('one toast per message and tone', () => {
    const { api } = withToasts();
    let a = 0;
    let b = 0;
    let c = 0;
    act(() => {
      a = api().show('Saved', { tone: 'success' });
      b = api().show('Saved', { tone: 'success' });
      c = api().show('Saved', { tone: 'error' });
    });
    expect(b).toBe(a);
    expect(c).not.toBe(a);
    expect(screen.getAllByText('Saved')).toHaveLength(2);
  });

  it('closes after 4000 ms by default; duration 0 stays until dismissed', () => {
    const { api } = withToasts();
    const onManualDismiss = vi.fn();
    act(() => {
      api().show('Brief');
      api().show('Stays', { durationMs: 0, onManualDismiss });
    });
    act(() => vi.advanceTimersByTime(3999));
    expect(screen.queryByText('Brief')).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByText('Brief')).toBeNull();
    act(() => vi.advanceTimersByTime(60_000));
    expect(screen.queryByText('Stays')).not.toBeNull();
    act(() => screen.getByRole('button', { name: 'Dismiss' }).click());
    expect(screen.queryByText('Stays')).toBeNull();
    expect(onManualDismiss).toHaveBeenCalledTimes(1);
  });

  it('keeps each position in its own stack', () => {
    const { api } = withToasts();
    act(() => {
      api().show('Up top', { position: 'top-center' });
      api().show('Below');
    });
    expect(stack('top-center').textContent).toContain('Up top');
    expect(stack('bottom-right').textContent).not.toContain('Up top');
    expect(stack('bottom-right').textContent).toContain('Below');
  });

  it('runs the action and closes the toast', () => {
    const { api } = withToasts();
    const onClick = vi.fn();
    act(() => {
      api().show('Undo?', { action: { label: 'Undo', onClick }, durationMs: 0 });
    });
    act(() => screen.getByRole('button', { name: 'Undo' }).click());
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(screen.queryByText('Undo?')).toBeNull();
  });

  it('does nothing outside a provider', () => {
    const { result } = renderHook(() => useToast());
    expect(result.current.show('Lost')).toBe(0);
    expect(() => result.current.dismiss(1)).not.toThrow();
  });
});

describe('floating things keep clear of controls', () => {
  const box = { top: 624, bottom: 684, left: 464, right: 884 };
  it.each([
    ['stays home over nothing', [], 'up', 0],
    ['stays home beside a button', [{ top: 610, bottom: 650, left: 300, right: 440 }], 'up', 0],
    ['rises above a dialog button', [{ top: 610, bottom: 650, left: 614, right: 680 }], 'up', 82],
    [
      'rises past two buttons one above the other',
      [
        { top: 610, bottom: 650, left: 614, right: 680 },
        { top: 560, bottom: 600, left: 470, right: 560 },
      ],
      'up',
      132,
    ],
    ['stays home when no place within reach is clear', [{ top: 20, bottom: 690, left: 600, right: 700 }], 'up', 0],
    ['goes down past a header button', [{ top: 600, bottom: 640, left: 470, right: 500 }], 'down', 24],
  ] as const)('%s', (_, controls, direction, expected) => {
    expect(clearance(box, controls, direction, 600)).toBe(expected);
  });

  it('a toast over a dialog button moves above it, and back once the button is gone', () => {
    vi.useFakeTimers();
    vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(900);
    vi.spyOn(window, 'innerHeight', 'get').mockReturnValue(700);
    const done = { top: 610, bottom: 650, left: 614, right: 680 };
    const rectOf = (el: Element) => {
      const stackEl = el.closest('[data-toast-stack="bottom-right"]');
      if (stackEl) {
        const lifted = Number(/\+ (\d+)px\)$/.exec((stackEl as HTMLElement).style.bottom)?.[1] ?? 0);
        return { top: 624 - lifted, bottom: 684 - lifted, left: 464, right: 884 };
      }
      if (el.textContent === 'Done') return done;
      return { top: 0, bottom: 0, left: 0, right: 0 };
    };
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const r = rectOf(this);
      return { ...r, x: r.left, y: r.top, width: r.right - r.left, height: r.bottom - r.top, toJSON: () => r } as DOMRect;
    });
    const inside = (r: { top: number; bottom: number; left: number; right: number }, x: number, y: number) =>
      x >= r.left && x < r.right && y >= r.top && y < r.bottom;
    Object.defineProperty(document, 'elementsFromPoint', {
      configurable: true,
      value: (x: number, y: number) =>
        [...document.querySelectorAll('.qm-toast, button')]
          .filter((el) => inside(rectOf(el), x, y))
          .sort((a) => (a.closest('.qm-toast') ? -1 : 1)),
    });
    try {
      let api: ToastApi | undefined;
      function Dialog({ open }: { open: boolean }) {
        api = useToast();
        return open ? <button type="button">Done</button> : null;
      }
      const { rerender } = render(
        <ToastProvider>
          <Dialog open />
        </ToastProvider>,
      );
      act(() => {
        api!.show('Exported logs', { durationMs: 0 });
      });
      act(() => vi.advanceTimersByTime(CLEARANCE_CHECK_MS));
      expect((stack('bottom-right') as HTMLElement).style.bottom).toBe('calc(var(--qm-toast-bottom, 16px) + 82px)');
      rerender(
        <ToastProvider>
          <Dialog open={false} />
        </ToastProvider>,
      );
      act(() => vi.advanceTimersByTime(CLEARANCE_CHECK_MS));
      expect((stack('bottom-right') as HTMLElement).style.bottom).toBe('calc(var(--qm-toast-bottom, 16px) + 0px)');
    } finally {
      delete (document as { elementsFromPoint?: unknown }).elementsFromPoint;
    }
  });
});

describe('loader', () => {
  it('turns its captions every 2800 ms and wraps around', () => {
    vi.useFakeTimers();
    render(<Loader messages={['A', 'B', 'C']} />);
    const caption = () => document.querySelector('.qm-loader-caption')?.textContent;
    expect(caption()).toBe('A');
    act(() => vi.advanceTimersByTime(2800));
    expect(caption()).toBe('B');
    act(() => vi.advanceTimersByTime(2800));
    expect(caption()).toBe('C');
    act(() => vi.advanceTimersByTime(2800));
    expect(caption()).toBe('A');
    expect(screen.getByRole('status').getAttribute('aria-label')).toBe('A');
  });

  it('keeps a single caption and is named "Loading" without one', () => {
    vi.useFakeTimers();
    const { rerender } = render(<Loader messages="Only" />);
    act(() => vi.advanceTimersByTime(10_000));
    expect(document.querySelector('.qm-loader-caption')?.textContent).toBe('Only');
    rerender(<Loader />);
    expect(screen.getByRole('status').getAttribute('aria-label')).toBe('Loading');
    expect(document.querySelector('.qm-loader-caption')).toBeNull();
  });

  it.each([
    [true, 0],
    [false, 1],
  ])('with reduced motion %s adds %i pointer listeners', (reduced, expected) => {
    vi.spyOn(window, 'matchMedia').mockImplementation(
      (query: string) => ({ matches: reduced && query === '(prefers-reduced-motion: reduce)' }) as MediaQueryList,
    );
    const add = vi.spyOn(window, 'addEventListener');
    render(<Loader />);
    expect(add.mock.calls.filter(([type]) => type === 'mousemove')).toHaveLength(expected);
  });
});

describe('icons, header and tooltip', () => {
  it('has 44 glyphs, each drawn; an unknown name draws nothing', () => {
    expect(ICON_NAMES).toHaveLength(44);
    const { container } = render(
      <>
        {ICON_NAMES.map((name) => (
          <Icon key={name} name={name} />
        ))}
        <Icon name="nope" />
      </>,
    );
    const svgs = [...container.querySelectorAll('svg')];
    for (const svg of svgs.slice(0, 44)) expect(svg.querySelectorAll('path').length).toBeGreaterThan(0);
    expect(svgs[44].querySelectorAll('path')).toHaveLength(0);
    expect(svgs[0].getAttribute('class')).toBe('inline-block align-middle');
  });

  it('the header shows its back button only with onBack', () => {
    const onBack = vi.fn();
    const { rerender } = render(<PageHeader title="Title" subtitle="Sub" />);
    expect(screen.queryByRole('button', { name: 'Go back' })).toBeNull();
    rerender(<PageHeader title="Title" onBack={onBack} actions={<button>Act</button>} />);
    act(() => screen.getByRole('button', { name: 'Go back' }).click());
    expect(onBack).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('heading', { name: 'Title' })).toBeTruthy();
  });

  it('the tooltip opens on click and closes on Escape', async () => {
    render(<InfoTooltip />);
    const button = screen.getByRole('button', { name: 'What photos and files include' });
    act(() => button.click());
    expect(screen.getByRole('tooltip').textContent).toContain('Duplicates aren’t counted');
    expect(button.getAttribute('aria-expanded')).toBe('true');
    const { fireEvent } = await import('@testing-library/react');
    fireEvent.keyDown(button, { key: 'Escape' });
    expect(screen.queryByRole('tooltip')).toBeNull();
  });
});

describe('sync picture', () => {
  it('names each source node as a person knows the source', () => {
    const { container } = render(
      <SyncPicture sources={['imessage', 'whatsapp', 'gallery']} percent={40} caption="Syncing" starting={false} />,
    );
    const nodes = [...container.querySelectorAll('g > text')].map((t) => t.textContent);
    expect(nodes.slice(0, 3)).toEqual(['iM', 'WA', 'Ph']);
  });
});
