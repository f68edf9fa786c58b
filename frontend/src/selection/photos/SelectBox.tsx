import { Icon } from '../../ui/Icon';
import './SelectBox.css';

// The square tick box of the photo grid and of the screen's own select-all rows.
export function SelectBox({ on }: { on: boolean }) {
  return (
    <span aria-hidden="true" data-on={on ? 'true' : 'false'} className="select-box">
      {on && <Icon name="check" size={13} stroke={2.6} />}
    </span>
  );
}
