// The user guide: nine articles in their fixed order, which is also the order of the index tiles and
// of search results.

import type { ReactNode } from 'react';
import type { Platform } from '../../core/platform';
import {
  DividerLabel,
  HelpBanner,
  HelpCallout,
  HelpLink,
  HelpSection,
  HelpSteps,
  HelpTile,
  HelpTiles,
  Lead,
  Para,
  ScreenshotGrid,
  type Screenshot,
} from './blocks';
import step1OpenMessages from './shots/step1_open_messages_framed.svg';
import step2TapToggle from './shots/step2_tap_toggle_framed.svg';
import step3DisableDownload from './shots/step3_disable_download_framed.svg';
import step4Confirm from './shots/step4_confirm_framed.svg';
import step1OpenSettings from './shots/step1_open_settings_framed.svg';
import step2AppleId from './shots/step2_apple_id_framed.svg';
import step3IcloudPhotos from './shots/step3_icloud_photos_framed.svg';
import step4DisableSync from './shots/step4_disable_sync_framed.svg';
import step5DownloadPhotos from './shots/step5_download_photos_framed.svg';
import './articles.css';

export type ArticleTone = 'sage' | 'sky' | 'gold' | 'mauve' | 'teal' | 'slate' | 'violet';

interface ArticleBase {
  id: string;
  title: string;
  icon: string;
  // The article's colour on its tile, its header and the pieces of its body (articles.css).
  tone: ArticleTone;
  keywords: string;
  blurb: string;
}

export interface TroubleshootItem {
  symptom: string;
  fix: ReactNode;
}

export interface FaqItem {
  q: string;
  a: ReactNode;
}

export type HelpArticle =
  | (ArticleBase & { kind: 'prose'; body: ReactNode })
  | (ArticleBase & { kind: 'troubleshoot'; intro: ReactNode; items: TroubleshootItem[] })
  | (ArticleBase & { kind: 'faq'; items: FaqItem[] });

// Apple's web site, where both mentions of iTunes point.
const APPLE_SITE = <i>apple.com</i>;

export const MESSAGES_SHOTS: Screenshot[] = [
  { src: step1OpenMessages, alt: 'Step 1 — Open Messages settings: tap the Messages tile under Saved to iCloud.' },
  { src: step2TapToggle, alt: "Step 2 — Tap the green toggle next to 'Use on this iPhone' to start disabling Messages in iCloud." },
  {
    src: step3DisableDownload,
    alt: "Step 3 — Choose 'Disable and Download Messages' in the confirmation dialog. iOS will save every message onto this iPhone before turning the feature off.",
  },
  {
    src: step4Confirm,
    alt: "Step 4 — You're done. Messages are now saved on this iPhone and iCloud Backup will include them in your normal phone backup.",
  },
];

export const PHOTOS_SHOTS: Screenshot[] = [
  {
    src: step1OpenSettings,
    alt: 'Step 1 — Open Settings on your iPhone and tap the Apple Account tile at the top (your name and profile picture).',
  },
  { src: step2AppleId, alt: 'Step 2 — From your Apple Account page, tap iCloud.' },
  { src: step3IcloudPhotos, alt: 'Step 3 — Under "Apps Using iCloud", tap Photos.' },
  { src: step4DisableSync, alt: 'Step 4 — Tap the green "Sync this iPhone" toggle to turn iCloud Photos off.' },
  {
    src: step5DownloadPhotos,
    alt: 'Step 5 — Choose "Download Photos & Videos" in the confirmation dialog. iOS will copy every original back onto this iPhone before turning the sync off. Do NOT pick "Remove from iPhone" — that empties the device and defeats the purpose.',
  },
];

// Linux reaches the phone through usbmuxd and libimobiledevice, and Quillmere makes the backup itself:
// the Linux texts say so where the others send the user to Apple's software.
const LINUX_PACKAGES = (
  <>
    on Debian and Ubuntu, <i>usbmuxd</i> and <i>libimobiledevice-utils</i>
  </>
);

const gettingStarted = (linux: boolean) => (
  <>
    <Lead>Three things set Quillmere up for success: your account, your iPhone, and a little time to get everything connected.</Lead>
    {linux ? (
      <HelpCallout icon="download" title="Linux — usbmuxd and libimobiledevice" tone="gold">
        Quillmere reaches your iPhone through <b>usbmuxd</b> and <b>libimobiledevice</b>. Install both from your
        distribution's packages before you plug in your iPhone ({LINUX_PACKAGES}). Quillmere makes the backup itself, so you
        need no other backup program.
      </HelpCallout>
    ) : (
      <HelpCallout icon="download" title="Windows — install Apple Devices first" tone="gold">
        Install <b>Apple Devices</b> from the Microsoft Store before you plug in your iPhone. Windows can't recognise an
        iPhone without it, so Quillmere wouldn't find your phone. Where the Apple Devices app isn't available, iTunes from{' '}
        {APPLE_SITE} works too. On macOS you can skip this step.
      </HelpCallout>
    )}
    <HelpSection icon="user" title="What you need">
      Vellomar account · iPhone · Time for the first backup to finish
    </HelpSection>
    <HelpSection icon="sparkle" title="Quick steps">
      <HelpSteps
        steps={[
          linux
            ? {
                title: 'Check that usbmuxd is running',
                text: (
                  <>
                    The usbmuxd service starts by itself when you plug in an iPhone. If Quillmere says your computer can't see
                    iPhones, start it with <b>sudo usbmuxd</b> or check it with <b>systemctl status usbmuxd</b>, then plug your
                    iPhone back in.
                  </>
                ),
              }
            : {
                title: 'Install Apple Devices (Windows only)',
                text: (
                  <>
                    On the “Install Apple Devices to continue” screen, the gold <b>Install Apple Devices</b> button installs it
                    from the Microsoft Store for you. If that install fails, the button becomes <b>Open Microsoft Store</b>, where
                    you can search for Apple Devices and install it yourself. The screen checks again every few seconds on its own
                    and moves on once Apple Devices is ready.
                  </>
                ),
              },
          { title: 'Sign in', text: 'Sign in with your Vellomar email and password.' },
          { title: 'Connect your iPhone', text: 'Plug your iPhone into this computer with a USB cable. Make sure the screen is unlocked.' },
          {
            title: 'Trust this computer',
            text: 'When iOS asks “Trust this computer?”, tap Trust and enter your iPhone passcode.',
          },
          {
            title: 'Set your backup password (if using encrypted backups)',
            text: linux
              ? 'Use the same password you set when you turned on encrypted backups for this iPhone. We never store this password.'
              : 'Use the same password you set when enabling encrypted backups in iTunes/Finder. We never store this password.',
          },
          {
            title: "If your iPhone doesn't appear",
            text: 'Unplug, lock your iPhone, plug back in, and unlock. The iOS trust prompt is shy and may take a second try.',
          },
        ]}
      />
    </HelpSection>
    <HelpCallout icon="shield" title="Good to know" tone="sage">
      iOS won't share any data with Quillmere until you complete these steps.
    </HelpCallout>
  </>
);

const icloudMessages = (
  <>
    <Lead>
      If your messages live in iCloud rather than on your iPhone, Quillmere can't include them in the backup. Here's how to
      bring them down to the phone first.
    </Lead>
    <HelpSection icon="cloudUp" title="Why this matters">
      With Messages in iCloud turned on, your messages and their attachments may stay in iCloud instead of on the phone.
      Quillmere reads your iPhone backup, so it can only include what reaches that backup. On a Mac you can instead sync
      straight from the Messages app with <b>Sync from this Mac</b>.
    </HelpSection>
    <HelpSection icon="image" title="Visual walkthrough">
      <ScreenshotGrid shots={MESSAGES_SHOTS} />
    </HelpSection>
    <HelpCallout icon="info" tone="mauve">
      Disabling Messages in iCloud downloads everything to the phone — make sure you have enough free space first.
    </HelpCallout>
    <HelpCallout icon="whatsapp" title="What about WhatsApp?" tone="sage">
      WhatsApp keeps its messages on the phone, not in iCloud, so no extra step is needed for WhatsApp chats.
    </HelpCallout>
  </>
);

const syncFromMac = (linux: boolean) => (
  <>
    <Lead>On a Mac, you can sync your iMessages from the Messages app on this computer. You don't need your iPhone.</Lead>
    <HelpSection icon="imessage" title="What gets synced">
      Your chats in the Messages app on this Mac, and the photos in them. WhatsApp and your photo library can only come from
      your iPhone, so they don't show here.
    </HelpSection>
    <HelpSection icon="sparkle" title="How to do it">
      <HelpSteps
        steps={[
          {
            title: 'Open Messages on your Mac',
            text: 'Make sure you are signed in. For older chats, turn on Messages → Settings → iMessage → Enable Messages in iCloud and wait for them to arrive.',
          },
          { title: 'Click “Sync only iMessages from Mac”', text: "It's on the Looking for devices screen, and at the top right of other screens." },
          {
            title: 'Give Quillmere permission',
            text: 'Allow it once: click Open System Settings, go to Privacy & Security → Full Disk Access, turn on Quillmere, then come back. If it still asks, close and reopen Quillmere.',
          },
          { title: 'Choose your chats and click Sync', text: 'Next time, only your new messages are synced.' },
        ]}
      />
    </HelpSection>
    <HelpSection icon="image" title="Some photos are missing">
      Your Mac downloads a chat's photos only when you open that chat in Messages. Open the chats and scroll through them,
      then sync again — or sync from your iPhone instead.
    </HelpSection>
    <HelpSection icon="clock" title="Older messages are missing">
      In Messages → Settings, set Keep Messages to Forever. For messages older than what this Mac holds, sync once from your
      iPhone.
    </HelpSection>
    <HelpSection icon="phone" title="Using your Mac and your iPhone">
      You can use both, in any order. Nothing is saved twice, and each one adds what the other is missing.
    </HelpSection>
    <HelpCallout icon="lock" title="Your Messages stay safe" tone="sage">
      Quillmere only reads your chats. It never changes or deletes anything in Messages.
    </HelpCallout>
    <HelpCallout icon="info" title="Mac only" tone="mauve">
      This option is only on a Mac. {linux ? 'On this computer' : 'On Windows'}, sync from your iPhone as usual.
    </HelpCallout>
  </>
);

const icloudPhotos = (
  <>
    <Lead>
      If your photos live in iCloud rather than on your iPhone, Quillmere can't include them in the backup. Here's how to
      bring them down to the phone first.
    </Lead>
    <HelpSection icon="image" title="Why this matters">
      <Para>
        With <b>Optimize iPhone Storage</b> turned on, your iPhone may keep only small previews while the full originals stay
        in iCloud.
      </Para>
      <Para>
        Quillmere can only include photos that are available in the backup, so choose <b>Download and Keep Originals</b> and
        let them finish downloading before you make a new backup.
      </Para>
      <Para>A large library takes a while to download and needs enough free storage on the phone.</Para>
      <Para>Afterwards, make a fresh backup in Quillmere and run the photo sync again.</Para>
    </HelpSection>
    <HelpSection icon="image" title="Visual walkthrough">
      <ScreenshotGrid shots={PHOTOS_SHOTS} />
    </HelpSection>
    <HelpCallout icon="alert" title="Pick 'Download Photos & Videos', not 'Remove from iPhone'" tone="gold">
      <b>Download Photos & Videos</b> brings the originals back onto your iPhone, which is what Quillmere needs.{' '}
      <b>Remove from iPhone</b> deletes the local copies instead.
    </HelpCallout>
    <HelpCallout icon="info" tone="mauve">
      Downloading every original takes time and storage, so keep your iPhone plugged in while it runs. <b>Manage Storage</b>{' '}
      on the iCloud Photos page shows how much space it needs first.
    </HelpCallout>
    <HelpCallout icon="message" title="What about iMessages?" tone="sage">
      Messages need a similar step — see <HelpLink to="icloud-messages">Messages stored in iCloud</HelpLink>.
    </HelpCallout>
  </>
);

const howBackupsWork = (
  <>
    <Lead>Quillmere keeps your data safe with fresh, local backups that never leave your computer.</Lead>
    <HelpSection icon="fileText" title="What happens">
      Every sync creates a new local backup in the folder you choose in Settings.
    </HelpSection>
    <HelpSection icon="paperclip" title="If photos or attachments are missing">
      Open the conversation on your iPhone and view those photos and attachments before your next backup, so the phone
      downloads the full copies.
    </HelpSection>
  </>
);

const selectiveChats = (
  <>
    <Lead>
      The "Choose what to sync" screen lets you pick exactly which conversations, photos, and time period go into your
      archive — everything is optional, nothing syncs until you hit Quill.
    </Lead>
    <HelpSection icon="message" title="The three tabs">
      iMessage, WhatsApp and Photos each have their own tab, and each tab shows how much you've picked — for example “1,814 of
      3,119 selected”. Rows show their message and media counts. On the Photos tab, open an album and tap the photos you
      want; dimmed photos are already in your archive.
    </HelpSection>
    <HelpSection icon="clock" title="Picking a date range">
      Use the Date range card: Last 30 days, Last 12 months, All time, or Custom with a From and To date on the calendar.
      <HelpSteps
        steps={[
          { title: 'Counts follow the range', text: 'Message, media and photo counts show only what falls inside the range you picked.' },
          { title: 'Empty chats and albums step aside', text: 'Chats and albums with nothing in the range move out of the way.' },
          {
            title: 'Albums show what’s inside the range',
            text: 'An album tells you how much of it is in range, for example “34 of 466 photos are in this range”.',
          },
        ]}
      />
    </HelpSection>
    <HelpSection icon="sparkle" title="A different range for each chat">
      Select a single chat and pick a Custom range: Quillmere syncs only the days of that range the chat doesn't have yet, and
      the calendar greys the days already quilled. With several chats selected, they all follow the Date range card.
    </HelpSection>
    <HelpSection icon="check" title="Knowing what's already quilled">
      The STATUS column tells you where each chat stands; its small i explains the badges.
      <HelpSteps
        steps={[
          { title: 'Fully quilled', text: 'Everything currently in this chat has been added to Vellomar.' },
          { title: 'Partially quilled', text: "Some of this chat is in Vellomar. There's more you can still add." },
          { title: 'Not quilled', text: 'Nothing from this chat has been added yet.' },
        ]}
      />
      Hover a badge to see the period already in your archive. With a single chat selected, its already quilled days are
      greyed in the custom calendar.
    </HelpSection>
    <HelpSection icon="clock" title="Upload history for one chat">
      The UPLOAD HISTORY column shows <b>View</b> or <b>No uploads</b>. View lists every upload of that chat with its dates and
      counts. This is different from the Sync history page in the sidebar, which lists whole syncs.
    </HelpSection>
    <HelpSection icon="sparkle" title="You don't have to quill everything at once">
      Quill part of it now and come back for the rest. A chat that is only partly quilled shows as Partially quilled next
      time, and <b>Review Available Threads</b> on the Sync history page takes you back to what you skipped.
    </HelpSection>
    <HelpCallout icon="sparkle" tone="teal">
      <b>Nothing is ever lost by narrowing.</b> A date range only limits what this sync uploads — widen the range or pick more
      chats later to quill the rest.
    </HelpCallout>
  </>
);

const readingStats = (
  <>
    <Lead>After each sync, Quillmere shows what was quilled and whether anything needs your attention.</Lead>
    <DividerLabel>WHAT THE TILES MEAN</DividerLabel>
    <HelpTiles>
      <HelpTile icon="message" title="Messages">
        How many messages from that source are now in your archive.
      </HelpTile>
      <HelpTile icon="users" title="Chats">
        How many different chats those messages came from.
      </HelpTile>
      <HelpTile icon="image" title="Media Files">
        How many photos, videos, voice notes, and documents were saved successfully.
      </HelpTile>
    </HelpTiles>
    <DividerLabel>WHAT THE BANNERS MEAN</DividerLabel>
    <HelpBanner icon="check" title="Top of the screen" tone="sage">
      Shows how the sync went: All set, Needs attention, or Didn’t finish. The cards below give the details for each source.
    </HelpBanner>
    <HelpBanner icon="alert" title="Gold banner" tone="gold">
      Some files were not available in the backup yet. Open the app on your phone, let everything load, then sync again.
    </HelpBanner>
    <HelpBanner icon="cloudUp" title="Cream banner" tone="cream">
      Some uploads were interrupted. Quillmere saved them on your computer and will retry automatically next time.
    </HelpBanner>
  </>
);

function NumberedList({ items }: { items: ReactNode[] }) {
  return (
    <ol className="help-numbered">
      {items.map((item, i) => (
        <li key={i} className="help-numbered__item">
          {item}
        </li>
      ))}
    </ol>
  );
}

const INSTALL_LINUX_TOOLS: TroubleshootItem = {
  symptom: 'Install usbmuxd and libimobiledevice',
  fix: (
    <>
      Linux reaches your iPhone through <b>usbmuxd</b> and <b>libimobiledevice</b>. Quillmere makes the backup itself, so
      nothing else is needed.
      <NumberedList
        items={[
          <>Install both from your distribution's packages ({LINUX_PACKAGES}).</>,
          <>
            Plug your iPhone in: the usbmuxd service starts by itself. If it doesn't, start it with <b>sudo usbmuxd</b>.
          </>,
          <>Come back to Quillmere and click Rescan.</>,
        ]}
      />
    </>
  ),
};

const INSTALL_APPLE_DEVICES: TroubleshootItem = {
  symptom: 'Install Apple Devices',
  fix: (
    <>
      Windows needs Apple's <b>Apple Devices</b> app to recognise your iPhone. Mac users don't need anything extra.
      <NumberedList
        items={[
          <>
            Click the gold <b>Install Apple Devices</b> button on the setup screen: Quillmere installs it from the Microsoft
            Store for you. If the install fails, the button becomes <b>Open Microsoft Store</b> — click it and choose Get or
            Install there.
          </>,
          <>Come back to Quillmere and reconnect your iPhone. The setup screen checks again every few seconds and clears itself once Apple Devices is ready.</>,
          <>If the Store doesn't open, use the link below the gold button to download iTunes from {APPLE_SITE} instead.</>,
        ]}
      />
      <p className="help-fix-note">Full iTunes includes the same components and works on older versions of Windows.</p>
    </>
  ),
};

const troubleshooting = (linux: boolean): TroubleshootItem[] => [
  linux ? INSTALL_LINUX_TOOLS : INSTALL_APPLE_DEVICES,
  {
    symptom: "My iPhone doesn't show up in Quillmere",
    fix: (
      <>
        Try these steps in order:
        <NumberedList
          items={[
            'Unlock your iPhone.',
            'Unplug the cable, plug it back in and unlock the phone again.',
            'When iOS asks “Trust This Computer?”, tap Trust and enter your passcode.',
            'Try another USB port or another cable — only a data cable can carry a backup.',
            linux ? 'Make sure the usbmuxd service is running: systemctl status usbmuxd.' : 'On Windows, make sure Apple Devices is installed.',
          ]}
        />
        <p className="help-fix-note">If your iPhone still does not appear, restart Quillmere and reconnect the phone.</p>
      </>
    ),
  },
  {
    symptom: 'Backup password is wrong',
    fix: (
      <>
        This is the password you set when you turned on encrypted backups — not necessarily your Apple Account password, your
        iPhone passcode or your Vellomar password. If you've forgotten it, reset the encrypted backup settings on your iPhone
        and create a new backup password. This deletes nothing from your phone.
      </>
    ),
  },
  {
    symptom: "Attachments weren't saved yet",
    fix: (
      <>
        Those photos or attachments weren't fully on your phone when the backup was made. Open the conversation on your iPhone,
        view them and wait until they have loaded. Make a fresh backup in Quillmere and try again. The number in the banner
        should drop.
      </>
    ),
  },
  {
    symptom: "Sync seems stuck or progress hasn't moved",
    fix: (
      <>
        Parts of a large sync can run for minutes without the number changing, especially with many photos or WhatsApp
        attachments. If nothing changes after several minutes, check your connection and try again. Signing out and back in
        (your name at the bottom left → Sign out) also clears a stalled connection. Nothing you've uploaded is lost.
      </>
    ),
  },
  {
    symptom: 'Signed out mid-sync, or "Session expired"',
    fix: (
      <>
        Your Vellomar sign-in expired while Quillmere was working, so the app went back to the sign-in screen. Sign in again
        with the same account: nothing is lost, and your next Sync carries on where this one stopped. If signing in keeps
        failing, check your connection and reset your password on the Vellomar web site.
      </>
    ),
  },
  {
    symptom: "Can't reach Vellomar",
    fix: (
      <>
        This is usually a brief loss of internet, a VPN or work network blocking the connection, or the service being
        unavailable for a few minutes. Make sure this computer is online, leave the VPN and retry, or wait a minute and click
        Try again. A retry re-sends a small overlap of what it already sent, which we skip as duplicates — so nothing you've
        already uploaded is lost, and nothing lands twice.
      </>
    ),
  },
];

const FAQ: FaqItem[] = [
  {
    q: 'Can I sync my iMessages without my iPhone?',
    a: 'Yes — on a Mac. Use Sync only iMessages from Mac to sync straight from the Messages app on that computer.',
  },
  {
    q: "Why didn't all my photos sync?",
    a: (
      <>
        Some originals may be stored only in iCloud while your phone shows a preview. Quillmere needs the full copy on the
        phone — see <HelpLink to="icloud-photos">Photos stored in iCloud</HelpLink>.
      </>
    ),
  },
  {
    q: 'Does Quillmere read everything on my phone?',
    a: 'No. From the backup it reads your iMessages, WhatsApp conversations, contacts and the photos its features need. It does not scan your other apps.',
  },
  {
    q: 'Where does my data go?',
    a: 'What you choose to quill is uploaded securely to your private Vellomar archive. A local backup also stays in the folder you chose in Settings.',
  },
  {
    q: 'Can I choose specific chats or a specific time period?',
    a: 'Yes to both, on the Choose what to sync screen: the last 30 days, the last 12 months, all time or a custom range.',
  },
  {
    q: 'Can I use Quillmere on more than one computer?',
    a: 'Yes. Sign in with the same Vellomar account and make a new iPhone backup on that computer. Your sync history stays available.',
  },
  {
    q: 'How do I delete data from my archive?',
    a: "Single conversations can't be deleted. To delete your whole account, use the Vellomar mobile app: Settings → Account Actions → Delete Account. Removing Quillmere from your computer deletes nothing you've uploaded.",
  },
  {
    q: "What's the difference between iMessage and WhatsApp?",
    a: "iMessage covers the conversations of Apple's Messages app that are in your backup. WhatsApp covers the supported WhatsApp conversations, group messages, voice notes and media that Quillmere can read.",
  },
  {
    q: "Why aren't videos in my archive?",
    a: 'Quillmere does not upload videos yet. Photos and supported message attachments can still be quilled normally.',
  },
  {
    q: 'Will syncing drain my iPhone battery?',
    a: 'Most of the work happens on your computer. Keep your phone plugged in while the backup is made; the upload itself runs from the computer.',
  },
  {
    q: 'Why do I need to reconnect my iPhone?',
    a: "Quillmere doesn't watch your phone all the time, so new content needs a fresh backup: connect, unlock and choose Find New Threads, then decide what to quill into Vellomar.",
  },
  {
    q: 'Can I come back and quill more later?',
    a: 'Yes. Quillmere keeps track of what has been quilled — Fully quilled, Partially quilled and Not quilled — and Review Available Threads takes you back to anything you skipped or only partly quilled.',
  },
];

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
    blurb: 'Sync your iMessages from this Mac — no iPhone needed.',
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
    keywords: 'icloud photos camera roll gallery optimize iphone storage download keep originals sync this iphone library missing thumbnails',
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
        Tap a symptom to see the fix. If none of them matches, use the <b>Export logs</b> button at the bottom of this page and
        send the file to our support team.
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
