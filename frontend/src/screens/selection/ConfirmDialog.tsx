import { useEffect, type ReactNode } from 'react';
import type { ChatSummary } from '../../selection/blocks/commands';
import { Icon, type IconName } from '../../ui/Icon';
import { formatBytes } from './selectionModel';
import { Scrim } from '../../ui/Scrim';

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
        <span style={{ fontSize: 13, fontWeight: 600, color: 'var(--ink)' }}>{name}</span>
        <span className="qm-confirm-count">{count.toLocaleString()}</span>
      </div>
      {children && <div className="qm-confirm-scroll qm-scroll">{children}</div>}
    </section>
  );
}

function ChatRows({ chats, countsLoaded }: { chats: readonly ChatSummary[]; countsLoaded: boolean }) {
  return (
    <>
      {chats.map((chat) => (
        <div key={chat.chatId} className="qm-confirm-row">
          <span style={{ flex: 1, minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap', color: 'var(--ink)' }}>
            {chat.displayName || chat.identifier}
          </span>
          {countsLoaded ? (
            <span
              title={`${chat.messageCount} messages + ${chat.mediaCount} media`}
              style={{ color: 'var(--muted)', fontVariantNumeric: 'tabular-nums', flexShrink: 0 }}
            >
              {(chat.messageCount + chat.mediaCount).toLocaleString()}
            </span>
          ) : (
            <span style={{ color: 'var(--muted-2)', flexShrink: 0 }}>counting…</span>
          )}
        </div>
      ))}
    </>
  );
}

export function ConfirmDialog(props: ConfirmDialogProps) {
  const { onClose } = props;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const total = props.imessage.length + props.whatsapp.length + props.photos;
  return (
    <Scrim onClick={onClose}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label="Confirm what you're about to quill"
        className="qm-dialog qm-card"
        onClick={(event) => event.stopPropagation()}
        style={{
          width: '100%',
          maxWidth: 440,
          maxHeight: 'min(85vh, 720px)',
          display: 'flex',
          flexDirection: 'column',
          overflow: 'hidden',
          boxShadow: '0 24px 60px rgba(20,20,30,0.28)',
        }}
      >
        <header
          style={{
            display: 'flex',
            alignItems: 'center',
            gap: 12,
            padding: '16px 18px',
            background: 'linear-gradient(180deg, var(--cream), var(--paper))',
            borderBottom: '1px solid var(--line)',
          }}
        >
          <span className="qm-avatar">
            <Icon name="sparkle" size={16} />
          </span>
          <div style={{ flex: 1, minWidth: 0 }}>
            <div className="qm-serif" style={{ fontSize: 18, fontWeight: 600, color: 'var(--ink)' }}>
              Ready to quill
            </div>
            <div style={{ fontSize: 12, color: 'var(--muted)' }}>
              {total.toLocaleString()} selected · {props.rangeText}
            </div>
          </div>
          <button
            type="button"
            aria-label="Close"
            onClick={onClose}
            style={{
              width: 30,
              height: 30,
              borderRadius: '50%',
              border: '1px solid var(--line)',
              background: 'var(--paper)',
              color: 'var(--muted)',
              display: 'inline-flex',
              alignItems: 'center',
              justifyContent: 'center',
              cursor: 'pointer',
              padding: 0,
            }}
          >
            <Icon name="x" size={14} />
          </button>
        </header>
        <div className="qm-scroll" style={{ flex: 1, overflow: 'auto', padding: '14px 16px 4px' }}>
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
              {props.photoBytes > 0 && (
                <div className="qm-confirm-row" style={{ color: 'var(--muted)' }}>
                  ~{formatBytes(props.photoBytes)} to upload
                </div>
              )}
            </Group>
          )}
        </div>
        <footer
          style={{
            display: 'flex',
            justifyContent: 'flex-end',
            gap: 10,
            padding: '12px 16px',
            borderTop: '1px solid var(--line)',
            background: 'var(--paper)',
          }}
        >
          <button type="button" className="qm-btn qm-btn-ghost" onClick={onClose}>
            Back
          </button>
          <button type="button" className="qm-btn qm-btn-gold" disabled={props.startDisabled} onClick={props.onStart}>
            {props.startLabel}
          </button>
        </footer>
      </div>
    </Scrim>
  );
}
