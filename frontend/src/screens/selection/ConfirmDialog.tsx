import type { ReactNode } from 'react';
import type { ChatSummary } from '../../core/wire/selection';
import { Button } from '../../ui/Button';
import { Dialog } from '../../ui/Dialog';
import { Icon, type IconName } from '../../ui/Icon';
import { formatBytes } from './selectionModel';
import './ConfirmDialog.css';

export interface ConfirmDialogProps {
  imessage: readonly ChatSummary[];
  whatsapp: readonly ChatSummary[];
  photos: number;
  photoBytes: number;
  countsLoaded: boolean;
  rangeText: string;
  startLabel: string;
  startDisabled: boolean;
  onStart: () => void;
  onClose: () => void;
}

function Group({ icon, name, count, children }: { icon: IconName; name: string; count: number; children?: ReactNode }) {
  return (
    <section className="qm-confirm-group" aria-label={name}>
      <div className="qm-confirm-group-head">
        <Icon name={icon} size={15} color="var(--gold-ink)" />
        <span className="qm-confirm-group-name">{name}</span>
        <span className="qm-confirm-count">{count.toLocaleString()}</span>
      </div>
      {children && <div className="qm-confirm-scroll qm-scroll">{children}</div>}
    </section>
  );
}

// The table's two figures, each with its label.
export function chatCountText(chat: Pick<ChatSummary, 'messageCount' | 'mediaCount'>): string {
  const messages = `${chat.messageCount.toLocaleString()} ${chat.messageCount === 1 ? 'message' : 'messages'}`;
  return chat.mediaCount > 0 ? `${messages} · ${chat.mediaCount.toLocaleString()} media` : messages;
}

function ChatRows({ chats, countsLoaded }: { chats: readonly ChatSummary[]; countsLoaded: boolean }) {
  return (
    <>
      {chats.map((chat) => (
        <div key={chat.chatId} className="qm-confirm-row">
          <span className="qm-confirm-row__name">{chat.displayName || chat.identifier}</span>
          {countsLoaded ? (
            <span className="qm-confirm-row__count">{chatCountText(chat)}</span>
          ) : (
            <span className="qm-confirm-row__counting">counting…</span>
          )}
        </div>
      ))}
    </>
  );
}

export function ConfirmDialog(props: ConfirmDialogProps) {
  const total = props.imessage.length + props.whatsapp.length + props.photos;
  return (
    <Dialog
      label="Confirm what you're about to quill"
      icon="sparkle"
      title="Ready to quill"
      subtitle={`${total.toLocaleString()} selected · ${props.rangeText}`}
      onClose={props.onClose}
      actions={
        <>
          <Button variant="ghost" onClick={props.onClose}>
            Back
          </Button>
          <Button variant="gold" disabled={props.startDisabled} onClick={props.onStart}>
            {props.startLabel}
          </Button>
        </>
      }
    >
      {props.imessage.length > 0 && (
        <Group icon="imessage" name="iMessage" count={props.imessage.length}>
          <ChatRows chats={props.imessage} countsLoaded={props.countsLoaded} />
        </Group>
      )}
      {props.whatsapp.length > 0 && (
        <Group icon="whatsapp" name="WhatsApp" count={props.whatsapp.length}>
          <ChatRows chats={props.whatsapp} countsLoaded={props.countsLoaded} />
        </Group>
      )}
      {props.photos > 0 && (
        <Group icon="image" name="Photos" count={props.photos}>
          {props.photoBytes > 0 && <div className="qm-confirm-row qm-confirm-row--muted">~{formatBytes(props.photoBytes)} to upload</div>}
        </Group>
      )}
    </Dialog>
  );
}
