import type { ReactNode } from 'react';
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
  return (
    <Scrim padding={20} onClick={scrimCloses ? onClose : undefined} onEscape={onClose}>
      <Card
        role="dialog"
        aria-modal="true"
        aria-label={label}
        className={`qm-dialog chat-dialog chat-dialog--${size}`}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="chat-dialog__head">
          <div className="chat-dialog__heading">{header}</div>
          <button data-autofocus="" type="button" aria-label="Close" onClick={onClose} className="chat-dialog__close">
            <Icon name="x" size={15} stroke={2} />
          </button>
        </div>
        <div className="qm-scroll chat-dialog__body">{children}</div>
      </Card>
    </Scrim>
  );
}
