import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/app.css';
import { applyPlatformAttribute } from './core/platform';
import { initAnalytics } from './core/analytics';
import { ThemeStore } from './theme/ThemeStore';
import { ToastProvider } from './ui/ToastService';
import { StartScreen } from './StartScreen';

applyPlatformAttribute();
initAnalytics();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ThemeStore>
      <ToastProvider>
        <StartScreen />
      </ToastProvider>
    </ThemeStore>
  </StrictMode>,
);
