// Renders a screen inside the stores it needs and a memory router that shows where it went.

import { render } from '@testing-library/react';
import { useEffect, type ReactNode } from 'react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { BackupProvider } from '../src/state/backup/BackupContext';
import { AppleSetupProvider } from '../src/state/apple/AppleSetupContext';
import { SyncStoresProvider } from '../src/state/sync/SyncStores';
import { HelpScreen } from '../src/screens/help/HelpScreen';
import { ToastProvider } from '../src/ui/ToastService';

import USER_AGENTS from './userAgents.json';

export const LINUX_UA = USER_AGENTS.linux;
export const WINDOWS_UA = USER_AGENTS.windows;

let where = '';
let whereState: unknown = null;

function Where() {
  const location = useLocation();
  // What the tests read, as last committed.
  useEffect(() => {
    where = location.pathname + location.hash;
    whereState = location.state;
  });
  return null;
}

export const currentPath = () => where;
export const currentState = () => whereState;

export function renderScreen(path: string, screen: ReactNode, state: unknown = null) {
  where = '';
  return render(
    <ToastProvider>
      <BackupProvider>
        <SyncStoresProvider>
          <AppleSetupProvider>
            <MemoryRouter initialEntries={[{ pathname: path, state }]}>
              <Where />
              <Routes>
                <Route path={path} element={screen} />
                <Route path="*" element={<div data-testid="elsewhere" />} />
              </Routes>
            </MemoryRouter>
          </AppleSetupProvider>
        </SyncStoresProvider>
      </BackupProvider>
    </ToastProvider>,
  );
}

// The help centre on its own route, opened at `hash` as a link to an article would.
export function renderHelp(hash = '') {
  return render(
    <ToastProvider>
      <MemoryRouter initialEntries={[{ pathname: '/help', hash }]}>
        <Routes>
          <Route path="/help" element={<HelpScreen />} />
        </Routes>
      </MemoryRouter>
    </ToastProvider>,
  );
}
