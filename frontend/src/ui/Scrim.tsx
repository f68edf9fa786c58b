// The dimmed backdrop behind a modal dialog. A click on the backdrop itself, not one that started in
// the dialog, calls `onClick`; the dialogs take Escape from the keyboard. `raised` dialogs open over
// the sidebar and blur what lies behind them.

import type { ReactNode } from 'react';
import './Scrim.css';

export interface ScrimProps {
  onClick?: () => void;
  raised?: boolean;
  // the room kept free around the dialog, in pixels
  padding?: number;
  testId?: string;
  children: ReactNode;
}

const PADDING = 16;

export function Scrim({ onClick, raised = false, padding = PADDING, testId, children }: ScrimProps) {
  return (
    <div
      role="presentation"
      className={raised ? 'qm-scrim qm-scrim--raised' : 'qm-scrim'}
      data-testid={testId}
      onClick={(event) => {
        if (event.target === event.currentTarget) onClick?.();
      }}
      style={padding === PADDING ? undefined : { padding }}
    >
      {children}
    </div>
  );
}
