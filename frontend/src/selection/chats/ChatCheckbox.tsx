import { SelectBox } from '../photos/SelectBox';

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
      style={{ padding: 0, border: 'none', background: 'none', cursor: 'pointer', display: 'inline-flex', borderRadius: 6 }}
    >
      <SelectBox on={checked} />
    </button>
  );
}
