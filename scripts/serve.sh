#!/usr/bin/env bash
# Installs what is missing, builds, and serves the bundled example site.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
cd example
exec ../build/qim
