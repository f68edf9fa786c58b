import { Icon } from '../../ui/Icon';

// The square tick box of the photo grid and of the screen's own select-all rows.
export function SelectBox({ on }: { on: boolean }) {
  return (
    <span
      aria-hidden="true"
      data-on={on ? 'true' : 'false'}
      style={{
        width: 20,
        height: 20,
        flex: 'none',
        borderRadius: 6,
        boxSizing: 'border-box',
        display: 'inline-flex',
        alignItems: 'center',
        justifyContent: 'center',
        background: on ? 'var(--gold)' : 'transparent',
        border: on ? 'none' : '1.5px solid var(--line-strong)',
        color: '#fff',
      }}
    >
      {on && <Icon name="check" size={13} stroke={2.6} />}
    </span>
  );
}
