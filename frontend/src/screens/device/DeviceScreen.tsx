// The connected iPhone and the one next step its state calls for: pair, unlock, turn backup
// encryption off, or connect (which starts the backup). The free-space checks only ever warn.

import { useWindowWidth } from '../../ui/windowWidth';
import { modelName } from '../../state/backup/deviceInfo';
import { Icon } from '../../ui/Icon';
import { PageHeader } from '../../ui/PageHeader';
import { MacMessagesShortcut } from '../discovery/MacMessagesShortcut';
import { DeviceDetails } from './DeviceDetails';
import { DiskWarningBanner, EncryptionBanner, IcloudBanner } from './DeviceBanners';
import { EncryptionPasswordModal } from './EncryptionPasswordModal';
import { PhoneDrawing } from './PhoneDrawing';
import { useDeviceScreen } from './useDeviceScreen';
import { Button } from '../../ui/Button';
import './DeviceScreen.css';

export { pairFailureText } from './useDeviceScreen';

const NARROW_WIDTH = 720;

const STATUS_LABELS: Record<string, string> = {
  ready: 'CONNECTED',
  needs_pairing: 'NEEDS PAIRING',
  locked: 'DEVICE LOCKED',
};

function NoDevice({ onBack }: { onBack: () => void }) {
  return (
    <div className="device-screen__empty">
      <PageHeader title="No device connected" />
      <div className="device-screen__empty-body">
        <div className="qm-serif device-screen__empty-title">Plug an iPhone in to continue.</div>
        <div className="device-screen__empty-text">We didn't detect a device. Make sure the cable is data-capable.</div>
        <Button variant="ghost" onClick={onBack}>
          Back to discovery
        </Button>
      </div>
    </div>
  );
}

export function DeviceScreen() {
  const screen = useDeviceScreen();
  const narrow = useWindowWidth() < NARROW_WIDTH;
  const { device, state } = screen;

  if (!device) return <NoDevice onBack={() => screen.goTo('/discovery')} />;

  const label = state ? STATUS_LABELS[state] : undefined;
  return (
    <div className="device-screen">
      <div className="qm-blob device-screen__blob device-screen__blob--gold" />
      <div className="qm-blob device-screen__blob device-screen__blob--sage" />
      <PageHeader
        title={
          <span className="device-screen__title">
            <span>Device found</span>
            <Button variant="ghost" disabled={screen.rescanning} onClick={screen.rescan}>
              <Icon name="refresh" size={14} /> {screen.rescanning ? 'Rescanning…' : 'Rescan'}
            </Button>
          </span>
        }
        actions={<MacMessagesShortcut />}
      />
      <div className="qm-scroll device-screen__body">
        <PhoneDrawing name={device.name} narrow={narrow} />
        <div className="device-screen__name-row">
          <span className="qm-serif device-screen__name">{device.name}</span>
          {device.willEncrypt && (
            <span className="qm-chip qm-chip-mauve">
              <Icon name="lock" size={11} /> Encryption enabled
            </span>
          )}
        </div>
        <div className="qm-mono device-screen__status">
          <span className="device-screen__dot">● </span>
          {label ?? ''} · iOS {device.ios.toUpperCase()} · {modelName(device.productType)}
        </div>
        {screen.icloudShown && <IcloudBanner onHelp={() => screen.goTo('/help#icloud-messages')} onDismiss={screen.dismissIcloud} />}
        {device.willEncrypt && <EncryptionBanner />}
        {screen.diskWarning && <DiskWarningBanner warning={screen.diskWarning} />}
        <DeviceDetails screen={screen} device={device} narrow={narrow} />
      </div>
      <EncryptionPasswordModal
        open={screen.passwordOpen}
        udid={device.udid}
        onClose={screen.closePassword}
        onSuccess={() => {
          screen.closePassword();
          void screen.connect();
        }}
      />
    </div>
  );
}
