// The dimmed backdrop behind a modal dialog. A click on the backdrop itself (the dialog stops its own
// clicks) calls `onClick`. `raised` dialogs open over the sidebar and blur what lies behind them.

import type { ReactNode } from 'react';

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
      className="qm-scrim"
      data-testid={testId}
      onClick={onClick}
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: raised ? 200 : 60,
        background: raised ? 'rgba(15,16,22,0.45)' : 'var(--qm-scrim)',
        ...(raised ? { backdropFilter: 'blur(4px)' } : {}),
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        padding,
      }}
    >
      {children}
    </div>
  );
}
