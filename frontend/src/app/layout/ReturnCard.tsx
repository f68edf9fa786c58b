import type { IconName } from '../../ui/Icon';
import { Icon } from '../../ui/Icon';
import './Sidebar.css';

// The colour of the work's source.
export type ReturnTone = 'sage' | 'mauve' | 'gold';

export type ReturnCardProps = {
  tooltip: string;
  icon: IconName;
  tone: ReturnTone;
  headline: string;
  percent: number | null;
  onClick: () => void;
};

export function ReturnCard({ tooltip, icon, tone, headline, percent, onClick }: ReturnCardProps) {
  return (
    <button type="button" className="qm-fade-up sidebar__return-card" data-tone={tone} title={tooltip} onClick={onClick}>
      <span aria-hidden="true" className="sidebar__return-icon">
        <Icon name={icon} size={14} stroke={2} />
      </span>
      <span className="sidebar__return-text">
        <span className="sidebar__return-headline">
          {headline}
          {percent !== null && ` · ${percent}%`}
        </span>
        <span className="qm-mono sidebar__return-hint">TAP TO RESUME VIEW</span>
      </span>
      {percent !== null && <span aria-hidden="true" className="sidebar__return-bar" style={{ width: `${percent}%` }} />}
    </button>
  );
}
