# Compile check of the Windows console code and of the network layer (Asio,
# which runs on IOCP there) against real Windows headers with the mingw-w64
# cross compiler: it cannot run here, but it must build.
set -euo pipefail
cxx=""
for c in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++ x86_64-w64-mingw32-g++-win32; do
  if command -v "$c" >/dev/null; then
    cxx="$c"
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "mingw: no x86_64-w64-mingw32 g++ found (scripts/setup.sh installs g++-mingw-w64-x86-64)" >&2
  exit 1
fi
# The build settings header, in case a checked file includes it.
gen=$(mktemp -d)
trap 'rm -rf "$gen"' EXIT
mkdir -p "$gen/base"
sed -e 's/@BGT_DEFAULT_API@/https:\/\/api.example/' -e 's/@BGT_[A-Z_]*@/x/' \
  src/base/build_config.h.in >"$gen/base/build_config.h"
# The headers of the libraries the checked files use (a syntax check needs no
# more), without the rest of the system's include folder (whose headers are
# for this system, not Windows).
mkdir -p "$gen/lib"
ln -s /usr/include/nlohmann "$gen/lib/nlohmann"
ln -s /usr/include/re2 "$gen/lib/re2"
ln -s /usr/include/boost "$gen/lib/boost"
# OpenSSL's headers, with the configuration headers that live in the
# multiarch folder beside them.
mkdir -p "$gen/lib/openssl"
for h in /usr/include/openssl/*.h /usr/include/*-linux-gnu/openssl/*.h; do
  ln -sf "$h" "$gen/lib/openssl/$(basename "$h")"
done
shopt -s nullglob
files=(src/terminal/*_windows.cpp src/platform/*_windows.cpp)
for f in src/terminal/*.cpp src/platform/*.cpp src/key/*.cpp src/net/*.cpp src/ws/*.cpp; do
  case "$f" in *_posix.cpp | *_windows.cpp) ;; *) files+=("$f") ;; esac
done
for f in "${files[@]}"; do
  echo "mingw: $f"
  "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -D_WIN32_WINNT=0x0A00 \
    -Isrc -I"$gen" -isystem "$gen/lib" "$f"
done
