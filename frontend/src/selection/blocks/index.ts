export * from './dates';
export * from './dateRange';
export * from './coverage';
export * from './results';
export * from './commands';
