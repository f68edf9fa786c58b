import type { IconName } from '../../ui/Icon';
import { Icon } from '../../ui/Icon';
import './Sidebar.css';

export type ReturnCardProps = {
  tooltip: string;
  icon: IconName;
  color: string;
  headline: string;
  percent: number | null;
  onClick: () => void;
};

// The source's colour and the progress width come from the running work.
export function ReturnCard({ tooltip, icon, color, headline, percent, onClick }: ReturnCardProps) {
  return (
    <button type="button" className="qm-fade-up sidebar__return-card" title={tooltip} onClick={onClick}>
      <span aria-hidden="true" className="sidebar__return-icon" style={{ background: color }}>
        <Icon name={icon} size={14} stroke={2} />
      </span>
      <span className="sidebar__return-text">
        <span className="sidebar__return-headline">
          {headline}
          {percent !== null && ` · ${percent}%`}
        </span>
        <span className="qm-mono sidebar__return-hint">TAP TO RESUME VIEW</span>
      </span>
      {percent !== null && <span aria-hidden="true" className="sidebar__return-bar" style={{ width: `${percent}%`, background: color }} />}
    </button>
  );
}
