# Short fuzz runs under ASan + UBSan: every libFuzzer target for a bounded time
# from its seed corpus, as many at once as there are processors. Any crash,
# leak or sanitizer report fails the stage.
set -euo pipefail
seconds="${FUZZ_SECONDS:-60}"
scripts/build.sh fuzz
shopt -s nullglob
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Runs one target; its output goes to $logs/<name>.log, its status to
# $logs/<name>.rc.
fuzz_one() {
  local bin="$1" name work rc
  name=$(basename "$bin" _fuzz)
  work="$logs/$name.corpus"
  mkdir -p "$work"
  [ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name/." "$work/"
  rc=0
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" >"$logs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$logs/$name.rc"
}

bins=(build/fuzz/bin/*_fuzz)
slots=$(nproc)
running=0
for bin in "${bins[@]}"; do
  echo "fuzz: $(basename "$bin" _fuzz) for ${seconds}s"
  fuzz_one "$bin" &
  running=$((running + 1))
  if [ "$running" -ge "$slots" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for bin in "${bins[@]}"; do
  name=$(basename "$bin" _fuzz)
  rc=$(cat "$logs/$name.rc" 2>/dev/null || echo 1)
  echo "=== fuzz: $name (exit $rc)"
  if [ "$rc" -ne 0 ]; then
    failed=1
    # The whole report of a failed run: the crash, the stack and the input.
    cat "$logs/$name.log"
  else
    tail -n 12 "$logs/$name.log"
  fi
done
exit "$failed"
