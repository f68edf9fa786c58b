import type { ReactNode } from 'react';
import { Icon } from './Icon';
import './PageHeader.css';

export interface PageHeaderProps {
  title: ReactNode;
  subtitle?: ReactNode;
  actions?: ReactNode;
  onBack?: () => void;
}

export function PageHeader({ title, subtitle, actions, onBack }: PageHeaderProps) {
  return (
    <header className="page-header">
      <div className="page-header__lead">
        {onBack && (
          <button type="button" className="page-header__back" onClick={onBack} aria-label="Go back" title="Back">
            <Icon name="chevronLeft" size={16} stroke={2.2} />
          </button>
        )}
        <div className="page-header__titles">
          <h1 className="page-header__title">{title}</h1>
          {subtitle && <div className="page-header__subtitle">{subtitle}</div>}
        </div>
      </div>
      {actions && <div className="page-header__actions">{actions}</div>}
    </header>
  );
}
