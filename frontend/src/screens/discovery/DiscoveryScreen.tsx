// Where a signed-in user starts: checks that the computer can reach iPhones, watches for a phone
// and moves on once one is usable, or opens a backup that is already on the computer.

import type { ReactNode } from 'react';
import { isDesktopWindow } from '../../core/bridge';
import { Icon } from '../../ui/Icon';
import { Loader } from '../../ui/Loader';
import { PageHeader } from '../../ui/PageHeader';
import { discoveryNotice } from './discoveryNotice';
import { DriverRequiredGuard } from './DriverRequiredGuard';
import { MacPill } from './MacPill';
import { Radar } from './Radar';
import { useDiscoveryScreen } from './useDiscoveryScreen';
import { Button } from '../../ui/Button';
import './DiscoveryScreen.css';

export { discoveryNotice, type Notice } from './discoveryNotice';
export { ORBIT_ICONS } from './Radar';
export { NOT_A_BACKUP_TEXT, resetAutoOpenForTests } from './useDiscoveryScreen';

function Layout({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="discovery-screen">
      <PageHeader title={title} />
      <div className="discovery-screen__main">{children}</div>
    </div>
  );
}

export function DiscoveryScreen() {
  const screen = useDiscoveryScreen();
  const { platform, env, envError, status, state } = screen;

  if (isDesktopWindow() && env === null && envError === null) {
    return (
      <Layout title="Looking for devices">
        <div className="discovery-screen__loading">
          <Loader size={40} messages={['CHECKING YOUR SETUP…', 'LOOKING FOR YOUR DEVICE DRIVERS…', 'ALMOST THERE…']} />
        </div>
      </Layout>
    );
  }
  if (platform === 'windows' && env && (!env.appleDriverInstalled || !env.usbmuxdReachable)) {
    return (
      <Layout title="Set up Apple Devices">
        <DriverRequiredGuard env={env} onRecheck={screen.setEnv} />
      </Layout>
    );
  }

  const notice = discoveryNotice(platform, env, envError, status, screen.freshBackup);
  const device = status?.device ?? null;
  const caption =
    state === 'detecting'
      ? 'CONNECTING TO YOUR IPHONE…'
      : device
        ? `${device.name || 'iPhone'} · iOS ${device.ios}`
        : 'WAITING FOR USB CONNECTION';
  const iconColor = notice?.tone === 'warn' ? 'var(--gold)' : 'var(--mauve)';

  return (
    <Layout title="Looking for devices">
      <div className="qm-blob discovery-screen__blob--gold" />
      <div className="qm-blob discovery-screen__blob--rose" />
      <div className="qm-blob discovery-screen__blob--sage" />
      <div className="qm-scroll qm-center-safe discovery-screen__body">
        <Radar />
        <h1 className="qm-serif discovery-screen__title">
          {device ? (
            'Device detected ✨'
          ) : (
            <>
              Scanning for <i className="discovery-screen__gradient">devices…</i>
            </>
          )}
        </h1>
        <div className="qm-mono discovery-screen__caption">{caption}</div>
        <div role="note" className={`discovery-screen__notice discovery-screen__notice--${notice?.tone ?? 'none'}`}>
          <Icon name="info" size={14} color={iconColor} />
          <span>
            {notice ? (
              <>
                <b className="discovery-screen__ink">{notice.title}.</b> {notice.text}
              </>
            ) : (
              <>
                <b>Trouble connecting?</b>{' '}
                {platform === 'linux'
                  ? "Make sure the usbmuxd service is running and your iPhone is unlocked, and that you've tapped"
                  : "Make sure iTunes or Finder sees your iPhone, and that you've tapped"}{' '}
                <b>Trust This Computer</b>.
              </>
            )}
          </span>
        </div>
        <div className="discovery-screen__actions">
          <Button variant="ghost" disabled={screen.rescanning} onClick={screen.rescan}>
            <Icon name="refresh" size={14} /> {screen.rescanning ? 'Rescanning…' : 'Rescan'}
          </Button>
          <Button
            variant="ghost"
            data-tour="discovery-existing-backup"
            title="Sync from a backup folder that's already on disk"
            disabled={screen.openingExisting}
            onClick={screen.openExisting}
          >
            <Icon name="fileText" size={14} /> {screen.openingExisting ? 'Opening…' : 'Use existing backup'}
          </Button>
          {platform === 'macos' && <MacPill onOpen={screen.openMac} />}
        </div>
      </div>
    </Layout>
  );
}
