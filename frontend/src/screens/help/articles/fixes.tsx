// The troubleshooting article's fixes, the first one for the platform's phone software.

import type { ReactNode } from 'react';
import type { TroubleshootItem } from './types';
import { APPLE_SITE, LINUX_PACKAGES } from './wording';
import './fixes.css';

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
      Linux reaches your iPhone through <b>usbmuxd</b> and <b>libimobiledevice</b>. Quillmere makes the backup itself, so nothing else is
      needed.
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
            Click the gold <b>Install Apple Devices</b> button on the setup screen: Quillmere installs it from the Microsoft Store for you.
            If the install fails, the button becomes <b>Open Microsoft Store</b> — click it and choose Get or Install there.
          </>,
          <>
            Come back to Quillmere and reconnect your iPhone. The setup screen checks again every few seconds and clears itself once Apple
            Devices is ready.
          </>,
          <>If the Store doesn't open, use the link below the gold button to download iTunes from {APPLE_SITE} instead.</>,
        ]}
      />
      <p className="help-fix-note">Full iTunes includes the same components and works on older versions of Windows.</p>
    </>
  ),
};

export const troubleshooting = (linux: boolean): TroubleshootItem[] => [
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
            linux
              ? 'Make sure the usbmuxd service is running: systemctl status usbmuxd.'
              : 'On Windows, make sure Apple Devices is installed.',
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
        This is the password you set when you turned on encrypted backups — not necessarily your Apple Account password, your iPhone
        passcode or your Vellomar password. If you've forgotten it, reset the encrypted backup settings on your iPhone and create a new
        backup password. This deletes nothing from your phone.
      </>
    ),
  },
  {
    symptom: "Attachments weren't saved yet",
    fix: (
      <>
        Those photos or attachments weren't fully on your phone when the backup was made. Open the conversation on your iPhone, view them
        and wait until they have loaded. Make a fresh backup in Quillmere and try again. The number in the banner should drop.
      </>
    ),
  },
  {
    symptom: "Sync seems stuck or progress hasn't moved",
    fix: (
      <>
        Parts of a large sync can run for minutes without the number changing, especially with many photos or WhatsApp attachments. If
        nothing changes after several minutes, check your connection and try again. Signing out and back in (your name at the bottom left →
        Sign out) also clears a stalled connection. Nothing you've uploaded is lost.
      </>
    ),
  },
  {
    symptom: 'Signed out mid-sync, or "Session expired"',
    fix: (
      <>
        Your Vellomar sign-in expired while Quillmere was working, so the app went back to the sign-in screen. Sign in again with the same
        account: nothing is lost, and your next Sync carries on where this one stopped. If signing in keeps failing, check your connection
        and reset your password on the Vellomar web site.
      </>
    ),
  },
  {
    symptom: "Can't reach Vellomar",
    fix: (
      <>
        This is usually a brief loss of internet, a VPN or work network blocking the connection, or the service being unavailable for a few
        minutes. Make sure this computer is online, leave the VPN and retry, or wait a minute and click Try again. A retry re-sends a small
        overlap of what it already sent, which we skip as duplicates — so nothing you've already uploaded is lost, and nothing lands twice.
      </>
    ),
  },
];
