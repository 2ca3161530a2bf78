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
    rules: {
      // `{ index, ...item }` is how an object without one field is made.
      'no-unused-vars': ['error', { ignoreRestSiblings: true }],
      // Node 18, which the package supports, has no `suite` in node:test: `describe` it is.
      'no-restricted-syntax': [
        'error',
        {
          selector:
            "VariableDeclarator[init.callee.name='require'][init.arguments.0.value='node:test'] Property[key.name='suite']",
          message: "node:test's `suite` is missing on Node 18: use `describe`",
        },
      ],
    },
  },
  {
    // Run by the add-on as a script whose value is the object of its functions.
    files: ['node_bindings/js/builders.js'],
    languageOptions: { sourceType: 'script' },
  },
];
