// Where a clean sync lands: the last run source by source, a verdict for the whole run, and what
// the user may want to act on.

import { useEffect, useState, type CSSProperties, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { ROUTES } from '../../app/routes';
import { useWindowWidth } from '../../app/windowWidth';
import { track } from '../../core/analytics';
import { invokeCommand, isDesktopWindow } from '../../core/bridge';
import type { GalleryStats } from '../../core/commandMap';
import { logger } from '../../core/logger';
import { formatDate } from '../../selection/blocks/dates';
import { NoticeStack } from '../../selection/blocks/NoticeStack';
import { MAC_MESSAGES_PATH, useBackup } from '../../state/backup/BackupContext';
import { useOrchestrator } from '../../state/sync/OrchestratorContext';
import { useGallerySyncProgress, useSyncProgress, useWaSyncProgress } from '../../state/sync/ProgressStores';
import { Icon, type IconName } from '../../ui/Icon';
import { PageHeader } from '../../ui/PageHeader';
import { buildSourceCards, collectNotices, totalOf, verdictOf, type SourceCard, type StatsNotice, type Verdict } from './stats';

const VERDICTS: Record<Verdict, { title: string; badge: string; chip: string; chipText: string }> = {
  done: { title: 'Archive complete', badge: 'qm-sage-solid', chip: 'qm-chip', chipText: 'All set' },
  partial: { title: 'Sync partly finished', badge: 'qm-gold-solid', chip: 'qm-chip qm-chip-gold', chipText: 'Needs attention' },
  failed: { title: "Sync didn't finish", badge: 'qm-mauve-solid', chip: 'qm-chip qm-chip-mauve', chipText: "Didn't finish" },
};

const SOURCE_LOOK: Record<SourceCard['id'], { icon: IconName; color: string }> = {
  imessage: { icon: 'message', color: 'var(--sage)' },
  whatsapp: { icon: 'whatsapp', color: 'var(--mauve)' },
  gallery: { icon: 'image', color: 'var(--gold)' },
};

const grouped = (n: number) => n.toLocaleString();
const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);
const path: CSSProperties = { color: 'var(--ink)', fontWeight: 500 };

function Headline({ verdict }: { verdict: Verdict }) {
  const style: CSSProperties = { margin: 0, fontSize: 'clamp(26px, 4vw, 42px)', fontWeight: 500, lineHeight: 1.15, textAlign: 'center' };
  const gold: CSSProperties = { fontStyle: 'italic', color: 'var(--gold)' };
  if (verdict === 'failed')
    return (
      <h2 className="qm-serif" style={style}>
        Your sync didn't finish
      </h2>
    );
  return (
    <h2 className="qm-serif" style={style}>
      {verdict === 'done' ? 'Your data is' : 'Some of your data'}{' '}
      <em style={gold}>{verdict === 'done' ? 'safely quilled' : 'still needs attention'}</em>
    </h2>
  );
}

function Summary({ verdict, total }: { verdict: Verdict; total: number }) {
  const t = <b style={{ color: 'var(--ink)' }}>{grouped(total)}</b>;
  let line: ReactNode;
  if (verdict === 'failed') line = 'Nothing new was quilled this time. Check the card below, then try again.';
  else if (verdict === 'partial') line = <>{t} {plural(total, 'item', 'items')} quilled. The cards below show what didn’t finish.</>;
  else if (total > 0) line = <>{t} {plural(total, 'item', 'items')} quilled. Take a moment — they’re all yours.</>;
  else line = 'Take a moment — your data is all yours.';
  return (
    <p data-testid="stats-line" style={{ margin: '10px auto 0', fontSize: 14, color: 'var(--muted)', maxWidth: 520, textAlign: 'center', lineHeight: 1.55 }}>
      {line}
    </p>
  );
}

function Figure({ icon, label, value }: { icon: IconName; label: string; value: number }) {
  return (
    <div style={{ padding: '10px 12px', borderRadius: 12, background: 'var(--cream)', minWidth: 0 }}>
      <div className="qm-mono" style={{ display: 'flex', alignItems: 'center', gap: 5, fontSize: 10, letterSpacing: 0.6, textTransform: 'uppercase', color: 'var(--muted)' }}>
        <Icon name={icon} size={12} /> {label}
      </div>
      <div className="qm-serif" data-testid={`figure-${label}`} style={{ fontSize: 'clamp(18px, 2.4vw, 24px)', marginTop: 2, fontVariantNumeric: 'tabular-nums' }}>
        {grouped(value)}
      </div>
    </div>
  );
}

function SourceCardView({ card }: { card: SourceCard }) {
  const look = SOURCE_LOOK[card.id];
  const [status, chip] = card.incomplete
    ? [
        "Didn't finish — check the sync screen",
        <span key="c" className="qm-chip qm-chip-gold">
          <Icon name="alert" size={12} stroke={2.2} /> Didn’t finish
        </span>,
      ]
    : card.movedData
      ? [
          'Quilled into your archive',
          <span key="c" className="qm-chip">
            <Icon name="check" size={12} stroke={2.4} /> Quilled
          </span>,
        ]
      : ['Already up to date — nothing left to quill', <span key="c" className="qm-chip qm-chip-mauve">No change</span>];
  return (
    <section
      data-testid={`card-${card.id}`}
      className="qm-fade-up"
      style={{ background: 'var(--paper)', border: '1px solid var(--line)', borderRadius: 18, boxShadow: 'var(--shadow-soft)', padding: 18, minWidth: 0 }}
    >
      <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
        <span style={{ width: 44, height: 44, borderRadius: 14, background: look.color, color: '#fff', display: 'inline-flex', alignItems: 'center', justifyContent: 'center', flexShrink: 0 }}>
          <Icon name={look.icon} size={22} stroke={1.8} />
        </span>
        <div style={{ flex: 1, minWidth: 0 }}>
          <h3 className="qm-serif" style={{ margin: 0, fontSize: 20, fontWeight: 500 }}>
            {card.name}
          </h3>
          <div style={{ fontSize: 12.5, color: 'var(--muted)' }}>{status}</div>
        </div>
        {chip}
      </div>
      <div style={{ display: 'grid', gridTemplateColumns: 'photos' in card.figures ? '1fr' : 'repeat(3, minmax(0, 1fr))', gap: 8, marginTop: 14 }}>
        {'photos' in card.figures ? (
          <Figure icon="image" label="Photos synced" value={card.figures.photos} />
        ) : (
          <>
            <Figure icon="message" label="Messages" value={card.figures.messages} />
            <Figure icon="users" label="Chats" value={card.figures.chats} />
            <Figure icon="paperclip" label="Media files" value={card.figures.media} />
          </>
        )}
      </div>
    </section>
  );
}

type Box = 'cream' | 'gold' | 'mist';
const BOXES: Record<Box, CSSProperties> = {
  cream: { background: 'var(--cream)', border: '1px solid var(--line)' },
  gold: { background: 'rgba(214, 169, 93, 0.12)', border: '1px solid rgba(214, 169, 93, 0.4)' },
  mist: { background: 'var(--mist)', border: '1px solid var(--line)' },
};

function NoticeBox({ box, icon, disc, title, children }: { box: Box; icon: IconName; disc: string; title: string; children: ReactNode }) {
  return (
    <div data-testid="stats-notice" style={{ ...BOXES[box], display: 'flex', gap: 12, borderRadius: 14, padding: '14px 16px', textAlign: 'left' }}>
      <span style={{ width: 30, height: 30, borderRadius: '50%', background: disc, color: '#fff', display: 'inline-flex', alignItems: 'center', justifyContent: 'center', flexShrink: 0 }}>
        <Icon name={icon} size={15} stroke={2} />
      </span>
      <div style={{ minWidth: 0 }}>
        <div style={{ fontSize: 13.5, fontWeight: 600 }}>{title}</div>
        <p style={{ margin: '4px 0 0', fontSize: 12.5, color: 'var(--muted)', lineHeight: 1.55 }}>{children}</p>
      </div>
    </div>
  );
}

const FLOOR_DAY: Intl.DateTimeFormatOptions = { year: 'numeric', month: 'long', day: 'numeric' };

function Notice({ notice }: { notice: StatsNotice }) {
  const n = notice.count;
  const N = grouped(n);
  switch (notice.kind) {
    case 'retryPending':
      return (
        <NoticeBox box="cream" icon="refresh" disc="var(--gold)" title={`${notice.label} — ${N} ${plural(n, 'file', 'files')} couldn't be attached yet.`}>
          {n === 1
            ? "This file was sent to our servers, but the upload didn't fully complete — so no file link could be saved for it this time. We've kept it on your computer and will try again automatically the next time you sync."
            : `These ${N} files were sent to our servers, but the upload didn't fully complete — so no file link could be saved for them this time. We've kept them on your computer and will try again automatically the next time you sync.`}
        </NoticeBox>
      );
    case 'missingPhotos':
      return notice.form === 'backup' ? (
        <NoticeBox box="gold" icon="image" disc="var(--gold)" title={`${N} ${plural(n, 'photo', 'photos')} couldn't be added from this backup.`}>
          They weren't on your Mac when you synced from it, and this backup doesn't have them either — they're still in iCloud. Those chats are marked Fully
          quilled. To add them, open the chats in Messages on your Mac so the photos download, then Sync only iMessages from Mac.
        </NoticeBox>
      ) : (
        <NoticeBox box="gold" icon="image" disc="var(--gold)" title={`${N} ${plural(n, 'photo is', 'photos are')} still in iCloud, not on this Mac.`}>
          Your messages were synced. Your Mac only downloads a chat's photos when you open that chat in Messages. Open those chats, scroll through them, and
          sync again. Or sync from your iPhone — it adds the missing photos.
        </NoticeBox>
      );
    case 'historyFloor': {
      const before = notice.floor ? ` (before ${formatDate(notice.floor, undefined, FLOOR_DAY)})` : '';
      return (
        <NoticeBox box="gold" icon="clock" disc="var(--gold)" title={`This Mac doesn't have your older messages${before} in ${N} ${plural(n, 'chat', 'chats')}.`}>
          To get them, sync from your iPhone once. To keep them on this Mac from now on, set <span style={path}>Messages → Settings → Keep Messages → Forever</span>.
        </NoticeBox>
      );
    }
    case 'icloudPhotos':
      return (
        <NoticeBox box="gold" icon="image" disc="var(--gold)" title={`${N} ${plural(n, 'photo lives', 'photos live')} in iCloud — we couldn't reach them.`}>
          To bring these along, turn off iCloud Photos on your iPhone: <span style={path}>Settings → Photos → Sync this iPhone</span>. Wait for everything to
          download, then start a new backup.
        </NoticeBox>
      );
    case 'galleryRetry':
      return (
        <NoticeBox box="cream" icon="refresh" disc="var(--muted)" title={`${N} ${plural(n, 'photo', 'photos')} couldn't be sent this time.`}>
          {n === 1
            ? "We hit a network or server hiccup on this one — could be a momentary drop, a busy Vellomar server, or a timeout. It's saved on your computer and it'll retry automatically on your next sync; nothing for you to do."
            : "We hit a network or server hiccup on these — could be a momentary drop, a busy Vellomar server, or a timeout. They're saved on your computer and they'll retry automatically on your next sync; nothing for you to do."}
        </NoticeBox>
      );
    case 'duplicatePhotos':
      return (
        <NoticeBox
          box="mist"
          icon="check"
          disc="var(--sage)"
          title={n === 1 ? `${N} photo is a duplicate of other in your library.` : `${N} photos are duplicates of others in your library.`}
        >
          {n === 1
            ? "A photo in your backup has exactly the same content as another photo (same image, just saved more than once on your iPhone). We saved it safely as part of your archive — no need to store the same picture twice. Your full library is quilled; nothing's missing."
            : `${N} photos in your backup have exactly the same content as other photos (same image, just saved more than once on your iPhone). We saved them safely as part of your archive — no need to store the same picture twice. Your full library is quilled; nothing's missing.`}
        </NoticeBox>
      );
  }
}

export function StatsScreen() {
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
  const verdict = verdictOf(cards);
  const look = VERDICTS[verdict];
  const notices = collectNotices(inputs, cards);
  const single = cards.length === 1;

  return (
    <div style={{ height: '100%', display: 'flex', flexDirection: 'column', minHeight: 0 }}>
      <PageHeader title={look.title} />
      <div className="qm-scroll" style={{ position: 'relative', flex: 1, overflow: 'auto', minHeight: 0 }}>
        <div
          aria-hidden="true"
          style={{
            position: 'absolute',
            inset: '0 0 auto 0',
            height: 520,
            pointerEvents: 'none',
            background: 'radial-gradient(ellipse at 50% -10%, var(--cream) 0%, transparent 70%)',
          }}
        />
        <div
          style={{
            position: 'relative',
            display: 'flex',
            flexDirection: 'column',
            alignItems: 'center',
            gap: 22,
            padding: 'clamp(24px, 4vw, 48px) clamp(16px, 3vw, 36px) 48px',
            boxSizing: 'border-box',
          }}
        >
          <div className="qm-fade-up" style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 10 }}>
            <span
              className={look.badge}
              data-testid="verdict-badge"
              style={{ width: 64, height: 64, borderRadius: '50%', display: 'inline-flex', alignItems: 'center', justifyContent: 'center' }}
            >
              <Icon name={verdict === 'done' ? 'check' : 'alert'} size={30} stroke={2.2} />
            </span>
            <span className={look.chip}>{look.chipText}</span>
          </div>
          <div className="qm-fade-up" style={{ animationDelay: '60ms' }}>
            <Headline verdict={verdict} />
            <Summary verdict={verdict} total={totalOf(cards)} />
          </div>
          {cards.length > 0 && (
            <div
              data-tour="stats-summary"
              data-testid="stats-cards"
              style={{
                display: 'grid',
                gridTemplateColumns: narrow || single ? 'minmax(0, 1fr)' : 'repeat(2, minmax(0, 1fr))',
                gap: 20,
                width: '100%',
                maxWidth: single ? 440 : 880,
              }}
            >
              {cards.map((card) => (
                <SourceCardView key={card.id} card={card} />
              ))}
            </div>
          )}
          {cards.length > 0 && notices.length > 0 && (
            <div data-testid="stats-notices" style={{ width: '100%', maxWidth: 880, display: 'flex', flexDirection: 'column', gap: 10 }}>
              <NoticeStack notices={notices.map((notice, i) => <Notice key={i} notice={notice} />)} />
            </div>
          )}
          <button
            type="button"
            data-tour="stats-view-chats"
            className="qm-btn qm-btn-gold qm-cta-attention"
            onClick={() => {
              track('sync_again_clicked');
              navigate(ROUTES.SELECTIVE);
            }}
          >
            <Icon name="message" size={15} />
            {' View Chats'}
            <Icon name="arrowRight" size={15} />
          </button>
        </div>
      </div>
    </div>
  );
}
