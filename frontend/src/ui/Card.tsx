// The raised paper surface most panels sit on. Layout inside is the caller's; `className` adds to
// the card's own look.

import type { HTMLAttributes } from 'react';
import './Card.css';

export function Card({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={className ? `qm-card ${className}` : 'qm-card'} {...rest} />;
}
