import type { ChatSummary } from '../../core/wire/selection';
import { Icon } from '../../ui/Icon';
import { ChatDialog } from './ChatDialog';
import { initials, phoneForm } from './chatRules';
import './MembersDialog.css';

export function MembersDialog({ chat, onClose }: { chat: ChatSummary; onClose: () => void }) {
  const members = chat.members ?? [];
  return (
    <ChatDialog
      label={`Members of ${chat.displayName}`}
      onClose={onClose}
      scrimCloses
      size="narrow"
      header={
        <div className="members-dialog__header">
          <span className="qm-avatar" aria-hidden="true">
            <Icon name="users" size={16} />
          </span>
          <div className="members-dialog__heading">
            <div className="qm-label members-dialog__label">Group members</div>
            <div className="members-dialog__name">{chat.displayName}</div>
          </div>
          {members.length > 0 && <span className="qm-chip qm-chip-gold">{members.length.toLocaleString()}</span>}
        </div>
      }
    >
      {members.length === 0 ? (
        <div className="members-dialog__empty">
          <Icon name="users" size={28} color="var(--muted-2)" />
          This backup doesn't record the participant list for this group.
        </div>
      ) : (
        <div className="members-dialog__list">
          {members.map((m, i) => {
            const phone = phoneForm(m.identifier);
            const first = m.name || phone || m.identifier;
            return (
              <div key={`${m.identifier}-${i}`} className="qm-member-row">
                {m.name ? (
                  <span className="qm-avatar">{initials(m.name)}</span>
                ) : (
                  <span className="qm-avatar qm-avatar-muted">
                    <Icon name="user" size={15} />
                  </span>
                )}
                <div className="members-dialog__member">
                  <div className="members-dialog__member-name">{first}</div>
                  {m.name && phone && <div className="qm-mono members-dialog__phone">{phone}</div>}
                </div>
              </div>
            );
          })}
        </div>
      )}
    </ChatDialog>
  );
}
