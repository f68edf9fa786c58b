import { Icon } from '../../ui/Icon';
import type { AlbumBoxState } from './photoLibrary';
import './AlbumCheckbox.css';

// The tri-state box on an album tile: none, all or some of its eligible photos selected.
export function AlbumCheckbox({ state }: { state: AlbumBoxState }) {
  return (
    <span aria-hidden="true" data-state={state} className="album-checkbox">
      {state === 'checked' && <Icon name="check" size={13} stroke={2.6} />}
      {state === 'partial' && <span className="album-checkbox__dash" />}
    </span>
  );
}
