#!/usr/bin/env bash
# The main job on its embedded default: build if needed, then run every method against the
# bundled local stand-in server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
node examples/demo.js "$@"
