import { detectPlatform } from '../../core/platform';
import { Icon } from '../../ui/Icon';
import { useWindowWidth } from '../../app/windowWidth';
import { Logo } from './Logo';
import { useAuthForm } from './useAuthForm';

const fieldError = { color: 'var(--mauve)', fontSize: 11, marginTop: 6 } as const;

export function SignInScreen() {
  const form = useAuthForm();
  const stacked = useWindowWidth() < 720;
  const linux = detectPlatform() === 'linux';
  const { errors, loading } = form;

  return (
    <div
      className="qm-scroll"
      style={{
        height: '100%',
        overflowY: 'auto',
        background: 'var(--mist)',
        color: 'var(--ink)',
        display: 'flex',
        flexDirection: stacked ? 'column' : 'row',
      }}
    >
      <section
        style={{
          flex: stacked ? '0 0 auto' : '1.2 1 0',
          position: 'relative',
          overflow: 'hidden',
          display: 'flex',
          flexDirection: 'column',
          justifyContent: 'space-between',
          gap: 28,
          background: 'radial-gradient(ellipse at 60% 50%, var(--cream) 0%, var(--mist) 40%, var(--mist) 100%)',
          padding: stacked
            ? 'clamp(20px, 4vw, 32px) clamp(20px, 5vw, 32px) 0'
            : 'clamp(24px, 4vw, 40px) clamp(24px, 6vw, 72px)',
        }}
      >
        <div
          aria-hidden="true"
          style={{
            position: 'absolute',
            top: '32%',
            left: '42%',
            width: 'clamp(220px, 28vw, 380px)',
            height: 'clamp(220px, 28vw, 380px)',
            borderRadius: '50%',
            background: 'radial-gradient(circle, rgba(123,96,107,0.18) 0%, transparent 65%)',
            filter: 'blur(40px)',
            pointerEvents: 'none',
          }}
        />
        <div className="signin-brand-row" style={{ display: 'flex', alignItems: 'center', gap: 10, position: 'relative' }}>
          <Logo size={36} />
          <span
            style={{
              fontFamily: "'Playfair Display', 'Fraunces', serif",
              fontSize: 'clamp(24px, 2.6vw, 36px)',
              fontWeight: 800,
              letterSpacing: -0.2,
              lineHeight: 1,
            }}
          >
            Quill<span style={{ color: 'var(--gold)', fontWeight: 500 }}>mere</span>
          </span>
        </div>
        <div style={{ maxWidth: 520, position: 'relative' }}>
          <h2
            className="qm-serif qm-fade-up"
            style={{
              margin: '0 0 22px',
              fontSize: 'clamp(32px, 4.6vw, 52px)',
              lineHeight: 1.08,
              letterSpacing: 'clamp(-1.4px, -0.1vw, -0.6px)',
              fontWeight: 600,
            }}
          >
            Bring your <span style={{ color: 'var(--gold)' }}>iMessage</span> and <span style={{ color: 'var(--sage)' }}>WhatsApp</span> stories home.
          </h2>
          <p className="qm-fade-up" style={{ margin: 0, color: 'var(--muted)', fontSize: 'clamp(12px, 1vw, 14px)', lineHeight: 1.6, maxWidth: 420, animationDelay: '60ms' }}>
            Securely transfer, browse, and back up your conversations from iPhone to{' '}
            {linux ? 'this Linux computer' : 'your Mac or Windows computer'} —{' '}
            <span style={{ color: 'var(--mauve)' }}>all in</span> one elegant place.
          </p>
        </div>
        {!stacked && <div style={{ height: 18 }} />}
      </section>

      <section
        style={{
          flex: stacked ? '1 0 auto' : '1 1 0',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          background: 'var(--cream)',
          padding: stacked ? 'clamp(20px, 5vw, 32px)' : 48,
        }}
      >
        <div style={{ width: '100%', maxWidth: 360 }}>
          <h1 className="qm-serif" style={{ margin: 0, fontSize: 32, fontWeight: 600, letterSpacing: -0.6 }}>
            Welcome back
          </h1>
          <p style={{ margin: '6px 0 28px', fontSize: 13, color: 'var(--muted)' }}>Sign in to continue your sync session.</p>
          <form noValidate onSubmit={form.handleSubmit} style={{ display: 'flex', flexDirection: 'column', gap: 16 }}>
            <div>
              <label className="qm-label" htmlFor="signin-email">
                Email
              </label>
              <input
                id="signin-email"
                className="qm-input"
                type="email"
                placeholder="you@example.com"
                maxLength={100}
                autoComplete="email"
                autoFocus
                value={form.fields.email.value}
                onChange={(e) => form.fields.email.onChange(e.target.value)}
                aria-invalid={errors.email ? true : undefined}
                style={{ background: 'var(--paper)' }}
              />
              {errors.email && <div style={fieldError}>{errors.email}</div>}
            </div>
            <div>
              <label className="qm-label" htmlFor="signin-password">
                Password
              </label>
              <div style={{ position: 'relative' }}>
                <input
                  id="signin-password"
                  className="qm-input"
                  type={form.showPassword ? 'text' : 'password'}
                  placeholder="Enter your password"
                  autoComplete="current-password"
                  value={form.fields.password.value}
                  onChange={(e) => form.fields.password.onChange(e.target.value)}
                  aria-invalid={errors.password ? true : undefined}
                  style={{ background: 'var(--paper)', paddingRight: 40 }}
                />
                <button
                  type="button"
                  onClick={form.togglePassword}
                  aria-label={form.showPassword ? 'Hide password' : 'Show password'}
                  style={{
                    position: 'absolute',
                    right: 6,
                    top: '50%',
                    transform: 'translateY(-50%)',
                    width: 32,
                    height: 32,
                    border: 'none',
                    background: 'transparent',
                    color: 'var(--muted)',
                    cursor: 'pointer',
                    display: 'inline-flex',
                    alignItems: 'center',
                    justifyContent: 'center',
                    padding: 0,
                    borderRadius: 8,
                  }}
                >
                  <Icon name={form.showPassword ? 'eye' : 'eyeOff'} size={16} />
                </button>
              </div>
              {errors.password && <div style={fieldError}>{errors.password}</div>}
            </div>
            {errors.general && (
              <div role="alert" style={{ textAlign: 'center', fontSize: 12, color: 'var(--mauve)' }}>
                {errors.general}
              </div>
            )}
            <button
              type="submit"
              className="qm-btn qm-btn-gold"
              disabled={loading}
              style={{
                width: '100%',
                justifyContent: 'center',
                padding: 14,
                marginTop: 10,
                fontSize: 14,
                fontWeight: 600,
                ...(loading ? { opacity: 0.6, cursor: 'not-allowed' } : {}),
              }}
            >
              {loading ? 'Signing in…' : 'Sign in to Quillmere'}
            </button>
          </form>
        </div>
      </section>
    </div>
  );
}
