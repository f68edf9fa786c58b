// A message that sits in the flow of a screen, above what it is about: info (a tip), warn (worth
// acting on), error (something failed). With a title it stacks title, text and action.

import type { HTMLAttributes, ReactNode } from 'react';
import { Icon, type IconName } from './Icon';
import { IconButton } from './Button';
import './Notice.css';

export interface NoticeProps extends Omit<HTMLAttributes<HTMLDivElement>, 'title'> {
  tone: 'info' | 'warn' | 'error';
  icon: IconName;
  title?: ReactNode;
  /** Shown under the text of a titled notice. */
  action?: ReactNode;
  onDismiss?: () => void;
  dismissLabel?: string;
}

export function Notice({ tone, icon, title, action, onDismiss, dismissLabel, children, className, ...rest }: NoticeProps) {
  const classes = ['qm-notice', `qm-notice--${tone}`, title ? 'qm-notice--titled' : null, className].filter(Boolean).join(' ');
  return (
    <div className={classes} {...rest}>
      <Icon name={icon} size={title ? 18 : 16} color="var(--gold-ink)" />
      {title ? (
        <div className="qm-notice__body">
          <div className="qm-notice__title">{title}</div>
          <p className="qm-notice__text">{children}</p>
          {action}
        </div>
      ) : (
        <span className="qm-notice__body">{children}</span>
      )}
      {onDismiss && (
        <IconButton aria-label={dismissLabel} onClick={onDismiss}>
          <Icon name="x" size={14} />
        </IconButton>
      )}
    </div>
  );
}
