import { useEffect, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { Icon } from '../../ui/Icon';
import { Scrim } from '../../ui/Scrim';

export interface ChatDialogProps {
  label: string;
  onClose: () => void;
  // Whether a click on the scrim closes it.
  scrimCloses: boolean;
  maxWidth: number;
  maxHeight: string;
  header: ReactNode;
  children: ReactNode;
}

// The modal shell of the members and upload-history dialogs.
export function ChatDialog({ label, onClose, scrimCloses, maxWidth, maxHeight, header, children }: ChatDialogProps) {
  const close = useRef<HTMLButtonElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    close.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      onCloseRef.current();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  return createPortal(
    <Scrim padding={20} onClick={scrimCloses ? onClose : undefined}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={label}
        className="qm-dialog qm-card"
        onClick={(e) => e.stopPropagation()}
        style={{ width: '100%', maxWidth, maxHeight, display: 'flex', flexDirection: 'column', overflow: 'hidden', boxShadow: '0 24px 60px rgba(20,16,12,0.28)' }}
      >
        <div style={{ display: 'flex', alignItems: 'center', gap: 12, padding: '16px 18px', borderBottom: '1px solid var(--line)' }}>
          <div style={{ flex: 1, minWidth: 0 }}>{header}</div>
          <button
            ref={close}
            type="button"
            aria-label="Close"
            onClick={onClose}
            style={{ width: 30, height: 30, borderRadius: 999, border: '1px solid var(--line)', background: 'transparent', color: 'var(--muted)', display: 'flex', alignItems: 'center', justifyContent: 'center', cursor: 'pointer', flex: 'none' }}
          >
            <Icon name="x" size={15} stroke={2} />
          </button>
        </div>
        <div className="qm-scroll" style={{ overflow: 'auto', overscrollBehavior: 'contain', flex: 1 }}>
          {children}
        </div>
      </div>
    </Scrim>,
    document.body,
  );
}
