import { ChatUploadHistory } from '../history/ChatUploadHistory';
import { ChatDialog } from './ChatDialog';
import type { ChatSource } from './chatRules';

// Only its close button and Escape close it: a stray click outside keeps the history open.
export function UploadHistoryDialog({ source, chatId, name, onClose }: { source: ChatSource; chatId: string; name: string; onClose: () => void }) {
  return (
    <ChatDialog
      label={`Upload history for ${name}`}
      onClose={onClose}
      scrimCloses={false}
      maxWidth={760}
      maxHeight="min(85vh, 860px)"
      header={
        <div style={{ fontSize: 15, fontWeight: 600, color: 'var(--ink)', whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>
          Upload history · {name}
        </div>
      }
    >
      <div style={{ padding: '16px 18px 20px' }}>
        <ChatUploadHistory source={source} chatRef={chatId} />
      </div>
    </ChatDialog>
  );
}
