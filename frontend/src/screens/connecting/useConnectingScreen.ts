// The backup screen's state: starts the backup once a phone is known, leaves when it completes,
// toasts each new failure once, and rotates the line shown for the current stage.

import { useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { useBackup } from '../../state/backup/BackupContext';
import { useDevicePolling } from '../../state/backup/useDevicePolling';
import { useToast } from '../../ui/ToastService';
import { useCountUp } from '../../ui/useCountUp';
import { describeFailure, FAILURE_TOASTS } from './backupFailure';
import { QUIP_ROTATE_MS, STAGE_QUIPS, clampPercent, shuffled, stageIndex } from './backupStages';

// Each stage rotates through its own lines, shuffled afresh when the stage is reached; a stage left
// behind keeps the line it showed last.
function useRotatingLine(stage: number) {
  const [rotation, setRotation] = useState(() => ({
    stage,
    lines: shuffled(STAGE_QUIPS[stage]),
    index: 0,
    past: STAGE_QUIPS.map((lines) => lines[0]),
  }));
  if (rotation.stage !== stage) {
    const past = rotation.past.map((shown, i) => (i === rotation.stage ? rotation.lines[rotation.index] : shown));
    setRotation({ stage, lines: shuffled(STAGE_QUIPS[stage]), index: 0, past });
  }
  useEffect(() => {
    const timer = setInterval(() => setRotation((r) => ({ ...r, index: (r.index + 1) % r.lines.length })), QUIP_ROTATE_MS);
    return () => clearInterval(timer);
  }, [stage]);
  const line = rotation.lines[rotation.index];
  return { line, lastShown: rotation.past.map((shown, i) => (i === stage ? line : shown)) };
}

export function useConnectingScreen() {
  const navigate = useNavigate();
  const toast = useToast();
  const { device } = useDevicePolling();
  const backup = useBackup();
  const { progress, reconnecting, complete, error, starting } = backup;
  const udid = device?.udid;
  const p = clampPercent(progress?.percent);
  const startingView = starting || (!progress && !error && !complete);
  const stage = stageIndex(p);
  const shown = useCountUp(p);
  const { line, lastShown } = useRotatingLine(stage);
  const [dismissed, setDismissed] = useState(false);
  const lastToasted = useRef<string | null>(null);
  const autoStarted = useRef(false);

  useEffect(() => {
    if (!udid || autoStarted.current) return;
    autoStarted.current = true;
    if (!progress && !complete && !error && !starting) backup.start(udid).catch(() => {});
  }, [udid, progress, complete, error, starting, backup]);

  useEffect(() => {
    if (complete) navigate('/selective-chats', { state: { summary: true } });
  }, [complete, navigate]);

  const failure = useMemo(() => (error ? describeFailure(error.errorCode, error.detail) : null), [error]);

  useEffect(() => {
    if (!failure || !error || error.errorCode === lastToasted.current) return;
    const text = FAILURE_TOASTS[failure.kind];
    if (!text) return;
    lastToasted.current = error.errorCode;
    toast.show(text, { tone: 'warn', durationMs: 6000 });
  }, [failure, error, toast]);

  const retry = async () => {
    if (!udid) return;
    try {
      await backup.start(udid);
      toast.show('Starting backup… your iPhone may ask for a password.', { tone: 'warn', durationMs: 6000 });
    } catch {
      // The device screen reports start failures; here the view simply stays.
    }
  };

  const cancel = async () => {
    await backup.cancel();
    navigate('/device');
  };

  return {
    udid,
    deviceName: device?.name,
    progress,
    reconnecting,
    error,
    starting,
    failure,
    percent: p,
    shown,
    stage,
    startingView,
    line,
    lastShown,
    dismissed,
    setDismissed,
    retry,
    cancel,
    backToDevice: () => navigate('/device'),
  };
}
