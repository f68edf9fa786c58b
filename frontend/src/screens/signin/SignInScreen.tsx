import { useEffect, useRef, useState } from 'react';
import { SESSION_ENDED_TITLE, clearSessionEnded, readSessionEnded, sessionEndText } from '../../state/user/sessionEnd';
import { detectPlatform } from '../../core/platform';
import { Button } from '../../ui/Button';
import { Icon } from '../../ui/Icon';
import { Notice } from '../../ui/Notice';
import { useWindowWidth } from '../../ui/windowWidth';
import { Logo } from './Logo';
import { useAuthForm } from './useAuthForm';
import './SignInScreen.css';

export function SignInScreen() {
  const form = useAuthForm();
  const stacked = useWindowWidth() < 720;
  const linux = detectPlatform() === 'linux';
  const { errors, loading } = form;
  const email = useRef<HTMLInputElement>(null);
  const [ended, setEnded] = useState(readSessionEnded);
  // The sign-in screen is for typing: the email field takes the keys from the start.
  useEffect(() => {
    email.current?.focus();
  }, []);
  // Said once: signing in, or leaving the screen, forgets why the last session ended.
  useEffect(() => clearSessionEnded, []);

  return (
    <div className={stacked ? 'qm-scroll qm-signin qm-signin--stacked' : 'qm-scroll qm-signin'}>
      <section className="qm-signin__story">
        <div aria-hidden="true" className="qm-signin__glow" />
        <div className="signin-brand-row qm-signin__brand">
          <Logo size={36} />
          <span className="qm-signin__wordmark">
            Quill<span className="qm-signin__wordmark-end">mere</span>
          </span>
        </div>
        <div className="qm-signin__pitch">
          <h2 className="qm-serif qm-fade-up qm-signin__headline">
            Bring your <span className="qm-signin__gold">iMessage</span> and <span className="qm-signin__sage">WhatsApp</span> stories home.
          </h2>
          <p className="qm-fade-up qm-signin__lede">
            {linux
              ? 'Securely back up your conversations from iPhone to your online archive, right from this Linux computer'
              : 'Securely transfer, browse, and back up your conversations from iPhone to your Mac or Windows computer'}{' '}
            — <span className="qm-signin__mauve">all in</span> one elegant place.
          </p>
        </div>
        {!stacked && <div className="qm-signin__spacer" />}
      </section>

      <section className="qm-signin__panel">
        <div className="qm-signin__column">
          <h1 className="qm-serif qm-signin__title">Welcome back</h1>
          <p className="qm-signin__subtitle">Sign in to continue your sync session.</p>
          {ended && (
            <Notice
              tone="warn"
              icon="alert"
              title={SESSION_ENDED_TITLE}
              role="status"
              className="qm-signin__ended"
              onDismiss={() => {
                clearSessionEnded();
                setEnded(null);
              }}
              dismissLabel="Dismiss"
            >
              {sessionEndText(ended)}
            </Notice>
          )}
          <form noValidate onSubmit={form.handleSubmit} className="qm-signin__form">
            <div>
              <label className="qm-label" htmlFor="signin-email">
                Email
              </label>
              <input
                id="signin-email"
                className="qm-input qm-signin__input"
                type="email"
                placeholder="you@example.com"
                maxLength={100}
                autoComplete="email"
                ref={email}
                value={form.fields.email.value}
                onChange={(e) => form.fields.email.onChange(e.target.value)}
                aria-invalid={errors.email ? true : undefined}
              />
              {errors.email && <div className="qm-signin__field-error">{errors.email}</div>}
            </div>
            <div>
              <label className="qm-label" htmlFor="signin-password">
                Password
              </label>
              <div className="qm-signin__password">
                <input
                  id="signin-password"
                  className="qm-input qm-signin__input qm-signin__input--password"
                  type={form.showPassword ? 'text' : 'password'}
                  placeholder="Enter your password"
                  autoComplete="current-password"
                  value={form.fields.password.value}
                  onChange={(e) => form.fields.password.onChange(e.target.value)}
                  aria-invalid={errors.password ? true : undefined}
                />
                <button
                  type="button"
                  className="qm-signin__reveal"
                  onClick={form.togglePassword}
                  aria-label={form.showPassword ? 'Hide password' : 'Show password'}
                >
                  <Icon name={form.showPassword ? 'eye' : 'eyeOff'} size={16} />
                </button>
              </div>
              {errors.password && <div className="qm-signin__field-error">{errors.password}</div>}
            </div>
            {errors.general && (
              <div role="alert" className="qm-signin__error">
                {errors.general}
              </div>
            )}
            <Button type="submit" variant="gold" size="lg" className="qm-signin__submit" disabled={loading}>
              {loading ? 'Signing in…' : 'Sign in to Quillmere'}
            </Button>
          </form>
        </div>
      </section>
    </div>
  );
}
