import { createContext, useCallback, useContext, useMemo, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { useClearOfControls } from './clearOfControls';
import { Icon, type IconName } from './Icon';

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

const TONES: Record<ToastTone, { glyph: IconName; glyphColor: string; background: string; border: string; text: string }> = {
  info: { glyph: 'info', glyphColor: 'var(--mauve)', background: 'var(--paper)', border: 'var(--line-strong)', text: 'var(--ink)' },
  warn: { glyph: 'info', glyphColor: 'var(--gold)', background: 'var(--gold-soft)', border: 'var(--gold)', text: 'var(--ink)' },
  error: { glyph: 'info', glyphColor: 'var(--mauve)', background: 'var(--mauve-soft)', border: 'var(--mauve)', text: 'var(--mauve)' },
  success: { glyph: 'check', glyphColor: 'var(--sage)', background: 'var(--sage-soft)', border: 'var(--sage)', text: 'var(--ink)' },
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
      commit([...current.current, { id, message, tone, durationMs, position, action: options.action, onManualDismiss: options.onManualDismiss }]);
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
  const placement: CSSProperties = bottom
    ? { right: 16, bottom: `calc(var(--qm-toast-bottom, 16px) + ${by}px)` }
    : { top: 16 + by, left: '50%', transform: 'translateX(-50%)', alignItems: 'center' };
  return (
    <div
      ref={stack}
      role="status"
      aria-live="polite"
      data-toast-stack={position}
      style={{
        position: 'fixed',
        zIndex: 1000,
        display: 'flex',
        flexDirection: 'column',
        gap: 8,
        maxWidth: 420,
        pointerEvents: 'none',
        ...placement,
      }}
    >
      {mine.map((t) => (
        <ToastView key={t.id} toast={t} dismiss={dismiss} />
      ))}
    </div>
  );
}

function ToastView({ toast, dismiss }: { toast: Toast; dismiss: (id: number) => void }) {
  const look = TONES[toast.tone];
  return (
    <div
      className={`qm-toast qm-fade-up`}
      data-tone={toast.tone}
      style={{
        pointerEvents: 'auto',
        display: 'flex',
        alignItems: 'center',
        gap: 10,
        border: `1px solid ${look.border}`,
        borderRadius: 12,
        padding: '12px 14px',
        boxShadow: 'var(--shadow-soft)',
        minWidth: 280,
        maxWidth: 420,
        boxSizing: 'border-box',
        fontSize: 13,
        lineHeight: 1.45,
        background: look.background,
        color: look.text,
      }}
    >
      <Icon name={look.glyph} size={14} stroke={2.2} color={look.glyphColor} />
      <div style={{ flex: 1, minWidth: 0 }}>{toast.message}</div>
      {toast.action && (
        <button
          type="button"
          onClick={() => {
            toast.action!.onClick();
            dismiss(toast.id);
          }}
          style={{
            background: 'none',
            border: 'none',
            padding: 0,
            cursor: 'pointer',
            color: look.glyphColor,
            fontSize: 12,
            fontWeight: 600,
            textDecoration: 'underline',
            whiteSpace: 'nowrap',
          }}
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
        style={{ background: 'none', border: 'none', padding: 0, cursor: 'pointer', color: 'var(--muted)', display: 'inline-flex' }}
      >
        <Icon name="x" size={14} />
      </button>
    </div>
  );
}
