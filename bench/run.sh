#!/usr/bin/env bash
# Benchmarks Qim in one run: builds build/qim in Release with the benchmark
# programs, renders Pergal beside md4c, cmark and cmark-gfm (Google Benchmark),
# then serves the same files with qim, nginx and lighttpd and loads each with
# wrk. Prints the figures and the ratios; keeps everything under $QIM_BENCH_DIR
# (default /tmp/qim-bench): results/, logs/ (qim's standard error), the site and
# the servers' configurations.
#
# Usage: bench/run.sh [render|load|all] [extra options for bench/load.py]
#   QIM_BENCH_DIR=/tmp/qim-bench  QIM_BENCH_ROUNDS=3  QIM_BENCH_DURATION=10
#   QIM_BENCH_BEFORE=REV  also build commit REV (in a worktree under the bench
#                         folder) and load it beside the others as "qim-before"
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
what=${1:-all}
[ $# -gt 0 ] && shift

bench_dir=${QIM_BENCH_DIR:-/tmp/qim-bench}
rounds=${QIM_BENCH_ROUNDS:-3}
duration=${QIM_BENCH_DURATION:-10}

scripts/install-deps.sh wrk nginx-light lighttpd libmd4c-html0-dev libmd4c-dev libcmark-dev \
  libcmark-gfm-dev libcmark-gfm-extensions-dev libbenchmark-dev python3

# ---- build ---------------------------------------------------------------------------
scripts/build.sh release
cmake -S . -B build -DQIM_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)" --target qim qim_render_bench qim_bench_fixtures

# ---- the site: one tree served by all three servers -----------------------------------
# The program finds its settings below its own ancestor folders: with the binary
# at site/bin/qim it reads site/JSON/Qim.settings.json (and nothing under /tmp).
site=$bench_dir/site
rm -rf "$site" "$bench_dir/conf" "$bench_dir/nginx" "$bench_dir/logs"
mkdir -p "$site/bin" "$site/JSON" "$site/HTML" "$site/i18n" "$site/Public" \
  "$bench_dir/conf" "$bench_dir/nginx/logs" "$bench_dir/nginx/tmp" "$bench_dir/logs" \
  "$bench_dir/results"
cp build/qim "$site/bin/qim"
cp example/HTML/Qim.pergal.html "$site/HTML/Qim.pergal.html"
cp example/Public/json/Qim.i18n.json "$site/i18n/Qim.i18n.json"

python3 -c 'import base64, os, sys; open(sys.argv[1], "w").write(base64.b64encode(os.urandom(768)).decode())' \
  "$site/Public/1k.txt"
head -c $((100 * 1024)) /dev/urandom >"$site/Public/100k.bin"
head -c $((5 * 1024 * 1024)) /dev/urandom >"$site/Public/5m.bin"
python3 - "$site/Public/page8k.html" <<'PY'
import sys
head = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Bench</title></head><body>\n"
tail = "</body></html>\n"
row = "<p>A static page of paragraphs, with <a href=\"/docs/{0}.html\">link {0}</a> and <b>bold</b> text.</p>\n"
body, i = "", 0
while len(head) + len(body) + len(tail) + len(row.format(i)) <= 8192:
    body += row.format(i); i += 1
body += "<!--" + "x" * (8192 - len(head) - len(body) - len(tail) - 8) + "-->\n"
open(sys.argv[1], "w").write(head + body + tail)
PY
build/bench/qim_bench_fixtures pergal 10240 "$site/Public/page.md"
# The memory of 32 parallel downloads of a 100 MiB file, and two renderings of
# fresh 8 MiB pages beside static answers.
head -c $((100 * 1024 * 1024)) /dev/zero >"$site/Public/100m.bin"
build/bench/qim_bench_fixtures pergal $((8 * 1024 * 1024)) "$site/Public/big-a.md"
cp "$site/Public/big-a.md" "$site/Public/big-b.md"

# Two applications with the same attributes over the same files: "uncached"
# (host uncached.bench, the page cache off) renders every page on every
# request; "bench" (every other host) keeps them in its page cache.
app='"name": "Qim bench",
      "url": "http://127.0.0.1:38181/",
      "logo": "/images/logo.png",
      "class": ["site"],
      "authors": ["The Qim bench"],
      "dictionaries": ["/json/Qim.i18n.json"],
      "license": [["gplv3"], ["copyright", [2025, 2026], "The Qim bench", true]],
      "menu": [["/", "_self", "home", "home"], ["/page.md", "_self", "guide", "guide"]],
      "paths": ["'"$site"'"],
      "options": {"plain": {"X-Content-Type-Options": "nosniff"}},
      "routes": ["get:/ /Public * plain"]'
cat >"$site/JSON/Qim.settings.json" <<JSON
{
  "i18n_files": "$site/i18n/Qim.i18n.json",
  "http_servers": {"bench": {"host": "127.0.0.1", "port": 38181}},
  "applications": {
    "uncached": {
      $app,
      "domains": ["uncached.bench"],
      "page_cache_size": 0
    },
    "bench": {
      $app,
      "domains": [""]
    }
  }
}
JSON

# An earlier build, for before/after figures from one run: its own site folder
# (the program reads site-before/JSON/) on port 38184, over the same files.
before_args=()
if [ -n "${QIM_BENCH_BEFORE:-}" ]; then
  before_src=$bench_dir/before-src
  git worktree remove --force "$before_src" 2>/dev/null || rm -rf "$before_src"
  git worktree add --detach "$before_src" "$QIM_BENCH_BEFORE" >/dev/null
  (cd "$before_src" && scripts/build.sh release >/dev/null)
  rm -rf "$bench_dir/site-before"
  mkdir -p "$bench_dir/site-before/bin" "$bench_dir/site-before/JSON"
  cp "$before_src/build/qim" "$bench_dir/site-before/bin/qim"
  sed 's/38181/38184/g' "$site/JSON/Qim.settings.json" >"$bench_dir/site-before/JSON/Qim.settings.json"
  before_args=(--qim-before "$bench_dir/site-before/bin/qim")
fi

cat >"$bench_dir/conf/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $bench_dir/nginx/nginx.pid;
error_log $bench_dir/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $bench_dir/nginx/tmp/body;
  proxy_temp_path $bench_dir/nginx/tmp/proxy;
  fastcgi_temp_path $bench_dir/nginx/tmp/fastcgi;
  uwsgi_temp_path $bench_dir/nginx/tmp/uwsgi;
  scgi_temp_path $bench_dir/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:38182;
    root $site/Public;
  }
}
CONF

cat >"$bench_dir/conf/lighttpd.conf" <<CONF
server.document-root = "$site/Public"
server.bind = "127.0.0.1"
server.port = 38183
server.pid-file = "$bench_dir/logs/lighttpd.pid"
server.errorlog = "$bench_dir/logs/lighttpd.error.log"
server.max-keep-alive-requests = 1000000
server.max-connections = 4096
server.max-fds = 8192
mimetype.assign = (".html" => "text/html", ".txt" => "text/plain", ".md" => "text/plain",
                   ".bin" => "application/octet-stream")
CONF

stamp=$(date -u +%Y%m%dT%H%M%SZ)
results=$bench_dir/results/$stamp
mkdir -p "$results"
echo "== $(date -u) commit $(git rev-parse --short HEAD)$(git diff --quiet || echo +changes)" \
  | tee "$results/summary.txt"

# ---- render benchmark -----------------------------------------------------------------
if [ "$what" = all ] || [ "$what" = render ]; then
  build/bench/qim_bench_fixtures check | tee -a "$results/summary.txt" || true
  build/bench/qim_render_bench --benchmark_repetitions="$rounds" \
    --benchmark_report_aggregates_only=true --benchmark_out="$results/render.json" \
    --benchmark_out_format=json >"$results/render.txt"
  python3 - "$results/render.json" <<'PY' | tee -a "$results/summary.txt"
import json, sys
data = json.load(open(sys.argv[1]))
rows = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name, size = b["run_name"].split("/")
    rows.setdefault(size, {})[name[3:]] = b["MB/s"]
print("\nRender: MB/s of input, median of %d repetitions" % data["benchmarks"][0]["repetitions"])
for size, r in rows.items():
    label = "10 KiB" if size == "10240" else "1 MiB"
    print(f"{label:>7}: " + ", ".join(f"{k} {v:.1f}" for k, v in r.items()))
    if "Pergal" in r:
        print("         Pergal/" + ", Pergal/".join(f"{k} {r['Pergal'] / v:.2f}"
                                               for k, v in r.items() if k != "Pergal" and v))
PY
fi

# ---- load benchmark -------------------------------------------------------------------
if [ "$what" = all ] || [ "$what" = load ]; then
  python3 bench/load.py --root "$bench_dir" --qim "$site/bin/qim" --out "$results/load.json" \
    --rounds "$rounds" --duration "$duration" "${before_args[@]}" "$@" 2> >(tee "$results/load.log" >&2) \
    | tee -a "$results/summary.txt"
  cp "$bench_dir/logs/qim.stderr.start" "$results/" 2>/dev/null || true
fi
echo "Results in $results"
