// The history screen's state: the recorded runs loaded once per visit, the newest backup on this
// computer, and the way back to the chat picker through it.

import { useEffect, useEffectEvent, useMemo, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { track } from '../../core/analytics';
import { invokeCommand, isDesktopWindow } from '../../core/bridge';
import { listExistingBackups, type ExistingBackup } from '../../core/commands';
import { isAppError } from '../../core/errors';
import { logger } from '../../core/logger';
import type { RunSourceId, SyncRunRecord } from '../../core/wire/sync';
import { useBackup } from '../../state/backup/BackupContext';
import { ROUTES, setHasSyncData } from '../../state/routes';
import { useToast } from '../../ui/ToastService';
import { listSyncRuns, toRunView, type RunView } from './runView';

export const BACKUP_GONE_TEXT = "That backup isn't on this computer anymore. It may have been moved or deleted outside Quillmere.";

export type Filter = 'all' | RunSourceId;

export interface SyncHistory {
  records: SyncRunRecord[] | null;
  error: string | null;
  runs: RunView[];
  redirecting: boolean;
  newest: ExistingBackup | null;
  opening: boolean;
  openId: string | null;
  setOpenId: (id: string | null) => void;
  filter: Filter;
  setFilter: (filter: Filter) => void;
  openNewest: () => Promise<void>;
  findNew: () => void;
  startFirst: () => void;
}

export function useSyncHistory(): SyncHistory {
  const navigate = useNavigate();
  const location = useLocation();
  const backup = useBackup();
  const toast = useToast();
  const [records, setRecords] = useState<SyncRunRecord[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [openId, setOpenId] = useState<string | null>(null);
  const [filter, setFilter] = useState<Filter>('all');
  const [newest, setNewest] = useState<ExistingBackup | null>(null);
  const [opening, setOpening] = useState(false);
  const live = useRef(true);
  // Read once: a redirect only happens for the visit that arrived as the home screen.
  const [asHome] = useState(() => location.key === 'default' || (location.state as { homeEntry?: unknown } | null)?.homeEntry === true);
  const redirecting = records !== null && records.length === 0 && asHome;
  const loaded = useEffectEvent((list: SyncRunRecord[]) => {
    setHasSyncData(list.length > 0);
    setRecords(list);
    if (list.length === 0 && asHome) navigate(ROUTES.DISCOVERY, { replace: true });
  });

  // Once per visit.
  useEffect(() => {
    live.current = true;
    listSyncRuns(50)
      .then((list) => {
        if (live.current) loaded(Array.isArray(list) ? list : []);
      })
      .catch((e: unknown) => {
        if (!live.current) return;
        setError(isAppError(e) ? e.message : String(e));
      });
    if (isDesktopWindow()) {
      listExistingBackups().then(
        (list) => live.current && setNewest(Array.isArray(list) && list.length > 0 ? list[0] : null),
        () => {},
      );
    }
    return () => {
      live.current = false;
    };
  }, []);

  const runs = useMemo(() => (records ?? []).map((r) => toRunView(r)), [records]);

  const openNewest = async () => {
    if (opening || !newest) return;
    const { backupPath } = newest;
    track('use_existing_backup_clicked', { source: 'sync_history' });
    setOpening(true);
    try {
      await invokeCommand('validate_existing_backup', { backupPath });
      backup.useExistingBackup(backupPath);
      navigate(ROUTES.SELECTIVE);
    } catch (e) {
      logger.warn('validate_existing_backup rejected sync-history pick', {
        target: 'frontend::backup',
        page: 'SyncHistory',
        backupPath,
        error: e,
      });
      toast.show(BACKUP_GONE_TEXT, { tone: 'error', durationMs: 7000 });
      if (live.current) setNewest(null);
    } finally {
      if (live.current) setOpening(false);
    }
  };

  const findNew = () => {
    track('find_new_threads_clicked', { source: 'sync_history' });
    navigate(ROUTES.DISCOVERY, { state: { freshBackup: true } });
  };

  const startFirst = () => navigate(ROUTES.DISCOVERY);

  return { records, error, runs, redirecting, newest, opening, openId, setOpenId, filter, setFilter, openNewest, findNew, startFirst };
}
