// The sidebar's state: the lock over navigation, the return cards of running work, the account
// menu and the settings dialog.

import { useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { signOut } from '../../core/commands';
import { logger } from '../../core/logger';
import { useAppleSetup } from '../../state/apple/AppleSetupContext';
import { useBackup } from '../../state/backup/BackupContext';
import { useOrchestrator } from '../../state/sync/OrchestratorContext';
import { useGallerySyncProgress, useSyncProgress, useWaSyncProgress } from '../../state/sync/ProgressStores';
import { ROUTES } from '../../state/routes';
import { useUser } from '../../state/user/UserStore';
import { highlightedEntry, isEntryLocked, returnSources, sourcePercent, type NavEntry, type SourceId } from './navigation';
import { isBackupRunning, isSourceActive } from '../../state/activity';
import type { ReturnCardProps } from './ReturnCard';
import { useSettingsState } from './useSettingsState';
import { SYNC_CARDS } from './syncCards';

const LOG = { target: 'frontend::ui', component: 'Sidebar' } as const;

export function useSidebar(compact: boolean) {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const { user, setUser } = useUser();
  const backup = useBackup();
  const run = useOrchestrator();
  const imessage = useSyncProgress();
  const whatsapp = useWaSyncProgress();
  const gallery = useGallerySyncProgress();
  const apple = useAppleSetup();
  const [menuOpen, setMenuOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [confirmSignOut, setConfirmSignOut] = useState(false);
  const settings = useSettingsState(settingsOpen, () => setSettingsOpen(false));

  const active: Record<SourceId, boolean> = {
    imessage: isSourceActive(imessage.phase),
    whatsapp: isSourceActive(whatsapp.phase),
    gallery: isSourceActive(gallery.phase),
  };
  const backupRunning = isBackupRunning(backup);
  const anyActive = active.imessage || active.whatsapp || active.gallery;
  const lockedEntry = (entry: NavEntry) => isEntryLocked(entry, pathname, backupRunning, anyActive);
  const highlighted = highlightedEntry(pathname);

  const goSync = (card: SourceId) => navigate(ROUTES.SYNC, { state: { sources: returnSources(card, active) } });

  // A run that has started but whose sources have not yet reported counts as syncing too.
  const syncing = active.imessage || active.whatsapp || active.gallery || (run.stage !== null && run.stage !== 'all_complete');

  const signOutNow = async () => {
    setMenuOpen(false);
    setConfirmSignOut(false);
    logger.info('signOut initiated', { ...LOG, target: 'frontend::auth' });
    try {
      await signOut();
    } catch (error) {
      logger.warn('sign out failed', { ...LOG, target: 'frontend::auth', error });
    }
    setUser(null);
    navigate(ROUTES.SIGN_IN, { replace: true });
  };

  // Signing out stops a running sync, so it asks first.
  const requestSignOut = () => {
    setMenuOpen(false);
    if (syncing) setConfirmSignOut(true);
    else void signOutNow();
  };

  const percentOf = (s: { done: number; total: number }) => (s.total > 0 ? sourcePercent(s.done, s.total) : null);
  const applePercent = apple.setup === 'installing' && apple.progress ? apple.progress.percent : null;
  const onSync = pathname === ROUTES.SYNC;
  const stores = { imessage, whatsapp, gallery };

  // Running work the person can return to, in the order the cards stack.
  const returnCards: (ReturnCardProps & { key: string })[] = [];
  if (!compact) {
    if (!onSync) {
      for (const card of SYNC_CARDS) {
        if (!active[card.id]) continue;
        const store = stores[card.id];
        returnCards.push({
          key: card.id,
          tooltip: card.tooltip,
          icon: card.icon,
          tone: card.tone,
          headline: card.headlines[store.phase ?? ''] ?? card.fallback,
          percent: percentOf(store),
          onClick: () => goSync(card.id),
        });
      }
    }
    if (apple.busy && pathname !== ROUTES.DISCOVERY)
      returnCards.push({
        key: 'apple',
        tooltip: 'Return to Apple Devices setup',
        icon: 'apple',
        tone: 'gold',
        headline: apple.setup === 'starting' ? 'Starting iPhone service…' : 'Installing Apple Devices',
        percent: applePercent,
        onClick: () => navigate(ROUTES.DISCOVERY),
      });
  }

  return {
    user,
    displayName: user?.name || user?.email || 'Guest',
    highlighted,
    lockedEntry,
    returnCards,
    menuOpen,
    setMenuOpen,
    toggleMenu: () => setMenuOpen((open) => !open),
    settingsOpen,
    setSettingsOpen,
    settings,
    signOutNow,
    requestSignOut,
    confirmSignOut,
    keepSyncing: () => setConfirmSignOut(false),
  };
}

export type SidebarState = ReturnType<typeof useSidebar>;
