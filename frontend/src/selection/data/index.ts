export * from './syncMode';
export * from './useSelectionData';
export * from './NewContentSummaryCard';
export * from './notices';
