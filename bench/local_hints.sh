#!/usr/bin/env bash
# What the local-side hints cost the request that sets them off. A local
# server listens on [::1] only while the client forwards to 127.0.0.1, so the
# first request of a run fails and makes the client look at the other
# loopback family (and print its hint); the second request of the same run
# fails the same way with no look (the hint was just given). Each of N runs
# times both with curl through the development service; the slowest of each
# kind and their difference are printed, in the same run of this script.
#
#   bench/local_hints.sh
#
# Environment:
#   BGT_E2E_BIN     folder with burrowgate and burrowgate-devservice
#                   (default build/release/bin)
#   BGT_HINT_RUNS   client runs (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."

bin="${BGT_E2E_BIN:-build/release/bin}"
runs="${BGT_HINT_RUNS:-20}"
if [ ! -x "$bin/burrowgate" ] || [ ! -x "$bin/burrowgate-devservice" ]; then
  BGT_TARGETS="burrowgate burrowgate-devservice" scripts/build.sh release
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/burrowgate-devservice" --api-listen 127.0.0.1:0 --public-listen 127.0.0.1:0 \
  --ready-file "$work/ready" 2>"$work/service.log" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
api="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["api"])' "$work/ready")"

# A server on [::1] only, on a port nothing listens on at 127.0.0.1.
port="$(python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1",0)); print(s.getsockname()[1])')"
python3 -m http.server "$port" --bind ::1 --directory "$work" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do curl -s -o /dev/null "http://[::1]:$port/" && break; sleep 0.1; done

first=()
second=()
for i in $(seq 1 "$runs"); do
  : >"$work/out"
  BGT_API_KEY="bgt_bench_0123456789abcdef" "$bin/burrowgate" http "$port" --api "$api" \
    >"$work/out" 2>"$work/err" &
  client=$!
  url=""
  for _ in $(seq 1 100); do
    url="$(grep -o 'http://tn-[^ ]*' "$work/out" || true)"
    [ -n "$url" ] && break
    sleep 0.05
  done
  [ -n "$url" ] || { echo "local_hints.sh: the tunnel did not come up" >&2; cat "$work/err" >&2; exit 1; }
  host="${url#http://}"
  public="${host##*:}"
  t1="$(curl -s -o /dev/null -w '%{time_total}' -H "Host: $host" "http://127.0.0.1:$public/a")"
  t2="$(curl -s -o /dev/null -w '%{time_total}' -H "Host: $host" "http://127.0.0.1:$public/b")"
  first+=("$t1")
  second+=("$t2")
  kill -INT "$client"
  wait "$client" || true
  grep -q "but \[::1\]:$port does" "$work/err" || { echo "run $i: no hint" >&2; cat "$work/err" >&2; }
done

python3 - "${first[*]}" "${second[*]}" <<'PY'
import sys
first = [float(x) * 1000 for x in sys.argv[1].split()]
second = [float(x) * 1000 for x in sys.argv[2].split()]
print(f"runs: {len(first)}")
print(f"first failing request (hint looked for): slowest {max(first):.1f} ms, median {sorted(first)[len(first)//2]:.1f} ms")
print(f"second failing request (no look):       slowest {max(second):.1f} ms, median {sorted(second)[len(second)//2]:.1f} ms")
print(f"added by the hint, slowest of each: {max(first) - max(second):.1f} ms (goal: at most 300 ms)")
PY
