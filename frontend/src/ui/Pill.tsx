// A small rounded label for a state or a count beside other content; the tone says how much it
// asks for attention (sage: fine, gold: worth a look, mauve: something is off).

import type { HTMLAttributes } from 'react';
import './Pill.css';

export interface PillProps extends HTMLAttributes<HTMLSpanElement> {
  tone?: 'sage' | 'gold' | 'mauve';
}

export function Pill({ tone = 'sage', className, ...rest }: PillProps) {
  const classes = ['qm-chip', tone !== 'sage' && `qm-chip-${tone}`, className].filter(Boolean).join(' ');
  return <span className={classes} {...rest} />;
}
