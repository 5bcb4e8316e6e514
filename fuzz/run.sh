#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
# Usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...]
#   TARGET: json, load_json, settings, routes, attributes, components, pergal
# The run starts from fuzz/corpus/TARGET and keeps what it finds in
# build-fuzz/corpus/TARGET; crashes go to build-fuzz/artifacts/TARGET/.
# Add a crash input to fuzz/corpus/TARGET once it is fixed: the test suite
# replays that folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2

scripts/install-deps.sh clang-14 libclang-rt-14-dev
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQIM_FUZZ=ON -DQIM_TESTS=OFF
fi
cmake --build build-fuzz -j "${QIM_FUZZ_BUILD_JOBS:-2}" --target "fuzz_$target"

corpus=$root/build-fuzz/corpus/$target
artifacts=$root/build-fuzz/artifacts/$target
mkdir -p "$corpus" "$artifacts"
options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
  -artifact_prefix="$artifacts/" -print_final_stats=1)
if [ -f "fuzz/dicts/$target.dict" ]; then options+=(-dict="$root/fuzz/dicts/$target.dict"); fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "build-fuzz/fuzz_$target" "${options[@]}" "$@" "$corpus" "$root/fuzz/corpus/$target"
