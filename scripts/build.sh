#!/usr/bin/env bash
# Configures and builds one configuration into build/<config>/ (binaries in
# build/<config>/bin/). Configurations:
#   release  optimised build (the default)
#   debug    unoptimised with debug information
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer (clang)
#   fuzz     libFuzzer targets with ASan + UBSan (clang); every library is
#            built with coverage instrumentation for the fuzzer to steer by
# Further arguments go to cmake's configure step (for example -DBGT_WERROR=ON).
# BGT_TARGETS="a b" builds only those targets instead of everything.
set -euo pipefail
cd "$(dirname "$0")/.."

config="${1:-release}"
[ $# -gt 0 ] && shift
args=(-G Ninja)
# The sanitizer builds use clang at -O1 with line tables only and keep their
# assertions: g++ needs several minutes for one Boost.Beast file with ASan and
# UBSan at -O2 (clang at -O1 about a quarter of that), and a report needs
# file and line, not full debug information.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++
           "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only")
case "$config" in
  release) args+=(-DCMAKE_BUILD_TYPE=Release) ;;
  debug) args+=(-DCMAKE_BUILD_TYPE=Debug) ;;
  asan) args+=("${sanitized[@]}" "-DBGT_SANITIZE=address;undefined" -DBGT_BENCH=OFF) ;;
  tsan) args+=("${sanitized[@]}" -DBGT_SANITIZE=thread -DBGT_BENCH=OFF) ;;
  fuzz) args+=("${sanitized[@]}" "-DBGT_SANITIZE=address;undefined" -DBGT_FUZZ=ON
               -DBGT_TESTS=OFF -DBGT_BENCH=OFF -DBGT_DEVSERVICE=OFF) ;;
  *) echo "build.sh: unknown configuration $config (release, debug, asan, tsan, fuzz)" >&2; exit 2 ;;
esac

cmake -S . -B "build/$config" "${args[@]}" "$@" >/dev/null
targets=()
for t in ${BGT_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "build/$config" -j "$(nproc)" "${targets[@]}"
