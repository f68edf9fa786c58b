import { ChatUploadHistory } from '../history/ChatUploadHistory';
import { ChatDialog } from './ChatDialog';
import type { ChatSource } from './chatRules';
import './UploadHistoryDialog.css';

// Only its close button and Escape close it: a stray click outside keeps the history open.
export function UploadHistoryDialog({
  source,
  chatId,
  name,
  onClose,
}: {
  source: ChatSource;
  chatId: string;
  name: string;
  onClose: () => void;
}) {
  return (
    <ChatDialog
      label={`Upload history for ${name}`}
      onClose={onClose}
      scrimCloses={false}
      size="wide"
      header={<div className="upload-history-dialog__title">Upload history · {name}</div>}
    >
      <div className="upload-history-dialog__body">
        <ChatUploadHistory source={source} chatRef={chatId} />
      </div>
    </ChatDialog>
  );
}
