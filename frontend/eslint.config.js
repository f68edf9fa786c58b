import js from '@eslint/js';
import importX, { createNodeResolver } from 'eslint-plugin-import-x';
import jsxA11y from 'eslint-plugin-jsx-a11y';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// The page's folders, lowest first: a folder imports only from the rows below its own, so the core's
// types and the stores never depend on the screens that show them.
const LAYERS = [['core'], ['ui'], ['theme'], ['state'], ['selection', 'tour', 'updates'], ['screens'], ['app']];
const layerZones = LAYERS.slice(0, -1).flatMap((row, level) =>
  row.map((folder) => ({
    target: `./src/${folder}`,
    from: LAYERS.slice(level).flat().filter((other) => other !== folder).map((other) => `./src/${other}`),
    message: `${LAYERS.map((r) => r.join(', ')).join(' < ')}: ${folder}/ imports only from the folders before it.`,
  })),
);

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/', 'e2e/fixtures/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { globals: globals.browser },
    plugins: { 'react-hooks': reactHooks },
    rules: reactHooks.configs.recommended.rules,
  },
  { files: ['**/*.tsx'], ...jsxA11y.flatConfigs.recommended },
  // A scrolling region takes the focus so that the keyboard can scroll it.
  { files: ['**/*.tsx'], rules: { 'jsx-a11y/no-noninteractive-tabindex': ['error', { tags: [], roles: ['tabpanel', 'region'] }] } },
  // A component or hook past 200 lines wants splitting into a state hook and small views.
  { files: ['src/**/*.{ts,tsx}'], rules: { 'max-lines-per-function': ['error', { max: 200 }] } },
  // No import cycle, type-only imports included, and no import against the folder order above.
  {
    files: ['src/**/*.{ts,tsx}'],
    plugins: { 'import-x': importX },
    settings: {
      'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.js'] })],
      'import-x/parsers': { '@typescript-eslint/parser': ['.ts', '.tsx'] },
    },
    rules: {
      'import-x/no-cycle': ['error', { includeTypes: true }],
      'import-x/no-restricted-paths': ['error', { zones: layerZones }],
      'import-x/no-duplicates': 'error',
    },
  },
  // The browser scripts, the bench drivers, the picture scripts and the config files run under Node.
  { files: ['e2e/**', 'bench/**', 'art/**', '*.config.{js,ts}'], languageOptions: { globals: { ...globals.node, ...globals.browser } } },
);
