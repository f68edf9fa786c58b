// The notes under the stats cards: what didn't come through and what the user can do about it.

import type { ReactNode } from 'react';
import { formatDate } from '../../selection/blocks/dates';
import { Icon, type IconName } from '../../ui/Icon';
import type { StatsNotice } from './stats';
import { grouped } from './StatsSourceCard';
import './StatsNotice.css';

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

type Box = 'cream' | 'gold' | 'mist';
type Disc = 'gold' | 'muted' | 'sage';

function NoticeBox({ box, icon, disc, title, children }: { box: Box; icon: IconName; disc: Disc; title: string; children: ReactNode }) {
  return (
    <div data-testid="stats-notice" className={`stats-notice stats-notice--${box}`}>
      <span className={`stats-notice__disc stats-notice__disc--${disc}`}>
        <Icon name={icon} size={15} stroke={2} />
      </span>
      <div className="stats-notice__body">
        <div className="stats-notice__title">{title}</div>
        <p className="stats-notice__text">{children}</p>
      </div>
    </div>
  );
}

const FLOOR_DAY: Intl.DateTimeFormatOptions = { year: 'numeric', month: 'long', day: 'numeric' };

export function StatsNoticeView({ notice }: { notice: StatsNotice }) {
  const n = notice.count;
  const N = grouped(n);
  switch (notice.kind) {
    case 'retryPending':
      return (
        <NoticeBox
          box="cream"
          icon="refresh"
          disc="gold"
          title={`${notice.label} — ${N} ${plural(n, 'file', 'files')} couldn't be attached yet.`}
        >
          {n === 1
            ? "This file was sent to our servers, but the upload didn't fully complete — so no file link could be saved for it this time. We've kept it on your computer and will try again automatically the next time you sync."
            : `These ${N} files were sent to our servers, but the upload didn't fully complete — so no file link could be saved for them this time. We've kept them on your computer and will try again automatically the next time you sync.`}
        </NoticeBox>
      );
    case 'missingPhotos':
      return notice.form === 'backup' ? (
        <NoticeBox box="gold" icon="image" disc="gold" title={`${N} ${plural(n, 'photo', 'photos')} couldn't be added from this backup.`}>
          They weren't on your Mac when you synced from it, and this backup doesn't have them either — they're still in iCloud. Those chats
          are marked Fully quilled. To add them, open the chats in Messages on your Mac so the photos download, then Sync only iMessages
          from Mac.
        </NoticeBox>
      ) : (
        <NoticeBox
          box="gold"
          icon="image"
          disc="gold"
          title={`${N} ${plural(n, 'photo is', 'photos are')} still in iCloud, not on this Mac.`}
        >
          Your messages were synced. Your Mac only downloads a chat's photos when you open that chat in Messages. Open those chats, scroll
          through them, and sync again. Or sync from your iPhone — it adds the missing photos.
        </NoticeBox>
      );
    case 'historyFloor': {
      const before = notice.floor ? ` (before ${formatDate(notice.floor, undefined, FLOOR_DAY)})` : '';
      return (
        <NoticeBox
          box="gold"
          icon="clock"
          disc="gold"
          title={`This Mac doesn't have your older messages${before} in ${N} ${plural(n, 'chat', 'chats')}.`}
        >
          To get them, sync from your iPhone once. To keep them on this Mac from now on, set{' '}
          <span className="stats-notice__path">Messages → Settings → Keep Messages → Forever</span>.
        </NoticeBox>
      );
    }
    case 'icloudPhotos':
      return (
        <NoticeBox
          box="gold"
          icon="image"
          disc="gold"
          title={`${N} ${plural(n, 'photo lives', 'photos live')} in iCloud — we couldn't reach them.`}
        >
          To bring these along, turn off iCloud Photos on your iPhone:{' '}
          <span className="stats-notice__path">Settings → Photos → Sync this iPhone</span>. Wait for everything to download, then start a
          new backup.
        </NoticeBox>
      );
    case 'galleryRetry':
      return (
        <NoticeBox box="cream" icon="refresh" disc="muted" title={`${N} ${plural(n, 'photo', 'photos')} couldn't be sent this time.`}>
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
          disc="sage"
          title={n === 1 ? `${N} photo is a duplicate of other in your library.` : `${N} photos are duplicates of others in your library.`}
        >
          {n === 1
            ? "A photo in your backup has exactly the same content as another photo (same image, just saved more than once on your iPhone). We saved it safely as part of your archive — no need to store the same picture twice. Your full library is quilled; nothing's missing."
            : `${N} photos in your backup have exactly the same content as other photos (same image, just saved more than once on your iPhone). We saved them safely as part of your archive — no need to store the same picture twice. Your full library is quilled; nothing's missing.`}
        </NoticeBox>
      );
  }
}
