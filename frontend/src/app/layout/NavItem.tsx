import { useNavigate } from 'react-router';
import { Icon } from '../../ui/Icon';
import { LOCKED_TOOLTIP, type NavEntry } from './navigation';
import './Sidebar.css';

export function NavItem({
  entry,
  compact,
  active,
  locked,
  onSettings,
}: {
  entry: NavEntry;
  compact: boolean;
  active: boolean;
  locked: boolean;
  onSettings: () => void;
}) {
  const navigate = useNavigate();
  const lockable = entry.target !== null;
  const isLocked = locked && lockable;
  const tooltip = isLocked
    ? compact
      ? `${entry.label} — available after backup and sync complete`
      : LOCKED_TOOLTIP
    : compact
      ? entry.label
      : undefined;
  const className = [
    'sidebar__nav-item',
    compact && 'sidebar__nav-item--compact',
    active && 'sidebar__nav-item--active',
    isLocked && 'sidebar__nav-item--locked',
  ]
    .filter(Boolean)
    .join(' ');
  const body = (
    <>
      <Icon name={entry.icon} size={16} />
      {!compact && <span>{entry.label}</span>}
    </>
  );
  if (entry.target === null) {
    return (
      <button type="button" className={className} title={tooltip} aria-label={compact ? entry.label : undefined} onClick={onSettings}>
        {body}
      </button>
    );
  }
  if (isLocked) {
    return (
      <span
        role="link"
        aria-disabled="true"
        aria-label={`${entry.label} (available after backup and sync complete)`}
        title={tooltip}
        className={className}
        style={{ opacity: 0.45 }}
      >
        {body}
      </span>
    );
  }
  const target = entry.target;
  return (
    <a
      href={target}
      data-tour={`nav-${entry.id}`}
      aria-current={active ? 'page' : undefined}
      aria-label={compact ? entry.label : undefined}
      title={tooltip}
      className={className}
      onClick={(e) => {
        e.preventDefault();
        navigate(target);
      }}
    >
      {body}
    </a>
  );
}
