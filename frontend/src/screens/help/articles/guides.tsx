// The bodies of the seven prose articles.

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
} from '../blocks';
import { MESSAGES_SHOTS, PHOTOS_SHOTS } from './shots';
import { APPLE_SITE, LINUX_PACKAGES } from './wording';

export const gettingStarted = (linux: boolean) => (
  <>
    <Lead>Three things set Quillmere up for success: your account, your iPhone, and a little time to get everything connected.</Lead>
    {linux ? (
      <HelpCallout icon="download" title="Linux — usbmuxd and libimobiledevice" tone="gold">
        Quillmere reaches your iPhone through <b>usbmuxd</b> and <b>libimobiledevice</b>. Install both from your distribution's packages
        before you plug in your iPhone ({LINUX_PACKAGES}). Quillmere makes the backup itself, so you need no other backup program.
      </HelpCallout>
    ) : (
      <HelpCallout icon="download" title="Windows — install Apple Devices first" tone="gold">
        Install <b>Apple Devices</b> from the Microsoft Store before you plug in your iPhone. Windows can't recognise an iPhone without it,
        so Quillmere wouldn't find your phone. Where the Apple Devices app isn't available, iTunes from {APPLE_SITE} works too. On macOS you
        can skip this step.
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
                    The usbmuxd service starts by itself when you plug in an iPhone. If Quillmere says your computer can't see iPhones,
                    start it with <b>sudo usbmuxd</b> or check it with <b>systemctl status usbmuxd</b>, then plug your iPhone back in.
                  </>
                ),
              }
            : {
                title: 'Install Apple Devices (Windows only)',
                text: (
                  <>
                    On the “Install Apple Devices to continue” screen, the gold <b>Install Apple Devices</b> button installs it from the
                    Microsoft Store for you. If that install fails, the button becomes <b>Open Microsoft Store</b>, where you can search for
                    Apple Devices and install it yourself. The screen checks again every few seconds on its own and moves on once Apple
                    Devices is ready.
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

export const icloudMessages = (
  <>
    <Lead>
      If your messages live in iCloud rather than on your iPhone, Quillmere can't include them in the backup. Here's how to bring them down
      to the phone first.
    </Lead>
    <HelpSection icon="cloudUp" title="Why this matters">
      With Messages in iCloud turned on, your messages and their attachments may stay in iCloud instead of on the phone. Quillmere reads
      your iPhone backup, so it can only include what reaches that backup. On a Mac you can instead sync straight from the Messages app with{' '}
      <b>Sync from this Mac</b>.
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

export const syncFromMac = (linux: boolean) => (
  <>
    <Lead>On a Mac, you can sync your iMessages from the Messages app on this computer. You don't need your iPhone.</Lead>
    <HelpSection icon="imessage" title="What gets synced">
      Your chats in the Messages app on this Mac, and the photos in them. WhatsApp and your photo library can only come from your iPhone, so
      they don't show here.
    </HelpSection>
    <HelpSection icon="sparkle" title="How to do it">
      <HelpSteps
        steps={[
          {
            title: 'Open Messages on your Mac',
            text: 'Make sure you are signed in. For older chats, turn on Messages → Settings → iMessage → Enable Messages in iCloud and wait for them to arrive.',
          },
          {
            title: 'Click “Sync only iMessages from Mac”',
            text: "It's on the Looking for devices screen, and at the top right of other screens.",
          },
          {
            title: 'Give Quillmere permission',
            text: 'Allow it once: click Open System Settings, go to Privacy & Security → Full Disk Access, turn on Quillmere, then come back. If it still asks, close and reopen Quillmere.',
          },
          { title: 'Choose your chats and click Sync', text: 'Next time, only your new messages are synced.' },
        ]}
      />
    </HelpSection>
    <HelpSection icon="image" title="Some photos are missing">
      Your Mac downloads a chat's photos only when you open that chat in Messages. Open the chats and scroll through them, then sync again —
      or sync from your iPhone instead.
    </HelpSection>
    <HelpSection icon="clock" title="Older messages are missing">
      In Messages → Settings, set Keep Messages to Forever. For messages older than what this Mac holds, sync once from your iPhone.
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

export const icloudPhotos = (
  <>
    <Lead>
      If your photos live in iCloud rather than on your iPhone, Quillmere can't include them in the backup. Here's how to bring them down to
      the phone first.
    </Lead>
    <HelpSection icon="image" title="Why this matters">
      <Para>
        With <b>Optimize iPhone Storage</b> turned on, your iPhone may keep only small previews while the full originals stay in iCloud.
      </Para>
      <Para>
        Quillmere can only include photos that are available in the backup, so choose <b>Download and Keep Originals</b> and let them finish
        downloading before you make a new backup.
      </Para>
      <Para>A large library takes a while to download and needs enough free storage on the phone.</Para>
      <Para>Afterwards, make a fresh backup in Quillmere and run the photo sync again.</Para>
    </HelpSection>
    <HelpSection icon="image" title="Visual walkthrough">
      <ScreenshotGrid shots={PHOTOS_SHOTS} />
    </HelpSection>
    <HelpCallout icon="alert" title="Pick 'Download Photos & Videos', not 'Remove from iPhone'" tone="gold">
      <b>Download Photos & Videos</b> brings the originals back onto your iPhone, which is what Quillmere needs. <b>Remove from iPhone</b>{' '}
      deletes the local copies instead.
    </HelpCallout>
    <HelpCallout icon="info" tone="mauve">
      Downloading every original takes time and storage, so keep your iPhone plugged in while it runs. <b>Manage Storage</b> on the iCloud
      Photos page shows how much space it needs first.
    </HelpCallout>
    <HelpCallout icon="message" title="What about iMessages?" tone="sage">
      Messages need a similar step — see <HelpLink to="icloud-messages">Messages stored in iCloud</HelpLink>.
    </HelpCallout>
  </>
);

export const howBackupsWork = (
  <>
    <Lead>Quillmere keeps your data safe with fresh, local backups that never leave your computer.</Lead>
    <HelpSection icon="fileText" title="What happens">
      A sync from your iPhone first makes a fresh local backup in the folder you choose in Settings. A sync from a backup you already have
      reads that backup as it is and makes no new one.
    </HelpSection>
    <HelpSection icon="paperclip" title="If photos or attachments are missing">
      Open the conversation on your iPhone and view those photos and attachments before your next backup, so the phone downloads the full
      copies.
    </HelpSection>
  </>
);

export const selectiveChats = (
  <>
    <Lead>
      The "Choose what to sync" screen lets you pick exactly which conversations, photos, and time period go into your archive — everything
      is optional, nothing syncs until you hit Quill.
    </Lead>
    <HelpSection icon="message" title="The three tabs">
      iMessage, WhatsApp and Photos each have their own tab, and each tab shows how much you've picked — for example “1,814 of 3,119
      selected”. Rows show their message and media counts. On the Photos tab, open an album and tap the photos you want; dimmed photos are
      already in your archive.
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
      Select a single chat and pick a Custom range: Quillmere syncs only the days of that range the chat doesn't have yet, and the calendar
      greys the days already quilled. With several chats selected, they all follow the Date range card.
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
      Hover a badge to see the period already in your archive. With a single chat selected, its already quilled days are greyed in the
      custom calendar.
    </HelpSection>
    <HelpSection icon="clock" title="Upload history for one chat">
      The UPLOAD HISTORY column shows <b>View</b> or <b>No uploads</b>. View lists every upload of that chat with its dates and counts. This
      is different from the Sync history page in the sidebar, which lists whole syncs.
    </HelpSection>
    <HelpSection icon="sparkle" title="You don't have to quill everything at once">
      Quill part of it now and come back for the rest. A chat that is only partly quilled shows as Partially quilled next time, and{' '}
      <b>Review Available Threads</b> on the Sync history page takes you back to what you skipped.
    </HelpSection>
    <HelpCallout icon="sparkle" tone="teal">
      <b>Nothing is ever lost by narrowing.</b> A date range only limits what this sync uploads — widen the range or pick more chats later
      to quill the rest.
    </HelpCallout>
  </>
);

export const readingStats = (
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
