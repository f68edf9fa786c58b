// The phone pictures of the two iCloud walkthroughs, in the order of their steps.

import type { Screenshot } from '../blocks';
import step1OpenMessages from '../shots/step1_open_messages_framed.svg';
import step2TapToggle from '../shots/step2_tap_toggle_framed.svg';
import step3DisableDownload from '../shots/step3_disable_download_framed.svg';
import step4Confirm from '../shots/step4_confirm_framed.svg';
import step1OpenSettings from '../shots/step1_open_settings_framed.svg';
import step2AppleId from '../shots/step2_apple_id_framed.svg';
import step3IcloudPhotos from '../shots/step3_icloud_photos_framed.svg';
import step4DisableSync from '../shots/step4_disable_sync_framed.svg';
import step5DownloadPhotos from '../shots/step5_download_photos_framed.svg';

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
