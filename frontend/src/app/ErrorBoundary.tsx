import { Component, type ErrorInfo, type ReactNode } from 'react';
import { logger } from '../core/logger';

interface State {
  error: unknown;
  componentStack: string | null;
  generation: number;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message || String(error);
  return String(error);
}

// Catches a crash below the title bar, so the window stays usable and the user can go on.
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, componentStack: null, generation: 0 };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error ?? new Error('unknown render failure') };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    const componentStack = info.componentStack ?? null;
    this.setState({ componentStack });
    logger.error('render crashed; showing the error screen', {
      target: 'frontend::ui',
      component: 'ErrorBoundary',
      error_message: messageOf(error),
      stack: error instanceof Error ? (error.stack ?? null) : null,
      componentStack,
    });
  }

  render() {
    const { error, componentStack, generation } = this.state;
    if (!error) return <ErrorScope key={generation}>{this.props.children}</ErrorScope>;
    const details = messageOf(error) + (componentStack ? `\n\nComponent stack:${componentStack}` : '');
    return (
      <div
        style={{ height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center', background: 'var(--mist)', padding: 32, boxSizing: 'border-box' }}
      >
        <div
          role="alert"
          style={{
            background: 'var(--paper)',
            border: '1px solid var(--line)',
            borderRadius: 16,
            padding: '28px 32px',
            maxWidth: 560,
            width: '100%',
            boxShadow: 'var(--shadow-soft)',
          }}
        >
          <h1 className="qm-serif" style={{ margin: 0, fontSize: 22, fontWeight: 500, color: 'var(--mauve)' }}>
            Something broke
          </h1>
          <p style={{ fontSize: 13, color: 'var(--muted)', margin: '10px 0 16px' }}>
            The app caught an error before it could blank the screen. Your local data is safe; you can reload to recover.
          </p>
          <pre
            className="qm-mono qm-scroll"
            data-testid="error-details"
            style={{
              fontSize: 11,
              color: 'var(--ink)',
              background: 'var(--cream)',
              border: '1px solid var(--line)',
              borderRadius: 8,
              maxHeight: 220,
              overflow: 'auto',
              whiteSpace: 'pre-wrap',
              wordBreak: 'break-word',
              padding: 12,
              margin: 0,
            }}
          >
            {details}
          </pre>
          <div style={{ display: 'flex', gap: 10, justifyContent: 'flex-end', marginTop: 18 }}>
            <button
              type="button"
              className="qm-btn qm-btn-ghost"
              onClick={() => this.setState((s) => ({ error: null, componentStack: null, generation: s.generation + 1 }))}
            >
              Continue
            </button>
            <button type="button" className="qm-btn qm-btn-gold" onClick={() => window.location.reload()}>
              Reload the app
            </button>
          </div>
        </div>
      </div>
    );
  }
}

// A fresh subtree after "Continue".
function ErrorScope({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
