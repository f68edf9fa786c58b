import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { CoverageBadge, DateRangeCard, MonthCalendar, NoticeStack, type DateRangeSelection } from '../src/selection/blocks';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(2024, 2, 15, 14, 0, 0));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const day = (key: string) => document.querySelector<HTMLButtonElement>(`[data-date="${key}"]`);
const shownMonth = () => {
  const [month, year] = screen.getAllByRole('combobox') as HTMLSelectElement[];
  return `${month.selectedOptions[0].text} ${year.value}`;
};

describe('coverage badge', () => {
  it.each([
    ['full', 'Fully quilled'],
    ['partial', 'Partially quilled'],
    ['none', 'Not quilled'],
  ] as const)('%s reads "%s" and carries its tooltip as title', (state, text) => {
    render(<CoverageBadge state={state} tooltip="why" />);
    const badge = screen.getByText(text);
    expect(badge.getAttribute('data-coverage')).toBe(state);
    expect(badge.getAttribute('title')).toBe('why');
  });
});

describe('notice stack', () => {
  it('shows nothing for no notices and a single notice without the disclosure', () => {
    const { container, rerender } = render(<NoticeStack notices={[null, undefined, false]} />);
    expect(container.innerHTML).toBe('');
    rerender(<NoticeStack notices={[null, <p key="a">Only one</p>]} />);
    expect(screen.getByText('Only one')).toBeTruthy();
    expect(screen.queryByText(/Things to know/)).toBeNull();
  });

  it('folds every notice after the first under "Things to know (n)", in order', () => {
    render(<NoticeStack notices={[<p key="a">First</p>, null, <p key="b">Second</p>, <p key="c">Third</p>]} />);
    const details = document.querySelector('details.qm-notice-more')!;
    expect(details.querySelector('summary')!.textContent).toBe('Things to know (2)');
    expect(details.querySelector('.qm-notice-chevron')).not.toBeNull();
    expect(details.contains(screen.getByText('First'))).toBe(false);
    expect([...details.querySelectorAll('p')].map((p) => p.textContent)).toEqual(['Second', 'Third']);
  });
});

describe('month calendar', () => {
  it('starts weeks on Monday and opens on the value’s month', () => {
    render(<MonthCalendar value="2024-03-05" onSelect={() => {}} />);
    expect(shownMonth()).toBe('March 2024');
    const grid = day('2024-03-01')!.parentElement!;
    expect([...grid.children].slice(0, 7).map((c) => c.textContent)).toEqual(['Mo', 'Tu', 'We', 'Th', 'Fr', 'Sa', 'Su']);
    // 1 March 2024 is a Friday: four blanks before it.
    expect([...grid.children].indexOf(day('2024-03-01')!)).toBe(7 + 4);
    expect(day('2024-03-31')).not.toBeNull();
    expect(day('2024-03-05')!.getAttribute('aria-pressed')).toBe('true');
    expect(day('2024-03-15')!.style.boxShadow).toContain('var(--gold)');
  });

  it('opens on the upper limit’s month without a value, else on this month', () => {
    const { unmount } = render(<MonthCalendar max="2023-07-20" onSelect={() => {}} />);
    expect(shownMonth()).toBe('July 2023');
    unmount();
    render(<MonthCalendar onSelect={() => {}} />);
    expect(shownMonth()).toBe('March 2024');
  });

  it('lists years from the upper limit down to the lower one, or to 2001', () => {
    const years = () => [...(screen.getAllByRole('combobox')[1] as HTMLSelectElement).options].map((o) => o.value);
    const { unmount } = render(<MonthCalendar onSelect={() => {}} />);
    expect(years()[0]).toBe('2024');
    expect(years().at(-1)).toBe('2001');
    expect(years()).toHaveLength(24);
    unmount();
    render(<MonthCalendar min="2021-05-01" max="2023-02-01" onSelect={() => {}} />);
    expect(years()).toEqual(['2023', '2022', '2021']);
  });

  it('steps months across years and stops at the limits', () => {
    render(<MonthCalendar value="2023-12-10" min="2023-11-15" max="2024-01-31" onSelect={() => {}} />);
    const next = screen.getByRole('button', { name: 'Next month' });
    const previous = screen.getByRole('button', { name: 'Previous month' });
    fireEvent.click(next);
    expect(shownMonth()).toBe('January 2024');
    expect((next as HTMLButtonElement).disabled).toBe(true);
    expect(next.style.opacity).toBe('0.35');
    fireEvent.click(previous);
    fireEvent.click(previous);
    expect(shownMonth()).toBe('November 2023');
    expect((previous as HTMLButtonElement).disabled).toBe(true);
    expect(day('2023-11-14')!.disabled).toBe(true);
    expect(day('2023-11-15')!.disabled).toBe(false);
  });

  it('greys synced days yet lets them be picked; days beyond a limit do nothing', () => {
    const onSelect = vi.fn();
    render(<MonthCalendar value="2024-03-01" max="2024-03-15" greyed={[{ from: '2024-03-04', to: '2024-03-06' }]} onSelect={onSelect} />);
    expect(day('2024-03-05')!.title).toBe('Already synced');
    expect(day('2024-03-07')!.title).toBe('');
    fireEvent.click(day('2024-03-05')!);
    fireEvent.click(day('2024-03-16')!);
    expect(onSelect.mock.calls).toEqual([['2024-03-05']]);
  });
});

function Harness({ initial, onChange }: { initial: DateRangeSelection; onChange: (v: DateRangeSelection) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <DateRangeCard
        value={value}
        onChange={(next) => {
          onChange(next);
          setValue(next);
        }}
      />
      <p>outside</p>
    </>
  );
}

describe('date range card', () => {
  const renderCard = (initial: DateRangeSelection) => {
    const onChange = vi.fn();
    render(<Harness initial={initial} onChange={onChange} />);
    return onChange;
  };
  const pressed = () =>
    screen
      .getAllByRole('button')
      .filter((b) => b.getAttribute('aria-pressed') === 'true' && !b.hasAttribute('data-date'))
      .map((b) => b.textContent);

  it('marks the default preset and reports a whole new choice that keeps the days', () => {
    const onChange = renderCard({ preset: '', from: '2024-01-02', to: '2024-01-09' });
    expect(document.querySelector('[data-tour="selective-date-range"]')).not.toBeNull();
    expect(pressed()).toEqual(['All time']);
    expect(screen.getByText('Include your complete available history.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Last 30 days' }));
    expect(onChange).toHaveBeenLastCalledWith({ preset: '30d', from: '2024-01-02', to: '2024-01-09' });
    expect(pressed()).toEqual(['Last 30 days']);
    expect(screen.queryByText('From')).toBeNull();
  });

  it('shows "The beginning" for an empty or early start and today for an empty end', () => {
    renderCard({ preset: 'custom', from: '1999-05-01', to: '' });
    expect(screen.getByRole('button', { name: 'Start date: The beginning' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'End date: Mar 15, 2024' })).toBeTruthy();
  });

  it('picks a start day from its calendar, bounded by the shown end', () => {
    const onChange = renderCard({ preset: 'custom', from: '', to: '2024-03-10' });
    fireEvent.click(screen.getByRole('button', { name: /^Start date/ }));
    const calendar = screen.getByRole('dialog');
    expect(shownMonth()).toBe('March 2024');
    expect(day('2024-03-11')!.disabled).toBe(true);
    expect(day('2024-03-10')!.disabled).toBe(false);
    fireEvent.click(within(calendar).getByText('3'));
    expect(onChange).toHaveBeenLastCalledWith({ preset: 'custom', from: '2024-03-03', to: '2024-03-10' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByRole('button', { name: 'Start date: Mar 3, 2024' })).toBeTruthy();
  });

  it('bounds the end calendar by the start and today', () => {
    renderCard({ preset: 'custom', from: '2024-03-05', to: '' });
    fireEvent.click(screen.getByRole('button', { name: /^End date/ }));
    expect(day('2024-03-04')!.disabled).toBe(true);
    expect(day('2024-03-15')!.disabled).toBe(false);
    expect(day('2024-03-16')!.disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Next month' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('closes the calendar on its own button, Escape, a press outside the row and a preset pill', () => {
    renderCard({ preset: 'custom', from: '', to: '' });
    const start = screen.getByRole('button', { name: /^Start date/ });
    fireEvent.click(start);
    expect(start.getAttribute('aria-expanded')).toBe('true');
    fireEvent.click(start);
    expect(screen.queryByRole('dialog')).toBeNull();

    fireEvent.click(start);
    act(() => {
      fireEvent.keyDown(document, { key: 'Escape' });
    });
    expect(screen.queryByRole('dialog')).toBeNull();

    fireEvent.click(start);
    fireEvent.mouseDown(screen.getByRole('combobox', { name: 'Month' }));
    expect(screen.queryByRole('dialog')).not.toBeNull();
    fireEvent.mouseDown(screen.getByText('outside'));
    expect(screen.queryByRole('dialog')).toBeNull();

    fireEvent.click(start);
    fireEvent.click(screen.getByRole('button', { name: 'Custom' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
