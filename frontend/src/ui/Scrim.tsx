// The dimmed backdrop behind a modal dialog, drawn over the whole page (outside the layout, so no
// bar of a screen can lie above it) and holding the focus while it is open (see modalLayer.ts). A
// click on the backdrop itself, not one that started in the dialog, calls `onClick`; Escape calls
// `onEscape`. `raised` dialogs blur what lies behind them.

import { useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useModalLayer } from './modalLayer';
import './Scrim.css';

export interface ScrimProps {
  onClick?: () => void;
  onEscape?: () => void;
  raised?: boolean;
  // the room kept free around the dialog, in pixels
  padding?: number;
  testId?: string;
  children: ReactNode;
}

const PADDING = 16;

export function Scrim({ onClick, onEscape, raised = false, padding = PADDING, testId, children }: ScrimProps) {
  const layer = useRef<HTMLDivElement>(null);
  useModalLayer(layer, onEscape);
  return createPortal(
    <div
      ref={layer}
      role="presentation"
      className={raised ? 'qm-scrim qm-scrim--raised' : 'qm-scrim'}
      data-testid={testId}
      onClick={(event) => {
        if (event.target === event.currentTarget) onClick?.();
      }}
      style={padding === PADDING ? undefined : { padding }}
    >
      {children}
    </div>,
    document.body,
  );
}
