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
