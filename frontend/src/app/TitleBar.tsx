import { useEffect, useState } from 'react';
import { currentWindow, isDesktopWindow } from '../core/bridge';
import { logger } from '../core/logger';
import { detectPlatform, type Platform } from '../core/platform';
import './TitleBar.css';

const FIELDS = { target: 'frontend::ui', component: 'TitleBar' };

function platformTag(): Platform {
  const tag = document.documentElement.getAttribute('data-platform');
  return tag === 'macos' || tag === 'windows' || tag === 'linux' ? tag : detectPlatform();
}

type Kind = 'minimize' | 'maximize' | 'close';

function Glyph({ kind, maximized }: { kind: Kind; maximized: boolean }) {
  const common = {
    width: 12,
    height: 12,
    viewBox: '0 0 12 12',
    fill: 'none',
    stroke: 'currentColor',
    strokeWidth: 1,
    'aria-hidden': true,
  } as const;
  if (kind === 'minimize')
    return (
      <svg {...common}>
        <path d="M1 6.5h10" />
      </svg>
    );
  if (kind === 'close')
    return (
      <svg {...common}>
        <path d="M1.5 1.5l9 9M10.5 1.5l-9 9" />
      </svg>
    );
  if (maximized) {
    return (
      <svg {...common}>
        <path d="M3.5 1.5h7v7" />
        <rect x="1.5" y="3.5" width="7" height="7" />
      </svg>
    );
  }
  return (
    <svg {...common}>
      <rect x="1.5" y="1.5" width="9" height="9" />
    </svg>
  );
}

// Hover and press shade the button as the system's own caption buttons do; Close turns red.
function WindowButton({ kind, label, maximized, onPress }: { kind: Kind; label: string; maximized: boolean; onPress: () => void }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      data-qm-drag-region="false"
      className={kind === 'close' ? 'title-bar__button title-bar__button--close' : 'title-bar__button'}
      onClick={onPress}
    >
      <Glyph kind={kind} maximized={maximized} />
    </button>
  );
}

function press(action: () => Promise<unknown>, failure: string) {
  if (!isDesktopWindow()) return;
  action().catch((error: unknown) => logger.warn(failure, { ...FIELDS, error }));
}

// The page's own title bar. The Linux window keeps its native frame, so nothing is drawn there.
export function TitleBar() {
  const [platform] = useState(platformTag);
  const [maximized, setMaximized] = useState(false);
  const withButtons = platform === 'windows';

  useEffect(() => {
    if (!withButtons || !isDesktopWindow()) return;
    let live = true;
    let detach: (() => void) | null = null;
    const fail = (error: unknown) => logger.warn('TitleBar window listener attach failed', { ...FIELDS, error });
    const refresh = () =>
      currentWindow
        .isMaximized()
        .then((value) => live && setMaximized(value === true))
        .catch(fail);
    refresh();
    currentWindow
      .onResized(() => void refresh())
      .then((unlisten) => {
        if (live) detach = unlisten;
        else unlisten();
      })
      .catch(fail);
    return () => {
      live = false;
      detach?.();
    };
  }, [withButtons]);

  if (platform === 'linux') return null;
  return (
    <div data-qm-drag-region="" data-testid="title-bar" className="title-bar">
      <div data-qm-drag-region="" className="title-bar__drag" />
      {withButtons && (
        <div data-qm-drag-region="false" className="title-bar__buttons">
          <WindowButton
            kind="minimize"
            label="Minimize"
            maximized={maximized}
            onPress={() => press(currentWindow.minimize, 'window.minimize failed')}
          />
          <WindowButton
            kind="maximize"
            label={maximized ? 'Restore' : 'Maximize'}
            maximized={maximized}
            onPress={() => press(currentWindow.toggleMaximize, 'window.toggleMaximize failed')}
          />
          <WindowButton
            kind="close"
            label="Close"
            maximized={maximized}
            onPress={() => press(currentWindow.close, 'window.close failed')}
          />
        </div>
      )}
    </div>
  );
}
