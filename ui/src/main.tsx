import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { desktopBackend } from './backend';
import './app.css';
import { watchMotion } from './motion';

watchMotion();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App backend={desktopBackend} />
  </StrictMode>,
);
