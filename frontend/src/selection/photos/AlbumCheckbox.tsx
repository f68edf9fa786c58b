import { Icon } from '../../ui/Icon';
import type { AlbumBoxState } from './photoLibrary';

// The tri-state box on an album tile: none, all or some of its eligible photos selected.
export function AlbumCheckbox({ state }: { state: AlbumBoxState }) {
  return (
    <span
      aria-hidden="true"
      data-state={state}
      style={{
        width: 20,
        height: 20,
        borderRadius: 6,
        boxSizing: 'border-box',
        display: 'inline-flex',
        alignItems: 'center',
        justifyContent: 'center',
        background: state === 'checked' ? 'var(--gold)' : state === 'partial' ? 'var(--gold-soft)' : 'rgba(0,0,0,0.28)',
        border: state === 'unchecked' ? '1.5px solid rgba(255,255,255,0.75)' : 'none',
        color: '#fff',
        boxShadow: '0 1px 3px rgba(0,0,0,0.28)',
      }}
    >
      {state === 'checked' && <Icon name="check" size={13} stroke={2.6} />}
      {state === 'partial' && <span style={{ width: 10, height: 2, borderRadius: 1, background: 'var(--gold-ink)' }} />}
    </span>
  );
}
