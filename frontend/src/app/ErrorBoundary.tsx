import { Component, type ErrorInfo, type ReactNode } from 'react';
import { logger } from '../core/logger';
import { Button } from '../ui/Button';
import './ErrorBoundary.css';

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
      <div className="error-screen">
        <div role="alert" className="error-screen__card">
          <h1 className="qm-serif error-screen__title">Something broke</h1>
          <p className="error-screen__lead">
            The app caught an error before it could blank the screen. Your local data is safe; you can reload to recover.
          </p>
          <pre className="qm-mono qm-scroll error-screen__details" data-testid="error-details">
            {details}
          </pre>
          <div className="error-screen__actions">
            <Button
              variant="ghost"
              onClick={() => this.setState((s) => ({ error: null, componentStack: null, generation: s.generation + 1 }))}
            >
              Continue
            </Button>
            <Button variant="gold" onClick={() => window.location.reload()}>
              Reload the app
            </Button>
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
