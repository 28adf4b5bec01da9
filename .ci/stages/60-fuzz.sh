# Short fuzz runs under ASan + UBSan: every libFuzzer target for a bounded time
# from its seed corpus. Any crash, leak or sanitizer report fails the stage.
set -euo pipefail
seconds="${FUZZ_SECONDS:-60}"
scripts/build.sh fuzz
shopt -s nullglob
for bin in build/fuzz/bin/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  seeds="tests/fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds/." "$work/"
  echo "fuzz: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" 2>&1 | tail -n 12
  rm -rf "$work"
done
