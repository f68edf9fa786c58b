import { useEffect, useState } from 'react';
import { appVersion } from './core/bridge';
import { logger } from './core/logger';

// The first screen of the window: the mark, the product name and the running version.
export function StartScreen() {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    appVersion()
      .then((v) => {
        if (live) setVersion(v);
      })
      .catch((error: unknown) => {
        logger.warn('app version unavailable', { target: 'frontend::ui', component: 'StartScreen', error });
      });
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="qm-start flex h-full w-full flex-col items-center justify-center gap-5 select-none">
      <img src="/logo.png" alt="" width={128} height={128} className="qm-start-logo" draggable={false} />
      <h1 className="qm-start-name">Quillmere</h1>
      <p className="qm-start-version" aria-label="version" data-testid="app-version">
        {version ? `Version ${version}` : '\u00a0'}
      </p>
    </main>
  );
}
