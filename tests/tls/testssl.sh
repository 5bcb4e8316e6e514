#!/usr/bin/env bash
# Audits a TLS listener of qim with testssl.sh (Debian package testssl.sh):
# protocols, cipher suites, the server's preferences and the known
# vulnerabilities. Not part of the quick test suite (it takes minutes).
#
# Usage: tests/tls/testssl.sh [path/to/qim]   (default: build/qim, built if missing)
# Prints testssl's findings and a summary; exits 1 when it reports anything
# "NOT ok" or a vulnerability (what a self-signed certificate lacks, a chain of
# trust and CRL or OCSP addresses, is left out).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
scripts/install-deps.sh testssl.sh
binary=${1:-build/qim}
[ -x "$binary" ] || scripts/build.sh release
binary=$(realpath "$binary")

work=$(mktemp -d /tmp/qim-testssl-XXXXXX)
trap 'kill "$server" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
port=$((30000 + RANDOM % 10000))
mkdir -p "$work/Public"
echo "hello" >"$work/Public/index.html"
cat >"$work/Qim.go.settings.json" <<JSON
{"http_servers": {"secure": {"host": "127.0.0.1", "port": $port, "hsts": 31536000,
                             "tls": {"self_signed": ["localhost"]}}},
 "applications": {"site": {"domains": [""], "paths": ["."], "routes": ["get:/ /Public"]}}}
JSON
(cd "$work" && exec "$binary" >"$work/qim.out" 2>/dev/null) &
server=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

testssl --quiet --color 0 --warnings off --sneaky --ip one "https://localhost:$port/" \
  | tee "$work/report.txt"
echo
echo "== summary"
problems=$(grep -E "NOT ok|VULNERABLE" "$work/report.txt" | grep -v -i -e "chain of trust" -e "neither CRL nor OCSP URI" || true)
if [ -n "$problems" ]; then
  echo "$problems"
  exit 1
fi
echo "no \"NOT ok\", no vulnerability found (what the self-signed test certificate lacks aside: a chain of trust, CRL or OCSP addresses)"
