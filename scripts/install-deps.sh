#!/usr/bin/env bash
# Installs the Debian packages Qim needs to build, test and serve.
# Idempotent: does nothing when everything is already there.
# Usage: scripts/install-deps.sh [extra-package ...]
set -euo pipefail

# python3, chromium and nginx-light run the example site's browser and
# load-balancer tests (tests/browser, tests/e2e); wrk the load test (tests/load);
# media-types the system's MIME table (/etc/mime.types), read at start;
# zlib, brotli and zstd the content codings; python3-brotli and
# python3-zstandard decode what the server sends in the tests that go through
# a process; libssl-dev the TLS listeners (OpenSSL 3), and openssl (its
# s_client) a client of their tests; libnghttp2-dev the HTTP/2 protocol
# library, nghttp2-client (nghttp, h2load) and python3-h2 the HTTP/2 clients
# of its tests.
packages=(g++ cmake ninja-build pkg-config libre2-dev libboost1.81-dev
  zlib1g-dev libbrotli-dev libzstd-dev libssl-dev openssl libnghttp2-dev
  libgtest-dev libgmock-dev curl python3 python3-brotli python3-zstandard
  nghttp2-client python3-h2 chromium nginx-light wrk media-types "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
