import { afterEach, describe, expect, it, vi } from 'vitest';
import { useState } from 'react';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { Dialog } from '../src/ui/Dialog';
import { TabStrip } from '../src/ui/TabStrip';

afterEach(cleanup);

describe('Dialog', () => {
  function open() {
    const onClose = vi.fn();
    render(
      <Dialog label="Confirm" title="Ready" actions={<button type="button">Go</button>} onClose={onClose}>
        <p>body</p>
      </Dialog>,
    );
    return onClose;
  }

  it.each([
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
    ['the close button', () => fireEvent.click(screen.getByRole('button', { name: 'Close' }))],
    ['a click on the scrim', () => fireEvent.click(screen.getByRole('dialog').parentElement!)],
  ])('closes on %s', (_, act) => {
    const onClose = open();
    act();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('takes the focus, keeps Tab inside, and gives the focus back when it closes', async () => {
    const user = userEvent.setup();
    function Page() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen(true)}>
            Open
          </button>
          <button type="button">Behind</button>
          {open && (
            <Dialog label="Confirm" title="Ready" actions={<button type="button">Go</button>} onClose={() => setOpen(false)}>
              <p>body</p>
            </Dialog>
          )}
        </>
      );
    }
    render(<Page />);
    const opener = screen.getByRole('button', { name: 'Open' });
    await user.click(opener);
    const dialog = screen.getByRole('dialog', { name: 'Confirm' });
    expect(dialog.contains(document.activeElement)).toBe(true);
    const reached = new Set<Element | null>();
    for (const shift of [false, false, false, true, true, true]) {
      await user.tab({ shift });
      reached.add(document.activeElement);
      expect(dialog.contains(document.activeElement)).toBe(true);
    }
    expect(reached.size).toBe(2);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('answers Escape only in the dialog opened last', async () => {
    const user = userEvent.setup();
    const closed: string[] = [];
    render(
      <>
        <Dialog label="Under" title="Under" actions={null} onClose={() => closed.push('under')}>
          <p>under</p>
        </Dialog>
        <Dialog label="Over" title="Over" actions={null} onClose={() => closed.push('over')}>
          <p>over</p>
        </Dialog>
      </>,
    );
    expect(screen.getByRole('dialog', { name: 'Over' }).contains(document.activeElement)).toBe(true);
    await user.keyboard('{Escape}');
    expect(closed).toEqual(['over']);
  });

  it('stays open on other keys and on clicks inside it', () => {
    const onClose = open();
    fireEvent.keyDown(window, { key: 'Enter' });
    fireEvent.click(screen.getByText('body'));
    fireEvent.click(screen.getByRole('button', { name: 'Go' }));
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole('dialog', { name: 'Confirm' })).toBeTruthy();
  });
});

describe('TabStrip', () => {
  function Strip() {
    const [active, setActive] = useState<'a' | 'b' | 'c'>('a');
    return (
      <TabStrip
        label="Sources"
        idPrefix="t-"
        active={active}
        onSelect={setActive}
        tabs={[
          { id: 'a', label: 'A' },
          { id: 'b', label: 'B' },
          { id: 'c', label: 'C' },
        ]}
      />
    );
  }
  const selected = () =>
    screen
      .getAllByRole('tab')
      .filter((t) => t.getAttribute('aria-selected') === 'true')
      .map((t) => t.id);

  it('selects on click and names the selected tab only', async () => {
    render(<Strip />);
    await userEvent.setup().click(screen.getByRole('tab', { name: 'B' }));
    expect(selected()).toEqual(['t-b']);
    await userEvent.setup().click(screen.getByRole('tab', { name: 'C' }));
    expect(selected()).toEqual(['t-c']);
  });
});
