#!/usr/bin/env bash
# Load test: the example site under wrk at 256 connections for 30 s, mixing
# static files, rendered pages and missing files.
# Passes when wrk saw no socket errors, every answer had the status its path
# should get (and no 200 came back empty), the server is still up and
# answering afterwards, and its resident memory in the last third of the run
# stayed within 20 % (plus 16 MiB) of the first third.
# Usage: load.sh QIM_BINARY EXAMPLE_DIR [SECONDS]
set -euo pipefail

binary=$1
example=$2
seconds=${3:-30}
connections=256
here=$(cd "$(dirname "$0")" && pwd)

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)"; exit 1; }

work=$(mktemp -d /tmp/qim-load-XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Every curl is bounded by a generous guard, so a server that hangs fails the
# test instead of holding it.
curl=(curl -s --max-time 60)

# Starts the server on a copy of the example site with a port below the
# system's range for outgoing connections, nobody answering on it. Returns 1
# when the port turned out to be taken (then another is tried), exits on any
# other failure; waits for the first answer or the server's end, with a
# guard of 120 s against a hang.
start_server() {
  while :; do
    port=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  rm -rf "$work/site"
  cp -r "$example" "$work/site"
  sed -i "s/38080/$port/g" "$work/site/Qim.go.settings.json"
  # Clear text only: the example's HTTPS listener stays out of the way.
  python3 -c 'import json, sys; p = sys.argv[1]; s = json.load(open(p)); s["http_servers"].pop("secure", None); json.dump(s, open(p, "w"))' \
    "$work/site/Qim.go.settings.json"
  # A small quarantine keeps the sanitizer's own memory from growing for the
  # whole run, so the comparison sees the server's memory.
  (cd "$work/site" && ASAN_OPTIONS=${QIM_LOAD_ASAN_OPTIONS:-quarantine_size_mb=16:detect_leaks=0} \
    exec "$binary" >"$work/server.out" 2>/dev/null) &
  server=$!
  url="http://127.0.0.1:$port"
  local started=$SECONDS
  until "${curl[@]}" -o /dev/null "$url/"; do
    if ! kill -0 "$server" 2>/dev/null; then
      wait "$server" 2>/dev/null || true
      grep -q "Address already in use" "$work/server.out" && return 1
      echo "the server ended at start:"; cat "$work/server.out"; exit 1
    fi
    if [ $((SECONDS - started)) -gt 120 ]; then
      echo "the server did not answer within 120 s"; exit 1
    fi
    sleep 0.1
  done
}
for attempt in 1 2 3 4 5; do
  start_server && break
  echo "port $port was taken, trying another"
  [ "$attempt" -lt 5 ] || { echo "no free port in 5 tries"; exit 1; }
done

cat >"$work/paths" <<PATHS
200 /
200 /css/Qim.css
200 /features.md
200 /images/Pergal.png
404 /missing.html
200 /guide/
200 /js/Qim.js
404 /guide/nothing.md
200 /guide/blocks.md
200 /media/tone.wav
404 /images/none.png
200 /json/Qim.i18n.json
PATHS
# Each path must answer as listed before the load starts.
while read -r status path; do
  got=$("${curl[@]}" -o /dev/null -w '%{http_code}' "$url$path")
  if [ "$got" != "$status" ]; then
    echo "before the load, $path answered $got instead of $status"; exit 1
  fi
done <"$work/paths"

# Resident memory once a second while wrk runs.
rss_log=$work/rss
(
  while kill -0 "$server" 2>/dev/null; do
    awk '/^VmRSS:/ { print $2 }' "/proc/$server/status" 2>/dev/null || true
    sleep 1
  done
) >"$rss_log" &
sampler=$!

# wrk's timeout is a guard: an answer later than that counts as a socket error.
QIM_LOAD_PATHS=$work/paths wrk -t2 -c"$connections" -d"${seconds}s" --timeout 30s \
  -s "$here/mix.lua" "$url" >"$work/wrk.out" 2>&1 || true
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
cat "$work/wrk.out"

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

if ! kill -0 "$server" 2>/dev/null; then
  fail "the server ended during the load"
  cat "$work/server.out"
elif [ "$("${curl[@]}" -o /dev/null -w '%{http_code}' "$url/css/Qim.css")" != 200 ]; then
  fail "the server does not answer after the load"
fi
grep -q 'Socket errors' "$work/wrk.out" && fail "socket errors"
grep -q '^sent ' "$work/wrk.out" || fail "wrk did not finish its report"

# Statuses: only those expected, each in its share of the requests sent
# (give or take the requests still in flight when wrk stopped).
sent=$(awk '/^sent / { print $2 }' "$work/wrk.out")
paths_count=$(wc -l <"$work/paths")
for status in $(awk '/^status / { print $2 }' "$work/wrk.out"); do
  got=$(awk -v s="$status" '$1 == "status" && $2 == s { print $3 }' "$work/wrk.out")
  share=$(awk -v s="$status" '$1 == s' "$work/paths" | wc -l)
  if [ "$share" -eq 0 ]; then
    fail "$got answers with the unexpected status $status"
    continue
  fi
  want=$((sent * share / paths_count))
  slack=$((connections + paths_count))
  if [ "$got" -lt $((want - slack)) ] || [ "$got" -gt $((want + slack)) ]; then
    fail "$got answers with status $status, expected about $want"
  fi
done
empty=$(awk '/^empty_ok / { print $2 }' "$work/wrk.out")
[ "${empty:-0}" -eq 0 ] || fail "$empty answers with status 200 and no body"

# Memory: the largest sample of the last third of the run against that of
# the first third. Decided on the samples taken, however many a busy machine
# managed (at least two in each third).
samples=$(wc -l <"$rss_log")
if [ "$samples" -lt 6 ]; then
  fail "only $samples memory samples"
else
  third=$((samples / 3))
  first=$(head -n "$third" "$rss_log" | sort -n | tail -n 1)
  last=$(tail -n "$third" "$rss_log" | sort -n | tail -n 1)
  limit=$((first * 12 / 10 + 16384))
  echo "resident memory: first third up to $first KiB, last third up to $last KiB (limit $limit KiB, $samples samples)"
  [ "$last" -le "$limit" ] || fail "resident memory grew from $first KiB to $last KiB"
fi

exit $failed
