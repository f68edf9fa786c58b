import { useNavigate } from 'react-router';
import { detectPlatform } from '../../core/platform';
import { MAC_MESSAGES_PATH, useBackup } from '../../state/backup/BackupContext';
import { Icon } from '../../ui/Icon';
import { Button } from '../../ui/Button';

// Makes this Mac's own Messages the current backup and opens the selection screen.
export function useMacMessages(): () => void {
  const navigate = useNavigate();
  const { useExistingBackup: pick } = useBackup();
  return () => {
    pick(MAC_MESSAGES_PATH);
    navigate('/selective-chats', { state: { summary: true } });
  };
}

export function MacMessagesShortcut() {
  const { complete } = useBackup();
  const open = useMacMessages();
  if (detectPlatform() !== 'macos' || complete?.backupPath === MAC_MESSAGES_PATH) return null;
  return (
    <Button variant="gold" title="Sync the Messages already on this Mac — no iPhone backup needed" onClick={open}>
      <Icon name="imessage" size={14} /> Sync only iMessages from Mac instead
    </Button>
  );
}
