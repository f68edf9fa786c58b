// The details card and the one next step the phone's state calls for.

import type { ReactNode } from 'react';
import { modelName } from '../../state/backup/deviceInfo';
import type { DeviceRecord } from '../../core/wire/backup';
import { Icon } from '../../ui/Icon';
import type { useDeviceScreen } from './useDeviceScreen';
import { Button } from '../../ui/Button';

type Screen = ReturnType<typeof useDeviceScreen>;

function PrimaryAction({ screen, device }: { screen: Screen; device: DeviceRecord }) {
  const name = device.name;
  if (screen.state === 'needs_pairing' || screen.stale) {
    return (
      <Button variant="gold" className="device-details__primary" data-tour="device-primary" disabled={screen.pairing} onClick={screen.pair}>
        {screen.pairing ? 'Waiting for Trust…' : `${screen.stale ? 'Re-pair' : 'Pair'} ${name}`} <Icon name="chevronRight" size={14} />
      </Button>
    );
  }
  if (screen.state === 'locked') {
    return (
      <Button variant="ghost" className="device-details__primary" disabled title="Unlock your iPhone">
        <Icon name="lock" size={14} /> Unlock your iPhone
      </Button>
    );
  }
  if (device.willEncrypt) {
    return (
      <Button variant="gold" className="device-details__primary" data-tour="device-primary" onClick={screen.turnOffEncryption}>
        <Icon name="lock" size={14} /> Disable encryption &amp; continue
      </Button>
    );
  }
  return (
    <Button
      variant="gold"
      className="device-details__primary"
      data-tour="device-primary"
      disabled={screen.checkingDisk || screen.starting}
      onClick={screen.connect}
    >
      {screen.checkingDisk ? 'Checking disk…' : screen.starting ? 'Starting…' : `Connect ${name}`} <Icon name="chevronRight" size={14} />
    </Button>
  );
}

function Notice({ tone, role, children }: { tone: 'error' | 'warn'; role?: 'alert'; children: ReactNode }) {
  return (
    <div role={role} className={`device-details__notice device-details__notice--${tone}`}>
      <Icon name="info" size={12} /> {'\u00a0'}
      {children}
    </div>
  );
}

export function DeviceDetails({ screen, device, narrow }: { screen: Screen; device: DeviceRecord; narrow: boolean }) {
  const ios = device.buildVersion ? `${device.ios} (${device.buildVersion})` : device.ios;
  const details: [string, string][] = [
    ['Model', modelName(device.productType)],
    ['iOS', ios],
    ['UDID', device.udid],
    ['Paired', device.paired ? 'yes' : 'no'],
  ];
  const { errorText, diskWarning, stale, pairReason } = screen;
  return (
    <div className={`device-details${narrow ? ' device-details--narrow' : ''}`}>
      <div className="qm-mono device-details__heading">DEVICE DETAILS</div>
      <dl className="device-details__list">
        {details.map(([term, value]) => (
          <div key={term} className="device-details__row">
            <dt className="device-details__term">{term}</dt>
            <dd className="qm-mono device-details__value">{value}</dd>
          </div>
        ))}
      </dl>
      <div className="device-details__actions">
        <PrimaryAction screen={screen} device={device} />
      </div>
      {errorText && !diskWarning && (
        <Notice tone="error" role="alert">
          {errorText}
        </Notice>
      )}
      {stale && !errorText && (
        <Notice tone="warn">{`Pairing record looks stale${pairReason ? ` (${pairReason})` : ''}. Re-pair to continue safely.`}</Notice>
      )}
    </div>
  );
}
