#!/usr/bin/env bash
# Configures and builds one configuration into build/<config>/ (binaries in
# build/<config>/bin/). Configurations:
#   release  optimised build (the default)
#   debug    unoptimised with debug information
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer (clang)
#   fuzz     libFuzzer targets with ASan + UBSan (clang)
# Further arguments go to cmake's configure step (for example -DBGT_WERROR=ON).
# BGT_TARGETS="a b" builds only those targets instead of everything.
set -euo pipefail
cd "$(dirname "$0")/.."

config="${1:-release}"
[ $# -gt 0 ] && shift
args=(-G Ninja)
case "$config" in
  release) args+=(-DCMAKE_BUILD_TYPE=Release) ;;
  debug) args+=(-DCMAKE_BUILD_TYPE=Debug) ;;
  asan) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DBGT_SANITIZE=address;undefined" -DBGT_BENCH=OFF) ;;
  tsan) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBGT_SANITIZE=thread -DBGT_BENCH=OFF
               -DCMAKE_CXX_COMPILER=clang++) ;;
  fuzz) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DBGT_SANITIZE=address;undefined" -DBGT_FUZZ=ON
               -DBGT_TESTS=OFF -DBGT_BENCH=OFF -DBGT_DEVSERVICE=OFF -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "build.sh: unknown configuration $config (release, debug, asan, tsan, fuzz)" >&2; exit 2 ;;
esac

cmake -S . -B "build/$config" "${args[@]}" "$@" >/dev/null
targets=()
for t in ${BGT_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "build/$config" -j "$(nproc)" "${targets[@]}"
