import { Icon } from '../ui/Icon';
import { useTheme } from './ThemeStore';
import './ThemeSwitch.css';

export function ThemeSwitch({ size = 28 }: { size?: number }) {
  const { theme, toggle } = useTheme();
  const label = theme === 'light' ? 'Switch to dark mode' : 'Switch to light mode';
  return (
    <button type="button" onClick={toggle} title={label} aria-label={label} className="theme-switch" style={{ width: size, height: size }}>
      <Icon name={theme === 'light' ? 'moon' : 'sun'} size={Math.round(size / 2)} />
    </button>
  );
}
