#!/usr/bin/env bash
# The main job on its embedded default: install and build what is missing (its progress on
# stderr), then run every method against the bundled local stand-in server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
node examples/demo.js "$@"
