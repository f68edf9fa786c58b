import type { ChatSummary } from '../blocks/commands';
import { Icon } from '../../ui/Icon';
import { ChatDialog } from './ChatDialog';
import { initials, phoneForm } from './chatRules';

export function MembersDialog({ chat, onClose }: { chat: ChatSummary; onClose: () => void }) {
  const members = chat.members ?? [];
  return (
    <ChatDialog
      label={`Members of ${chat.displayName}`}
      onClose={onClose}
      scrimCloses
      maxWidth={420}
      maxHeight="min(80vh, 720px)"
      header={
        <div style={{ display: 'flex', alignItems: 'center', gap: 11 }}>
          <span className="qm-avatar" aria-hidden="true">
            <Icon name="users" size={16} />
          </span>
          <div style={{ minWidth: 0, flex: 1 }}>
            <div className="qm-label" style={{ marginBottom: 2 }}>
              Group members
            </div>
            <div style={{ fontSize: 14, fontWeight: 600, color: 'var(--ink)', whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>{chat.displayName}</div>
          </div>
          {members.length > 0 && <span className="qm-chip qm-chip-gold">{members.length.toLocaleString()}</span>}
        </div>
      }
    >
      {members.length === 0 ? (
        <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 10, padding: '32px 24px', color: 'var(--muted)', fontSize: 13, textAlign: 'center' }}>
          <Icon name="users" size={28} color="var(--muted-2)" />
          This backup doesn't record the participant list for this group.
        </div>
      ) : (
        <div style={{ padding: 8 }}>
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
                <div style={{ minWidth: 0 }}>
                  <div style={{ fontSize: 13, fontWeight: 600, color: 'var(--ink)', overflowWrap: 'anywhere' }}>{first}</div>
                  {m.name && phone && (
                    <div className="qm-mono" style={{ fontSize: 11.5, color: 'var(--muted)' }}>
                      {phone}
                    </div>
                  )}
                </div>
              </div>
            );
          })}
        </div>
      )}
    </ChatDialog>
  );
}
