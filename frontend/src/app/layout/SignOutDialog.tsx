// Asked before a sign-out that would stop a running sync.

import { Dialog } from '../../ui/Dialog';

export const SIGN_OUT_DURING_SYNC_TITLE = 'Stop the sync and sign out?';

export function SignOutDialog({ onKeep, onSignOut }: { onKeep: () => void; onSignOut: () => void }) {
  return (
    <Dialog
      label={SIGN_OUT_DURING_SYNC_TITLE}
      title={SIGN_OUT_DURING_SYNC_TITLE}
      icon="logOut"
      onClose={onKeep}
      actions={
        <>
          <button type="button" className="qm-btn qm-btn-ghost" onClick={onKeep}>
            Keep syncing
          </button>
          <button type="button" className="qm-btn qm-mauve-solid" onClick={onSignOut}>
            Stop sync and sign out
          </button>
        </>
      }
    >
      A sync is running. Signing out stops it; what has already been uploaded is kept in your archive.
    </Dialog>
  );
}
