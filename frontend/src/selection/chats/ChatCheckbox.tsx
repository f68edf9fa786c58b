import { SelectBox } from '../photos/SelectBox';
import './ChatCheckbox.css';

export function ChatCheckbox({ checked, label, onToggle }: { checked: boolean; label: string; onToggle: () => void }) {
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={checked}
      aria-label={label}
      onClick={(e) => {
        e.stopPropagation();
        onToggle();
      }}
      className="chat-checkbox"
    >
      <SelectBox on={checked} />
    </button>
  );
}
