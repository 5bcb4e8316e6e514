#!/usr/bin/env bash
# Audits the bundled example site with Lighthouse, on a phone and on a desktop.
#
# Usage: scripts/audit.sh [--out DIR] [--running] [PAGE...]
#   --out DIR  folder for the reports (default build/audit): one JSON and one
#              HTML report per page and device, and table.md, the table
#              printed at the end.
#   --running  audit the server already listening on the port (for example
#              the example behind a proxy) instead of starting one.
#   --port N   the port (default 38080, the example's own); another port
#              serves a copy of example/ whose settings name that port.
#   PAGE       home, features, guide-media or docs (default: all four).
#
# Each page is audited on a phone (Lighthouse's default), on a desktop
# (--preset=desktop) and, for accessibility only, on a phone in the dark
# theme.
#
# Serves example/ with build/qim on port 38080 (building it with
# scripts/build.sh release when it is missing), audits the home page, the
# features page, a guide page and the docs application, and prints the four
# category scores of each with every audit that did not pass.
#
# Lighthouse is installed once from the npm registry into
# ${QIM_AUDIT_TOOLS:-~/.cache/qim/lighthouse-12.2.3}, outside the repository.
# Chromium is taken from CHROME_PATH, else from PATH.
#
# Outside addresses that the pages refer to (licence badges, link icons) are
# blocked by Lighthouse itself, so that a machine without a network audits
# what the site serves; the report lists them. This is a tool for people, not
# part of the test suite: its scores depend on the machine's speed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

version=12.2.3
tools=${QIM_AUDIT_TOOLS:-${XDG_CACHE_HOME:-$HOME/.cache}/qim/lighthouse-$version}
out=build/audit
running=no
port=38080
wanted=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --running) running=yes; shift ;;
    --port) port=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d'; exit 0 ;;
    -*) echo "audit: unknown option $1" >&2; exit 2 ;;
    *) wanted+=("$1"); shift ;;
  esac
done
[[ "$port" =~ ^[0-9]+$ ]] || { echo "audit: --port takes a number" >&2; exit 2; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

die() { echo "audit: $*" >&2; exit 1; }

chrome=${CHROME_PATH:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chrome" ] && [ -x "$chrome" ] || die "no chromium found (set CHROME_PATH or install Debian's chromium)"
command -v node > /dev/null && command -v npm > /dev/null || die "node and npm are needed for Lighthouse (Debian: apt-get install nodejs npm)"

lighthouse=$tools/node_modules/.bin/lighthouse
if [ ! -x "$lighthouse" ] || ! "$lighthouse" --version 2> /dev/null | grep -qx "$version"; then
  echo "audit: installing Lighthouse $version into $tools"
  mkdir -p "$tools"
  [ -f "$tools/package.json" ] || echo '{"name": "qim-audit-tools", "private": true}' > "$tools/package.json"
  (cd "$tools" && npm install --no-audit --no-fund --save-exact "lighthouse@$version")
fi

listening() { (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; }
if [ "$running" = yes ]; then
  listening || die "nothing listens on port $port"
else
  [ -x build/qim ] || scripts/build.sh release
  # Another server on the port would be audited instead.
  listening && die "port $port is taken: stop the server listening there, use --running, or choose another --port"
fi

work=$(mktemp -d /tmp/qim-audit.XXXXXX)
qim_pid=
cleanup() {
  if [ -n "$qim_pid" ] && kill -0 "$qim_pid" 2> /dev/null; then
    kill "$qim_pid"
    wait "$qim_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$running" = no ]; then
  site=example
  if [ "$port" != 38080 ]; then
    site=$work/example
    cp -r example "$site"
    python3 - "$site/Qim.go.settings.json" "$port" << 'EOF'
import json, sys
with open(sys.argv[1]) as source:
    settings = json.load(source)
settings["http_servers"]["main"]["port"] = int(sys.argv[2])
with open(sys.argv[1], "w") as target:
    json.dump(settings, target, indent=2)
EOF
  fi
  (cd "$site" && exec "$repo/build/qim") > "$out/qim.log" 2>&1 &
  qim_pid=$!
  # Wait until it listens; give up when it ends first or after a minute.
  for _ in $(seq 600); do
    listening && break
    kill -0 "$qim_pid" 2> /dev/null || die "qim ended before listening; see $out/qim.log"
    sleep 0.1
  done
  listening || die "qim does not listen on port $port; see $out/qim.log"
fi

all_pages=(
  "home http://localhost:$port/"
  "features http://localhost:$port/features.md"
  "guide-media http://localhost:$port/guide/media.md"
  "docs http://docs.localhost:$port/"
)
pages=()
for entry in "${all_pages[@]}"; do
  if [ ${#wanted[@]} -eq 0 ] || [[ " ${wanted[*]} " == *" ${entry%% *} "* ]]; then pages+=("$entry"); fi
done
[ ${#pages[@]} -gt 0 ] || die "no such page: ${wanted[*]} (home, features, guide-media, docs)"

# Outside hosts named by the pages: in links, sources and data-sources lists.
blocked=$(python3 - "${pages[@]}" << 'EOF'
import base64, re, sys, urllib.parse, urllib.request
local = ("localhost", "127.0.0.1", "::1")
hosts = set()
for entry in sys.argv[1:]:
    url = entry.split(" ", 1)[1]
    host = urllib.parse.urlsplit(url).hostname
    # docs.localhost is loopback for the browser; ask 127.0.0.1 with its name.
    request = urllib.request.Request(url.replace(host, "127.0.0.1"), headers={"Host": urllib.parse.urlsplit(url).netloc})
    html = urllib.request.urlopen(request, timeout=60).read().decode("utf-8", "replace")
    texts = [html]
    for value in re.findall(r'data-sources="([^"]*)"', html):
        try:
            texts.append(base64.b64decode(value).decode("utf-8", "replace"))
        except ValueError:
            texts.append(value)
    for text in texts:
        for found in re.findall(r"https?://([A-Za-z0-9.-]+)", text):
            found = found.lower()
            if found not in local and not found.endswith(".localhost"):
                hosts.add(found)
print(" ".join(sorted(hosts)))
EOF
)

chrome_flags="--headless --disable-gpu --disable-background-networking --disable-component-update --disable-sync --no-first-run"
# Only loopback names resolve: nothing else is looked up on the network.
chrome_flags+=" --host-resolver-rules='MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE *.localhost, EXCLUDE 127.0.0.1'"
# Chromium will not start as root without this, and users should not run it as root.
[ "$(id -u)" = 0 ] && chrome_flags+=" --no-sandbox"

block_args=()
for host in $blocked; do block_args+=("--blocked-url-patterns=*://$host/*"); done

runs=()
for entry in "${pages[@]}"; do
  name=${entry%% *}
  url=${entry#* }
  for device in phone desktop dark; do
    # "dark": the phone again with the system's dark theme, for the contrast
    # of the dark colours; only the accessibility category depends on it.
    preset=()
    flags=$chrome_flags
    categories=performance,accessibility,best-practices,seo
    case "$device" in
      desktop) preset=(--preset=desktop) ;;
      dark) flags+=" --force-dark-mode"; categories=accessibility ;;
    esac
    report=$out/$name-$device
    profile=$work/profile-$name-$device
    mkdir -p "$profile"
    echo "audit: $url ($device)"
    CHROME_PATH=$chrome "$lighthouse" "$url" "${preset[@]}" "${block_args[@]}" \
      --chrome-flags="$flags --user-data-dir=$profile" \
      --only-categories="$categories" \
      --output=json --output=html --output-path="$report" --quiet \
      || die "Lighthouse failed on $url ($device)"
    runs+=("$name $device $report.report.json")
  done
done

python3 - "$blocked" "${runs[@]}" << 'EOF' | tee "$out/table.md"
import json, sys

blocked, runs = sys.argv[1], sys.argv[2:]
categories = ["performance", "accessibility", "best-practices", "seo"]
rows, failures, errors = [], [], {}
for run in runs:
    name, device, path = run.split(" ", 2)
    with open(path) as source:
        report = json.load(source)
    scores = [report["categories"].get(c, {}).get("score") for c in categories]
    url = report["finalDisplayedUrl"]
    rows.append(f"| {url} | {device} | " + " | ".join(
        "–" if s is None else str(round(s * 100)) for s in scores) + " |")
    for category in categories:
        for ref in report["categories"].get(category, {}).get("auditRefs", []):
            audit = report["audits"][ref["id"]]
            mode, score = audit["scoreDisplayMode"], audit["score"]
            if mode == "error":
                # A gatherer that failed says nothing about the page.
                errors.setdefault(ref["id"], audit.get("errorMessage", ""))
                continue
            if mode in ("notApplicable", "manual", "informative") or score is None:
                continue
            if mode == "numeric" and (ref.get("weight", 0) == 0 or score >= 1):
                continue  # a metric counts when it has weight and is below full marks
            if mode != "numeric" and score >= 1:
                continue
            what = audit.get("displayValue") or ""
            if mode == "numeric":
                what = f"{what} (score {score:.2f})"
            items = (audit.get("details") or {}).get("items") or []
            where = []
            for item in items[:4]:
                node = item.get("node") if isinstance(item, dict) else None
                if node:
                    where.append(node.get("selector") or node.get("snippet", "")[:80])
                elif isinstance(item, dict) and item.get("url"):
                    where.append(item["url"])
            more = f" (+{len(items) - 4} more)" if len(items) > 4 else ""
            failures.append(f"- {url} ({device}) [{category}] {ref['id']}: {audit['title']}"
                            + (f" — {what}" if what else "")
                            + (f"; at: {', '.join(where)}{more}" if where else ""))

print("| page | device | performance | accessibility | best practices | SEO |")
print("|---|---|---:|---:|---:|---:|")
print("\n".join(rows))
print()
print("Audits not passed, and metrics below full marks:" if failures else "Every audit passed, every metric at full marks.")
print("\n".join(failures))
if errors:
    print()
    print("Audits that could not run (Lighthouse's gatherers failed with this Chromium):")
    for ident, message in sorted(errors.items()):
        print(f"- {ident}: {message[:160]}")
if blocked:
    print()
    print(f"Outside hosts blocked during the audit (no network here): {blocked}")
EOF
