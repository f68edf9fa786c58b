// Shown by discovery on Windows while Apple's device software is missing or its service is down;
// re-checks every 3 s and gives way on its own once both flags are true.

import { ITUNES_DOWNLOAD_URL } from '../../state/apple/AppleSetupContext';
import type { EnvCheck } from '../../core/wire/backup';
import { Icon } from '../../ui/Icon';
import { AppleInstallProgressBar } from './AppleInstallProgressBar';
import { domainOf, useDriverGuard } from './useDriverGuard';
import { Button } from '../../ui/Button';
import './DriverRequiredGuard.css';

export { guardAction } from './useDriverGuard';

export function DriverRequiredGuard({ env, onRecheck }: { env: EnvCheck; onRecheck: (env: EnvCheck) => void }) {
  const { apple, missing, action, storeFallback, runMain, openStore, openTerms, openItunes } = useDriverGuard(env, onRecheck);

  return (
    <div className="qm-center-safe qm-scroll driver-guard">
      <div className="qm-blob driver-guard__blob--gold" />
      <div className="qm-blob driver-guard__blob--rose" />
      <div className="qm-fade-up driver-guard__badge">
        <Icon name="apple" size={36} />
      </div>
      <div className="qm-fade-up driver-guard__step driver-guard__step--60">
        <h1 className="qm-serif driver-guard__title">
          {missing ? 'Install Apple Devices to continue' : 'Apple’s iPhone service isn’t running'}
        </h1>
        <p className="driver-guard__intro">
          {missing ? (
            <>
              Windows needs Apple’s USB driver to talk to your iPhone. It comes with Apple’s free <b>Apple Devices</b> app, and we can
              install it for you from the Microsoft Store — it takes a few minutes. We’ll pick up where we left off as soon as it’s ready.
            </>
          ) : (
            <>
              <b>Apple Devices</b> is installed, but its background service that talks to your iPhone isn’t running. Start it with one click
              — we’ll detect it on our own. If that doesn’t help, restart your PC.
            </>
          )}
        </p>
      </div>
      <div className="qm-fade-up driver-guard__step driver-guard__step--120 driver-guard__controls">
        {missing && apple.setup !== 'failed' && (
          <label className="driver-guard__terms">
            <input
              type="checkbox"
              className="driver-guard__check"
              checked={apple.termsAccepted}
              disabled={apple.busy}
              onChange={(e) => apple.setTermsAccepted(e.target.checked)}
            />
            <span>
              I agree to Apple’s licence terms for Apple Devices, which Quillmere will install for me from the Microsoft Store.{' '}
              <button
                type="button"
                className="driver-guard__link"
                onClick={(e) => {
                  e.preventDefault();
                  openTerms();
                }}
              >
                View terms
              </button>
            </span>
          </label>
        )}
        <Button variant="gold" className="driver-guard__main" disabled={!action.enabled} onClick={runMain}>
          <Icon name={action.icon} size={16} /> {action.label}
        </Button>
        {apple.setup === 'starting' && <p className="driver-guard__hint">This can take up to a minute — we’ll continue automatically.</p>}
        {apple.setup === 'installing' &&
          (apple.progress ? (
            <AppleInstallProgressBar progress={apple.progress} />
          ) : (
            <p className="driver-guard__hint">Downloading from the Microsoft Store — this can take a few minutes.</p>
          ))}
        {!storeFallback && (
          <button type="button" className="driver-guard__link" disabled={apple.busy} onClick={openStore}>
            or open the Microsoft Store page
          </button>
        )}
        <button type="button" className="driver-guard__link" onClick={openItunes}>
          or download iTunes from {domainOf(ITUNES_DOWNLOAD_URL)}
        </button>
      </div>
      {storeFallback && (
        <div className="qm-fade-up driver-guard__step driver-guard__step--180 driver-guard__waiting">
          <span className="driver-guard__pulse" />
          Once Apple Devices is installed, we’ll continue automatically.
        </div>
      )}
      {missing && env.usbmuxdReachable && (
        <p className="qm-fade-up driver-guard__step driver-guard__step--240 driver-guard__other">
          Another app on this PC is running Apple’s iPhone service right now. Install Apple Devices so Quillmere keeps working when that app
          is closed.
        </p>
      )}
    </div>
  );
}
