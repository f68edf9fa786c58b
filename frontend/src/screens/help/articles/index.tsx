// The user guide: nine articles in their fixed order, which is also the order of the index tiles and
// of search results.

import type { Platform } from '../../../core/platform';
import { FAQ } from './faq';
import { troubleshooting } from './fixes';
import { gettingStarted, howBackupsWork, icloudMessages, icloudPhotos, readingStats, selectiveChats, syncFromMac } from './guides';
import type { HelpArticle } from './types';
import './tones.css';

export { MESSAGES_SHOTS, PHOTOS_SHOTS } from './shots';
export type { ArticleTone, FaqItem, HelpArticle, TroubleshootItem } from './types';

const buildArticles = (linux: boolean): HelpArticle[] => [
  {
    id: 'getting-started',
    title: 'First-time setup',
    kind: 'prose',
    icon: 'phone',
    tone: 'sage',
    blurb: 'Account, iPhone, and your first sync — start here.',
    keywords: linux
      ? 'sign in login trust passcode usb plug iphone setup install usbmuxd libimobiledevice linux driver'
      : 'sign in login trust passcode usb plug iphone setup install apple devices itunes microsoft store windows driver',
    body: gettingStarted(linux),
  },
  {
    id: 'icloud-messages',
    title: 'Messages stored in iCloud',
    kind: 'prose',
    icon: 'cloudUp',
    tone: 'sky',
    blurb: 'Bring iCloud-stored messages back onto the phone.',
    keywords: 'icloud messages cloud download disable sync missing apple account zero empty few imessage use on this iphone',
    body: icloudMessages,
  },
  {
    id: 'sync-from-mac',
    title: 'Sync only iMessages from Mac',
    kind: 'prose',
    icon: 'imessage',
    tone: 'gold',
    blurb: linux
      ? 'On a Mac, sync your iMessages from its Messages app — no iPhone needed.'
      : 'Sync your iMessages from this Mac — no iPhone needed.',
    keywords:
      'mac macbook imac without iphone no iphone no cable no backup messages app full disk access privacy security system settings keep messages forever photos files missing mac only',
    body: syncFromMac(linux),
  },
  {
    id: 'icloud-photos',
    title: 'Photos stored in iCloud',
    kind: 'prose',
    icon: 'image',
    tone: 'gold',
    blurb: 'Bring iCloud-stored photos back onto the phone.',
    keywords:
      'icloud photos camera roll gallery optimize iphone storage download keep originals sync this iphone library missing thumbnails',
    body: icloudPhotos,
  },
  {
    id: 'how-backups-work',
    title: 'How backups work',
    kind: 'prose',
    icon: 'shield',
    tone: 'mauve',
    blurb: 'Fresh local backups, and what to do when photos or attachments are missing.',
    keywords: 'backup attachments photos icloud media missing not saved',
    body: howBackupsWork,
  },
  {
    id: 'selective-chats',
    title: 'Choosing what to sync',
    kind: 'prose',
    icon: 'check',
    tone: 'teal',
    blurb: 'Pick chats, photos, and a date range before you quill.',
    keywords:
      'selective chats choose what to sync date range custom calendar from to per chat albums photos filter tabs pick conversations select all fully quilled partially quilled not quilled badge status upload history greyed grey hidden count quill',
    body: selectiveChats,
  },
  {
    id: 'reading-stats',
    title: 'Understanding your sync results',
    kind: 'prose',
    icon: 'fileText',
    tone: 'slate',
    blurb: 'What the tiles and banners mean after a sync — your results explained.',
    keywords: 'sync results understanding stats tiles messages conversations media banners quilled gold cream green ✓ still uploading',
    body: readingStats,
  },
  {
    id: 'troubleshooting',
    title: 'Troubleshooting',
    kind: 'troubleshoot',
    icon: 'alert',
    tone: 'gold',
    blurb: 'Fixes for the most common snags.',
    keywords: linux
      ? 'error issue problem stuck fix help offline not working broken trust passcode dialog usbmuxd libimobiledevice linux install driver'
      : 'error issue problem stuck fix help offline not working broken trust passcode dialog apple devices itunes microsoft store install driver',
    intro: (
      <>
        Tap a symptom to see the fix. If none of them matches, use the <b>Export logs</b> button at the bottom of this page and send the
        file to our support team.
      </>
    ),
    items: troubleshooting(linux),
  },
  {
    id: 'faq',
    title: 'Common questions',
    kind: 'faq',
    icon: 'info',
    tone: 'violet',
    blurb: 'Privacy, data, devices, and other common questions.',
    keywords:
      'faq questions privacy security photos icloud missing videos battery delete account archive multiple computers reconnect iphone choose chats time period imessage whatsapp difference come back later partially quilled',
    items: FAQ,
  },
];

// The guide as Windows and Mac users read it, and as Linux users do.
export const HELP_ARTICLES = buildArticles(false);
const LINUX_HELP_ARTICLES = buildArticles(true);

export const helpArticlesFor = (platform: Platform): HelpArticle[] => (platform === 'linux' ? LINUX_HELP_ARTICLES : HELP_ARTICLES);

export const articleById = (id: string, articles: readonly HelpArticle[] = HELP_ARTICLES): HelpArticle | undefined =>
  articles.find((a) => a.id === id);

export function itemCount(article: HelpArticle): number {
  return article.kind === 'prose' ? 0 : article.items.length;
}
