// The page's buttons: one look per role of the action (primary, gold call to action, ghost) and a
// round icon-only form for close and dismiss controls.

import type { ButtonHTMLAttributes } from 'react';
import './Button.css';

export type ButtonVariant = 'primary' | 'gold' | 'ghost';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  /** sm: a smaller button inside a notice or a row; square: an icon-only ghost button (36px). */
  size?: 'md' | 'sm' | 'lg' | 'square';
}

export function Button({ variant = 'ghost', size = 'md', className, type = 'button', ...rest }: ButtonProps) {
  const classes = ['qm-btn', `qm-btn-${variant}`, size !== 'md' && `qm-btn--${size}`, className].filter(Boolean).join(' ');
  return <button type={type} className={classes} {...rest} />;
}

export interface IconButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  /** plain: no border (dismissing a notice); outline: bordered on paper (closing a dialog). */
  variant?: 'plain' | 'outline';
}

export function IconButton({ variant = 'plain', className, type = 'button', ...rest }: IconButtonProps) {
  const classes = ['qm-icon-btn', `qm-icon-btn--${variant}`, className].filter(Boolean).join(' ');
  return <button type={type} className={classes} {...rest} />;
}
