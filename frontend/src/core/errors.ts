// The core's error object (`kind`, `code`, `message`, ...) or a plain-text refusal of the shell.

export interface AppError {
  kind: string;
  code?: string;
  message: string;
  status?: number;
  endpoint?: string;
  operation?: string;
}

export function isAppError(value: unknown): value is AppError {
  return typeof value === 'object' && value !== null && 'kind' in value && 'message' in value;
}

// "Kind: message" for the core's errors and for thrown exceptions; anything else unchanged.
export function describeError(value: unknown): unknown {
  if (isAppError(value)) return `${value.kind}: ${value.message}`;
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  return value;
}
