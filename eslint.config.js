'use strict';
// The recommended rules with Node's globals; layout is Prettier's (.prettierrc), so no rule here
// is about style.
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  { ignores: ['deps/', 'build/', 'build-*/', 'prebuilds/', 'bench/results/'] },
  js.configs.recommended,
  {
    files: ['**/*.js', '**/*.cjs'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'commonjs', globals: globals.node },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ecmaVersion: 2023, sourceType: 'module', globals: globals.node },
  },
  {
    // `{ index, ...item }` is how an object without one field is made.
    rules: { 'no-unused-vars': ['error', { ignoreRestSiblings: true }] },
  },
  {
    // Run by the add-on as a script whose value is the object of its functions.
    files: ['node_bindings/js/builders.js'],
    languageOptions: { sourceType: 'script' },
  },
];
