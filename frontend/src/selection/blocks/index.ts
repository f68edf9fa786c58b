export * from './dates';
export * from './dateRange';
export * from './coverage';
export * from './commands';
export * from './CoverageBadge';
export * from './NoticeStack';
export * from './MonthCalendar';
export * from './DateRangeCard';
