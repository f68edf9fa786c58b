// The stats screen's state: the last run's figures from the progress stores, plus the gallery's
// synced count asked of the core each time the gallery's phase moves.

import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { track } from '../../core/analytics';
import { invokeCommand, isDesktopWindow } from '../../core/bridge';
import { logger } from '../../core/logger';
import { MAC_MESSAGES_PATH, useBackup } from '../../state/backup/BackupContext';
import { ROUTES } from '../../state/routes';
import { useOrchestrator } from '../../state/sync/OrchestratorContext';
import { useGallerySyncProgress, useSyncProgress, useWaSyncProgress } from '../../state/sync/ProgressStores';
import { useWindowWidth } from '../../ui/windowWidth';
import { buildSourceCards, collectNotices, verdictOf, type SourceCard, type StatsNotice, type Verdict } from './stats';

interface GalleryStats {
  syncedCount: number;
}

export interface StatsScreenState {
  cards: SourceCard[];
  verdict: Verdict;
  notices: StatsNotice[];
  narrow: boolean;
  viewChats: () => void;
}

export function useStatsScreen(): StatsScreenState {
  const navigate = useNavigate();
  const { summary } = useOrchestrator();
  const imessage = useSyncProgress();
  const whatsapp = useWaSyncProgress();
  const gallery = useGallerySyncProgress();
  const { complete } = useBackup();
  const narrow = useWindowWidth() < 720;
  const [galleryStats, setGalleryStats] = useState<GalleryStats | null>(null);

  useEffect(() => {
    if (!isDesktopWindow()) return;
    let live = true;
    invokeCommand('get_gallery_stats').then(
      (stats) => live && setGalleryStats(stats),
      (error: unknown) => {
        if (!live) return;
        logger.warn('get_gallery_stats failed', { target: 'frontend::stats', page: 'Stats', error });
        setGalleryStats(null);
      },
    );
    return () => {
      live = false;
    };
  }, [gallery.phase]);

  const inputs = {
    results: summary,
    imessage: { phase: imessage.phase, summary: imessage.summary },
    whatsapp: { phase: whatsapp.phase, summary: whatsapp.summary },
    gallery: { phase: gallery.phase, summary: gallery.summary },
    gallerySynced: typeof galleryStats?.syncedCount === 'number' ? galleryStats.syncedCount : null,
    macRun: complete?.backupPath === MAC_MESSAGES_PATH,
  };
  const cards = buildSourceCards(inputs);
  return {
    cards,
    verdict: verdictOf(cards),
    notices: collectNotices(inputs, cards),
    narrow,
    viewChats: () => {
      track('sync_again_clicked');
      navigate(ROUTES.SELECTIVE);
    },
  };
}
