// A modal dialog on a scrim: header (badge icon, serif title, subtitle, close), a scrolling body and
// a footer of actions. Escape, the close button and a click on the scrim all close it.

import type { ReactNode } from 'react';
import { IconButton } from './Button';
import { Card } from './Card';
import { Icon, type IconName } from './Icon';
import { Scrim } from './Scrim';
import './Dialog.css';

export interface DialogProps {
  /** The dialog's accessible name. */
  label: string;
  title: ReactNode;
  subtitle?: ReactNode;
  icon?: IconName;
  actions: ReactNode;
  onClose: () => void;
  children: ReactNode;
}

export function Dialog({ label, title, subtitle, icon, actions, onClose, children }: DialogProps) {
  return (
    <Scrim onClick={onClose} onEscape={onClose}>
      <Card role="dialog" aria-modal="true" aria-label={label} className="qm-dialog qm-dialog__panel">
        <header className="qm-dialog__head">
          {icon && (
            <span className="qm-avatar">
              <Icon name={icon} size={16} />
            </span>
          )}
          <div className="qm-dialog__heading">
            <div className="qm-serif qm-dialog__title">{title}</div>
            {subtitle && <div className="qm-dialog__subtitle">{subtitle}</div>}
          </div>
          <IconButton variant="outline" aria-label="Close" onClick={onClose}>
            <Icon name="x" size={14} />
          </IconButton>
        </header>
        <div className="qm-scroll qm-dialog__body">{children}</div>
        <footer className="qm-dialog__actions">{actions}</footer>
      </Card>
    </Scrim>
  );
}
