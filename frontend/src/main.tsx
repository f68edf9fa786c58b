import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/app.css';
import { applyPlatformAttribute } from './core/platform';
import { initAnalytics } from './core/analytics';
import { App } from './app/App';

applyPlatformAttribute();
initAnalytics();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
