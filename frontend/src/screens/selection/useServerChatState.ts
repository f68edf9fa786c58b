// The service's per-chat checkpoints and ranges, fetched on arrival and again while the last fetch failed.

import { useCallback, useEffect, useState } from 'react';
import { invokeCommand, isDesktopWindow } from '../../core/bridge';
import type { ServerChatSyncState } from '../../core/wire/selection';
import { getServerChatSyncState } from '../../selection/blocks/commands';
import type { RecentRun } from '../../selection/chats/chatRules';

export const SERVER_STATE_RETRY_MS = 15_000;

export function useServerChatState() {
  const inWindow = isDesktopWindow();
  const [state, setState] = useState<ServerChatSyncState | null>(null);
  const [loaded, setLoaded] = useState(!inWindow);
  const [failed, setFailed] = useState(false);

  const fetchState = useCallback(() => {
    let current = true;
    getServerChatSyncState().then(
      (answer) => {
        if (!current) return;
        setState(answer);
        setFailed(!!answer?.fetchFailed);
        setLoaded(true);
      },
      () => {
        if (!current) return;
        setFailed(true);
        setLoaded(true);
      },
    );
    return () => {
      current = false;
    };
  }, []);

  useEffect(() => {
    if (!inWindow) return;
    return fetchState();
  }, [inWindow, fetchState]);

  useEffect(() => {
    if (!failed || !inWindow) return;
    const cancels: Array<() => void> = [];
    const retry = () => cancels.push(fetchState());
    const timer = window.setInterval(() => {
      if (navigator.onLine !== false) retry();
    }, SERVER_STATE_RETRY_MS);
    window.addEventListener('online', retry);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener('online', retry);
      cancels.forEach((cancel) => cancel());
    };
  }, [failed, inWindow, fetchState]);

  return { state, loaded, failed };
}

export function useRecentRuns(): RecentRun[] {
  const [runs, setRuns] = useState<RecentRun[]>([]);
  useEffect(() => {
    if (!isDesktopWindow()) return;
    let current = true;
    invokeCommand('list_sync_runs', { limit: 100 }).then(
      (list) => {
        if (current) setRuns(Array.isArray(list) ? list : []);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, []);
  return runs;
}
