# Short fuzz runs under ASan + UBSan: every libFuzzer target for a bounded time
# from its seed corpus, with its dictionary tests/fuzz/<name>.dict when there
# is one, as many at once as there are processors. Any crash, leak or
# sanitizer report fails the stage.
set -euo pipefail
seconds="${FUZZ_SECONDS:-45}"

# Options of the targets whose inputs must be longer than libFuzzer's 4 KiB
# default: the framing targets need room for many frames and for messages past
# the 64 KiB read buffer, the frame decoder for payloads past its 64 KiB
# limits, the answer reader for a head plus more than the 4 KiB of body it
# keeps. Without -len_control=0 the length limit grows too slowly to matter in
# a short run.
declare -A target_opts=(
  [ws_frame]="-max_len=262144 -len_control=0"
  [ws_stream]="-max_len=262144 -len_control=0"
  [decode_frame]="-max_len=131072 -len_control=0"
  [ws_answer]="-max_len=16384"
  [http1]="-max_len=200000 -len_control=0"
)
scripts/build.sh fuzz
shopt -s nullglob
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Runs one target; its output goes to $logs/<name>.log, its status to
# $logs/<name>.rc.
fuzz_one() {
  local bin="$1" name work rc
  local -a opts
  name=$(basename "$bin" _fuzz)
  work="$logs/$name.corpus"
  mkdir -p "$work"
  [ -d "tests/fuzz/corpus/$name" ] && cp -r "tests/fuzz/corpus/$name/." "$work/"
  opts=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
  [ -f "tests/fuzz/$name.dict" ] && opts+=(-dict="tests/fuzz/$name.dict")
  # shellcheck disable=SC2206 # the options are words without spaces
  [ -n "${target_opts[$name]:-}" ] && opts+=(${target_opts[$name]})
  rc=0
  "$bin" "${opts[@]}" "$work" >"$logs/$name.log" 2>&1 || rc=$?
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
    # The last status line (coverage, corpus, length limit) and the totals.
    grep -E '^#[0-9]+' "$logs/$name.log" | tail -n 1 || true
    grep '^stat::' "$logs/$name.log" || true
  fi
done
exit "$failed"
