#!/usr/bin/env bash
# Configures and builds Qim.
# Usage: scripts/build.sh [release|test]
#   release (default): build/qim, optimised
#   test: build-test/, with AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-release}
case "$mode" in
  release) dir=build; flags=(-DCMAKE_BUILD_TYPE=Release -DQIM_TESTS=OFF) ;;
  test) dir=build-test; flags=(-DCMAKE_BUILD_TYPE=Debug -DQIM_SANITIZE=ON -DQIM_TESTS=ON) ;;
  *) echo "usage: $0 [release|test]" >&2; exit 2 ;;
esac

if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}"
fi
cmake --build "$dir" -j "$(nproc)"
