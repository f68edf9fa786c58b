import { Icon } from '../ui/Icon';
import { useTheme } from './ThemeStore';

export function ThemeSwitch({ size = 28 }: { size?: number }) {
  const { theme, toggle } = useTheme();
  const label = theme === 'light' ? 'Switch to dark mode' : 'Switch to light mode';
  return (
    <button
      type="button"
      onClick={toggle}
      title={label}
      aria-label={label}
      style={{
        width: size,
        height: size,
        display: 'inline-flex',
        alignItems: 'center',
        justifyContent: 'center',
        borderRadius: 999,
        border: '1px solid var(--line)',
        background: 'transparent',
        color: 'var(--muted)',
        cursor: 'pointer',
        padding: 0,
        transition: 'color 160ms, background 160ms',
      }}
    >
      <Icon name={theme === 'light' ? 'moon' : 'sun'} size={Math.round(size / 2)} />
    </button>
  );
}
