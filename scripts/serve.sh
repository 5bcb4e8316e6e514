#!/usr/bin/env bash
# Installs what is missing, builds, and serves the bundled example site.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
# Qim finds its settings as Qim.go.settings.json in its working directory.
cd example
echo "Serving the example site on http://localhost:38080/ and http://docs.localhost:38080/ (Ctrl+C stops)"
exec ../build/qim
