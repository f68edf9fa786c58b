import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles.css';
import { applyPlatformAttribute } from './core/platform';
import { initAnalytics } from './core/analytics';
import { StartScreen } from './StartScreen';

applyPlatformAttribute();
initAnalytics();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <StartScreen />
  </StrictMode>,
);
