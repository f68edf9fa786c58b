export type Platform = 'macos' | 'windows' | 'linux';

export function detectPlatform(userAgent: string = navigator.userAgent): Platform {
  const ua = userAgent.toLowerCase();
  if (ua.includes('mac os x')) return 'macos';
  if (ua.includes('windows')) return 'windows';
  return 'linux';
}

export function applyPlatformAttribute(): Platform {
  const platform = detectPlatform();
  document.documentElement.setAttribute('data-platform', platform);
  return platform;
}
