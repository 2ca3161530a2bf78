#!/usr/bin/env bash
# Fails, naming each file, when the project's JavaScript differs from what Prettier makes of it
# with the committed .prettierrc, or when ESLint (eslint.config.js) finds a fault in it. Both come
# from package-lock.json (npm ci), never a global install. Changes nothing. To apply Prettier and
# ESLint's own fixes: scripts/check-js.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in prettier eslint; do
  if [ ! -x "node_modules/.bin/$tool" ]; then
    echo "js: node_modules/.bin/$tool not found (npm ci installs it)" >&2
    exit 1
  fi
done
# The folders are walked by each tool; .prettierignore and eslint.config.js leave out what is
# generated or fetched.
patterns=('**/*.js' '**/*.mjs' '**/*.cjs')
prettier=(node_modules/.bin/prettier --no-error-on-unmatched-pattern)
if [ "${1:-}" = --fix ]; then
  "${prettier[@]}" --write --log-level warn "${patterns[@]}"
  node_modules/.bin/eslint --fix .
  echo "js: formatted and linted"
  exit 0
fi
status=0
if ! unformatted=$("${prettier[@]}" --list-different "${patterns[@]}"); then
  if [ -z "$unformatted" ]; then exit 1; fi  # Prettier itself failed, and said why
  count=$(echo "$unformatted" | wc -l)
  echo "js: $count files differ from what Prettier makes of them:" >&2
  echo "$unformatted" | sed 's/^/  /' >&2
  echo "js: apply it with: bash scripts/check-js.sh --fix" >&2
  status=1
fi
if ! node_modules/.bin/eslint --max-warnings 0 .; then
  echo "js: ESLint found the faults above" >&2
  status=1
fi
if [ "$status" -eq 0 ]; then echo "js: formatted, and ESLint finds nothing"; fi
exit "$status"
