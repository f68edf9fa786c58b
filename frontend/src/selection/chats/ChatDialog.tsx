import { useEffect, useEffectEvent, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { Card } from '../../ui/Card';
import { Icon } from '../../ui/Icon';
import { Scrim } from '../../ui/Scrim';
import './ChatDialog.css';

export interface ChatDialogProps {
  label: string;
  onClose: () => void;
  // Whether a click on the scrim closes it.
  scrimCloses: boolean;
  // narrow: the members list; wide: the upload history.
  size: 'narrow' | 'wide';
  header: ReactNode;
  children: ReactNode;
}

// The modal shell of the members and upload-history dialogs.
export function ChatDialog({ label, onClose, scrimCloses, size, header, children }: ChatDialogProps) {
  const close = useRef<HTMLButtonElement>(null);
  const onEscape = useEffectEvent(onClose);

  useEffect(() => {
    close.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      onEscape();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  return createPortal(
    <Scrim padding={20} onClick={scrimCloses ? onClose : undefined}>
      <Card
        role="dialog"
        aria-modal="true"
        aria-label={label}
        className={`qm-dialog chat-dialog chat-dialog--${size}`}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="chat-dialog__head">
          <div className="chat-dialog__heading">{header}</div>
          <button ref={close} type="button" aria-label="Close" onClick={onClose} className="chat-dialog__close">
            <Icon name="x" size={15} stroke={2} />
          </button>
        </div>
        <div className="qm-scroll chat-dialog__body">{children}</div>
      </Card>
    </Scrim>,
    document.body,
  );
}
