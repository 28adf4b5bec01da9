#!/usr/bin/env bash
# Builds a configuration (release by default) and runs the whole test suite.
#   scripts/test.sh [config] [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

config="${1:-release}"
[ $# -gt 0 ] && shift
scripts/build.sh "$config"
cd "build/$config"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
