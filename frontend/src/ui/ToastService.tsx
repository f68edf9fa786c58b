import { createContext, useCallback, useContext, useMemo, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { useClearOfControls } from './clearOfControls';
import { Icon, type IconName } from './Icon';
import './ToastService.css';
import { createPortal } from 'react-dom';

export type ToastTone = 'info' | 'warn' | 'error' | 'success';
export type ToastPosition = 'bottom-right' | 'top-center';

export interface ToastOptions {
  tone?: ToastTone;
  durationMs?: number;
  position?: ToastPosition;
  action?: { label: string; onClick: () => void };
  onManualDismiss?: () => void;
}

interface Toast extends Required<Pick<ToastOptions, 'tone' | 'durationMs' | 'position'>> {
  id: number;
  message: ReactNode;
  action?: ToastOptions['action'];
  onManualDismiss?: () => void;
}

export interface ToastApi {
  show: (message: ReactNode, options?: ToastOptions) => number;
  dismiss: (id: number) => void;
}

const NO_TOASTS: ToastApi = { show: () => 0, dismiss: () => {} };
const ToastContext = createContext<ToastApi>(NO_TOASTS);

// The glyph and its colour; the rest of a tone's look is in the stylesheet.
const TONES: Record<ToastTone, { glyph: IconName; glyphColor: string }> = {
  info: { glyph: 'info', glyphColor: 'var(--mauve)' },
  warn: { glyph: 'info', glyphColor: 'var(--gold)' },
  error: { glyph: 'info', glyphColor: 'var(--mauve)' },
  success: { glyph: 'check', glyphColor: 'var(--sage)' },
};

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  // Calls in quick succession must see each other before React renders.
  const current = useRef<Toast[]>([]);

  const commit = useCallback((next: Toast[]) => {
    current.current = next;
    setToasts(next);
  }, []);

  const dismiss = useCallback(
    (id: number) => {
      if (!current.current.some((t) => t.id === id)) return;
      commit(current.current.filter((t) => t.id !== id));
    },
    [commit],
  );

  const show = useCallback(
    (message: ReactNode, options: ToastOptions = {}) => {
      const tone = options.tone ?? 'info';
      const durationMs = options.durationMs ?? 4000;
      const position = options.position ?? 'bottom-right';
      const same = current.current.find((t) => t.message === message && t.tone === tone);
      if (same) return same.id;
      const id = Date.now() + Math.random();
      commit([
        ...current.current,
        { id, message, tone, durationMs, position, action: options.action, onManualDismiss: options.onManualDismiss },
      ]);
      if (durationMs > 0) setTimeout(() => dismiss(id), durationMs);
      return id;
    },
    [commit, dismiss],
  );

  const api = useMemo(() => ({ show, dismiss }), [show, dismiss]);
  return (
    <ToastContext.Provider value={api}>
      {children}
      <ToastStack position="bottom-right" toasts={toasts} dismiss={dismiss} />
      <ToastStack position="top-center" toasts={toasts} dismiss={dismiss} />
    </ToastContext.Provider>
  );
}

export function useToast(): ToastApi {
  return useContext(ToastContext);
}

function ToastStack({ position, toasts, dismiss }: { position: ToastPosition; toasts: Toast[]; dismiss: (id: number) => void }) {
  const mine = toasts.filter((t) => t.position === position);
  const stack = useRef<HTMLDivElement>(null);
  const bottom = position === 'bottom-right';
  const by = useClearOfControls(stack, bottom ? 'up' : 'down', mine.length > 0, mine.map((t) => t.id).join());
  // The distance to stay clear of the controls beneath is measured, so it stays inline.
  const placement: CSSProperties = bottom ? { bottom: `calc(var(--qm-toast-bottom, 16px) + ${by}px)` } : { top: 16 + by };
  // Drawn beside the page, so a dialog that sets the page aside leaves its toasts in reach.
  return createPortal(
    <div ref={stack} role="status" aria-live="polite" data-toast-stack={position} style={placement}>
      {mine.map((t) => (
        <ToastView key={t.id} toast={t} dismiss={dismiss} />
      ))}
    </div>,
    document.body,
  );
}

function ToastView({ toast, dismiss }: { toast: Toast; dismiss: (id: number) => void }) {
  const look = TONES[toast.tone];
  return (
    <div className="qm-toast qm-fade-up" data-tone={toast.tone}>
      <Icon name={look.glyph} size={14} stroke={2.2} color={look.glyphColor} />
      <div data-toast-part="message">{toast.message}</div>
      {toast.action && (
        <button
          type="button"
          onClick={() => {
            toast.action!.onClick();
            dismiss(toast.id);
          }}
          data-toast-part="action"
        >
          {toast.action.label}
        </button>
      )}
      <button
        type="button"
        aria-label="Dismiss"
        onClick={() => {
          toast.onManualDismiss?.();
          dismiss(toast.id);
        }}
        data-toast-part="dismiss"
      >
        <Icon name="x" size={14} />
      </button>
    </div>
  );
}
