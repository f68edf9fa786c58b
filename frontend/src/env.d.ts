interface ImportMetaEnv {
  readonly QM_APPLE_TERMS_URL: string;
  readonly QM_ITUNES_URL: string;
}
