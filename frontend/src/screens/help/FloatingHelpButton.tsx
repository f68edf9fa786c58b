// The round help button in the bottom right corner of the signed-in screens.

import { useRef, useState, type CSSProperties } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { isBackupRunning, isSourceActive } from '../../state/activity';
import { ROUTES } from '../../state/routes';
import { track } from '../../core/analytics';
import { useBackup, type BackupValue } from '../../state/backup/BackupContext';
import { useGallerySyncProgress, useSyncProgress, useWaSyncProgress } from '../../state/sync/ProgressStores';
import { useTourStepShowing } from '../../tour/tourFlags';
import { useClearOfControls } from '../../ui/clearOfControls';
import { Icon } from '../../ui/Icon';
import './FloatingHelpButton.css';

const HIDDEN_ON = [ROUTES.HELP, ROUTES.SIGN_IN, ROUTES.SYNC, ROUTES.SELECTIVE];

export interface HelpButtonSituation {
  pathname: string;
  tourStepShowing: boolean;
  backup: Pick<BackupValue, 'progress' | 'complete' | 'error'>;
  // The phases of the iMessage, WhatsApp and gallery progress stores.
  syncPhases: readonly (string | null)[];
}

export function floatingHelpHidden(s: HelpButtonSituation): boolean {
  // "/sync" also covers "/sync-history".
  if (HIDDEN_ON.some((prefix) => s.pathname.startsWith(prefix))) return true;
  return s.tourStepShowing || isBackupRunning(s.backup) || s.syncPhases.some(isSourceActive);
}

export function FloatingHelpButton() {
  const syncPhases = [useSyncProgress().phase, useWaSyncProgress().phase, useGallerySyncProgress().phase];
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const backup = useBackup();
  const stepShowing = useTourStepShowing();
  const [pressed, setPressed] = useState(false);
  const self = useRef<HTMLButtonElement>(null);
  const hidden = floatingHelpHidden({ pathname, tourStepShowing: stepShowing, backup, syncPhases });
  const lift = useClearOfControls(self, 'up', !hidden, pathname);

  if (hidden) return null;

  const open = () => {
    track('help_opened', { source: 'floating_button' });
    navigate(ROUTES.HELP);
  };

  return (
    <button
      ref={self}
      type="button"
      aria-label="Open Help"
      title="Open Help"
      onClick={open}
      onPointerDown={() => setPressed(true)}
      onPointerUp={() => setPressed(false)}
      onPointerLeave={() => setPressed(false)}
      className={`floating-help${pressed ? ' floating-help--pressed' : ''}`}
      // Lifted over whatever control it would cover.
      style={{ '--lift': `${lift}px` } as CSSProperties}
    >
      <Icon name="help" size={18} stroke={1.9} />
    </button>
  );
}
