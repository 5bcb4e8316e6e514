#!/usr/bin/env bash
# Installs what is missing, builds, and serves the bundled example site.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
# Qim finds its settings as Qim.go.settings.json in its working directory.
cd example
echo "Serving the example site on http://localhost:38080/ and http://docs.localhost:38080/,"
echo "and over HTTPS on https://localhost:38443/ and https://docs.localhost:38443/ (a certificate made at start: the browser asks you to accept it). Ctrl+C stops."
exec ../build/qim
