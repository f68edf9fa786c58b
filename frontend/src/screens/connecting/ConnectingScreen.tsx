// The backup progress screen: a ring and a number over the core's single percent, stage bands with a
// rotating line, reconnect and slow-start notices, and a failure view for each kind of next step.

import { useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { useBackup } from '../../state/backup/BackupContext';
import { useDevicePolling } from '../../state/backup/useDevicePolling';
import { Icon } from '../../ui/Icon';
import { PageHeader } from '../../ui/PageHeader';
import { useToast } from '../../ui/ToastService';
import { useCountUp } from '../../ui/useCountUp';
import { EncryptionPasswordModal } from '../device/EncryptionPasswordModal';
import { describeFailure, FAILURE_TOASTS } from './backupFailure';
import {
  BACKUP_STAGES,
  QUIP_ROTATE_MS,
  STAGE_QUIPS,
  clampPercent,
  shuffled,
  stageIndex,
  stageStatus,
} from './backupStages';
import { TypingText } from './TypingText';

const RADIUS = 92;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;

function useRotatingLine(stage: number) {
  const [rotation, setRotation] = useState(() => ({ stage, lines: shuffled(STAGE_QUIPS[stage]), index: 0 }));
  const lastShown = useRef<string[]>(STAGE_QUIPS.map((lines) => lines[0]));
  useEffect(() => {
    setRotation({ stage, lines: shuffled(STAGE_QUIPS[stage]), index: 0 });
    const timer = setInterval(() => setRotation((r) => ({ ...r, index: (r.index + 1) % r.lines.length })), QUIP_ROTATE_MS);
    return () => clearInterval(timer);
  }, [stage]);
  const line = rotation.stage === stage ? rotation.lines[rotation.index] : STAGE_QUIPS[stage][0];
  lastShown.current[stage] = line;
  return { line, lastShown: lastShown.current };
}

export function ConnectingScreen() {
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

  if (failure && error) {
    const locked = failure.kind === 'password' || failure.kind === 'locked';
    return (
      <div style={{ height: '100%', display: 'flex', flexDirection: 'column' }}>
        <PageHeader title={failure.title} subtitle={failure.subtitle} />
        <div className="qm-scroll" style={{ flex: 1, padding: 32, display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 16, textAlign: 'center' }}>
          <div style={{ width: 72, height: 72, borderRadius: '50%', background: 'var(--mauve-soft)', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
            <Icon name={locked ? 'lock' : 'x'} size={34} stroke={2.4} color="var(--mauve)" />
          </div>
          <h2 className="qm-serif" style={{ fontSize: 32, fontWeight: 500, color: 'var(--mauve)', maxWidth: 560, lineHeight: 1.25, margin: 0 }}>
            {failure.heading}
          </h2>
          <p style={{ fontSize: 15, color: 'var(--muted)', maxWidth: 500, lineHeight: 1.55, margin: 0 }}>{failure.explanation}</p>
          <div style={{ display: 'flex', gap: 10, flexWrap: 'wrap', justifyContent: 'center' }}>
            <button type="button" className="qm-btn qm-btn-ghost" onClick={() => navigate('/device')}>
              <Icon name="chevronLeft" size={14} /> Back to device
            </button>
            {failure.kind === 'password' && udid ? (
              <button type="button" className="qm-btn qm-btn-gold" onClick={() => setDismissed(false)}>
                <Icon name="lock" size={14} /> Enter password
              </button>
            ) : (
              error.isRetryable &&
              udid && (
                <button type="button" className="qm-btn qm-btn-gold" disabled={starting} onClick={retry}>
                  <Icon name="refresh" size={14} /> {starting ? 'Retrying…' : 'Try again'}
                </button>
              )
            )}
          </div>
        </div>
        {udid && (
          <EncryptionPasswordModal
            open={failure.kind === 'password' && !dismissed}
            udid={udid}
            onClose={() => setDismissed(true)}
            onSuccess={() => {
              setDismissed(false);
              void retry();
            }}
          />
        )}
      </div>
    );
  }

  const caption = reconnecting ? 'RECONNECTING' : startingView ? 'STARTING' : 'BACKING UP';
  const current = BACKUP_STAGES[stage];
  const listed = BACKUP_STAGES.map((s, i) => ({ ...s, i, status: stageStatus(i, p) })).filter((s) => s.status !== 'upcoming');

  return (
    <div style={{ position: 'relative', height: '100%', display: 'flex', flexDirection: 'column', overflow: 'hidden' }}>
      <div className="qm-blob" style={{ width: 460, height: 460, background: '#F2D9A8', top: -160, left: '12%', opacity: 0.5 }} />
      <div className="qm-blob" style={{ width: 360, height: 360, background: '#D5E4DE', bottom: -120, right: -40, opacity: 0.45 }} />
      <div className="qm-blob" style={{ width: 300, height: 300, background: '#EDD9DD', top: '35%', right: '12%', opacity: 0.35 }} />
      <PageHeader
        title="Backing up your iPhone"
        subtitle={startingView ? 'Starting backup…' : 'Streaming locally — nothing leaves this computer.'}
      />
      <div
        className="qm-scroll qm-center-safe"
        style={{
          flex: 1,
          position: 'relative',
          display: 'flex',
          flexDirection: 'column',
          alignItems: 'center',
          gap: 16,
          padding: 'clamp(16px, 3vh, 24px) clamp(16px, 4vw, 40px) clamp(20px, 4vh, 36px)',
          textAlign: 'center',
        }}
      >
        <div data-tour="connecting-progress" style={{ position: 'relative', width: 'clamp(180px, 30vw, 240px)', aspectRatio: '1' }}>
          <div style={{ position: 'absolute', inset: -20, background: 'radial-gradient(circle, rgba(214,169,93,0.28), transparent 65%)', filter: 'blur(18px)' }} />
          <svg viewBox="0 0 220 220" style={{ position: 'relative', width: '100%', maxWidth: 220, transform: 'rotate(-90deg)' }}>
            <defs>
              <linearGradient id="ringG" x1="0" y1="0" x2="1" y2="1">
                <stop offset="0%" stopColor="#D6A95D" />
                <stop offset="60%" stopColor="#C89A7A" />
                <stop offset="100%" stopColor="#7B606B" />
              </linearGradient>
            </defs>
            <circle cx="110" cy="110" r={RADIUS} fill="none" stroke="rgba(44,46,63,0.08)" strokeWidth="10" />
            <circle
              data-testid="progress-ring"
              cx="110"
              cy="110"
              r={RADIUS}
              fill="none"
              stroke="url(#ringG)"
              strokeWidth="10"
              strokeLinecap="round"
              strokeDasharray={CIRCUMFERENCE}
              strokeDashoffset={CIRCUMFERENCE * (1 - p / 100)}
              style={{ transition: 'stroke-dashoffset 240ms ease-out' }}
            />
          </svg>
          <div style={{ position: 'absolute', inset: 0, display: 'flex', flexDirection: 'column', alignItems: 'center', justifyContent: 'center' }}>
            <div>
              <span
                className="qm-serif qm-ring-number"
                data-testid="progress-number"
                style={{
                  fontSize: 'clamp(40px, 6vw, 56px)',
                  fontWeight: 500,
                  letterSpacing: -2,
                  lineHeight: 1,
                  fontVariantNumeric: 'tabular-nums',
                  // The tokens hold the same two colours in the light theme and stay readable in the dark one.
                  background: 'linear-gradient(135deg, var(--ink) 0%, var(--mauve) 100%)',
                  WebkitBackgroundClip: 'text',
                  backgroundClip: 'text',
                  color: 'transparent',
                }}
              >
                {shown}
              </span>
              <span style={{ fontSize: 'clamp(16px, 2vw, 22px)', color: 'var(--muted)', fontWeight: 400, marginLeft: 2 }}>%</span>
            </div>
            <div className="qm-mono" style={{ fontSize: 10, letterSpacing: 1.4, color: 'var(--muted)', marginTop: 6 }}>
              {caption}
            </div>
          </div>
        </div>
        <div style={{ minHeight: 54 }}>
          <div key={startingView ? 'ready' : current.label} className="qm-serif qm-fade-up" style={{ fontSize: 'clamp(18px, 2.4vw, 24px)', fontWeight: 500 }}>
            {startingView ? 'Getting ready' : current.label}
            <span style={{ color: 'var(--gold)' }}>…</span>
          </div>
          <div style={{ fontSize: 12.5, color: 'var(--muted)' }}>
            {startingView ? 'Your iPhone will begin in just a moment.' : current.detail}
          </div>
        </div>
        {progress?.mode && (
          <span className="qm-chip qm-mono" style={{ fontSize: 10 }}>
            {progress.mode === 'full' ? 'FULL BACKUP' : 'INCREMENTAL'}
          </span>
        )}
        {(reconnecting || startingView || p === 0) && (
          <div
            className="qm-fade-up"
            style={{ background: 'var(--gold-soft)', border: '1px solid rgba(214,169,93,0.35)', borderRadius: 12, fontSize: 12.5, color: 'var(--muted)', maxWidth: 420, padding: '10px 14px', lineHeight: 1.5 }}
          >
            {reconnecting ? (
              <>
                <b style={{ color: 'var(--ink)' }}>
                  Reconnecting to your iPhone — attempt {reconnecting.attempt} of {reconnecting.maxAttempts}.
                </b>{' '}
                The connection dropped, which iPhones do from time to time. We're resuming from what's already copied,
                so nothing is lost — this can take a few minutes to get moving again. Keep the phone unlocked and
                plugged in.
              </>
            ) : (
              <>
                <b style={{ color: 'var(--ink)' }}>Heads up —</b> the first percent can take up to <b>10 minutes</b>. Your
                iPhone is preparing the backup behind the scenes. Hang tight, the progress bar will start moving soon.
              </>
            )}
          </div>
        )}
        <div>
          <div style={{ display: 'flex', alignItems: 'center', gap: 6, justifyContent: 'center', fontSize: 12.5, color: 'var(--muted)' }}>
            <Icon name="lock" size={12} color="var(--muted-2)" /> Keep your iPhone unlocked and plugged in
          </div>
          <div style={{ fontSize: 11.5, color: 'var(--muted-2)' }}>
            Settings → Display &amp; Brightness → Auto-Lock → <span style={{ color: 'var(--muted)', fontWeight: 600 }}>Never</span>
          </div>
        </div>
        <ol
          data-testid="stage-list"
          style={{ listStyle: 'none', margin: 0, background: 'var(--paper)', borderRadius: 16, padding: '14px 18px', boxShadow: 'var(--shadow-soft)', width: '100%', maxWidth: 520, boxSizing: 'border-box', textAlign: 'left' }}
        >
          {listed.map((s, n) => (
            <li
              key={s.label}
              data-stage={s.label}
              data-status={s.status}
              style={{ display: 'flex', alignItems: 'center', gap: 12, padding: '8px 0', borderTop: n === 0 ? 'none' : '1px dashed var(--line)' }}
            >
              <span
                style={{
                  width: 22,
                  height: 22,
                  flex: 'none',
                  borderRadius: '50%',
                  display: 'flex',
                  alignItems: 'center',
                  justifyContent: 'center',
                  background: s.status === 'complete' ? 'var(--sage)' : 'transparent',
                  border: s.status === 'complete' ? 'none' : '1.5px solid var(--line-strong)',
                }}
              >
                {s.status === 'complete' && <Icon name="check" size={12} stroke={3} color="#fff" />}
              </span>
              <span style={{ fontFamily: '"Fraunces", serif', fontSize: 14, fontWeight: 700, lineHeight: 1.4, color: s.status === 'current' ? 'var(--gold)' : 'var(--muted)' }}>
                {s.status === 'current' ? (
                  <>
                    <TypingText text={line} cycle={false} />
                    <span className="qm-caret-blink" style={{ color: 'var(--gold)' }}>
                      |
                    </span>
                  </>
                ) : (
                  lastShown[s.i] || s.label
                )}
              </span>
            </li>
          ))}
        </ol>
        <div style={{ display: 'flex', alignItems: 'center', gap: 12, fontSize: 11, color: 'var(--muted)' }}>
          <Icon name="shield" size={12} color="var(--sage)" /> Encrypted on-device · nothing uploaded
          {device?.name && (
            <>
              <span style={{ color: 'var(--line-strong)' }}>·</span>
              <Icon name="phone" size={12} color="var(--mauve)" /> {device.name}
            </>
          )}
        </div>
        <button
          type="button"
          className="qm-btn qm-btn-ghost"
          onClick={async () => {
            await backup.cancel();
            navigate('/device');
          }}
        >
          Cancel backup
        </button>
      </div>
    </div>
  );
}
