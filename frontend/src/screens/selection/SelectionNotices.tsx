import { useState } from 'react';
import { Button } from '../../ui/Button';
import { Icon } from '../../ui/Icon';
import { Notice } from '../../ui/Notice';
import { Pill } from '../../ui/Pill';
import { partialBackupText, staleBackupTexts } from './selectionModel';

export const GUIDANCE_DISMISSED_KEY = 'qm_selective_firstrun_dismissed';

function readGuidanceDismissed(): boolean {
  try {
    return window.localStorage.getItem(GUIDANCE_DISMISSED_KEY) === '1';
  } catch {
    return false;
  }
}

// The first-use tip stays away once dismissed, across visits where storage allows.
export function useFirstUseGuidance() {
  const [dismissed, setDismissed] = useState(readGuidanceDismissed);
  const dismiss = () => {
    try {
      window.localStorage.setItem(GUIDANCE_DISMISSED_KEY, '1');
    } catch {
      // dismissed for this visit only
    }
    setDismissed(true);
  };
  return { dismissed, dismiss };
}

export function StaleBackupNotice({
  takenAt,
  days,
  onUpdate,
  onDismiss,
}: {
  takenAt: string;
  days: number;
  onUpdate: () => void;
  onDismiss: () => void;
}) {
  const { title, text } = staleBackupTexts(takenAt, days);
  return (
    <Notice
      data-notice="stale-backup"
      tone="warn"
      icon="clock"
      title={title}
      action={
        <Button variant="ghost" size="sm" onClick={onUpdate}>
          <Icon name="phone" size={13} /> Connect iPhone to Update
        </Button>
      }
      onDismiss={onDismiss}
      dismissLabel="Dismiss backup reminder"
    >
      {text}
    </Notice>
  );
}

export function PartialBackupChip({ presentRatio }: { presentRatio: number }) {
  return (
    <Pill data-notice="partial-backup" tone="gold">
      <Icon name="alert" size={12} stroke={2} />
      {partialBackupText(presentRatio)}
    </Pill>
  );
}

export function FirstUseGuidance({ onDismiss }: { onDismiss: () => void }) {
  return (
    <Notice data-notice="guidance" tone="info" icon="info" onDismiss={onDismiss} dismissLabel="Dismiss guidance">
      Tick the chats and photos you want to quill — selected items show a checkmark. When you're ready, click <b>Quill</b> at the bottom.
    </Notice>
  );
}
