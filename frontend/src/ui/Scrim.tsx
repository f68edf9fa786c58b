// The dimmed backdrop behind a modal dialog. A click on the backdrop itself (the dialog stops its own
// clicks) calls `onClick`. `raised` dialogs open over the sidebar and blur what lies behind them.

import type { ReactNode } from 'react';
import './Scrim.css';

export interface ScrimProps {
  onClick?: () => void;
  raised?: boolean;
  padding?: number;
  testId?: string;
  children: ReactNode;
}

export function Scrim({ onClick, raised = false, padding = 16, testId, children }: ScrimProps) {
  return (
    <div
      className={raised ? 'qm-scrim qm-scrim--raised' : 'qm-scrim'}
      data-testid={testId}
      onClick={onClick}
      style={{ padding }}
    >
      {children}
    </div>
  );
}
