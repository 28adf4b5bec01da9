#!/usr/bin/env bash
# Runs a tunnel end to end on this machine: builds what is missing, starts the
# bundled development tunnel service on loopback, starts a small demo web
# server on the port when nothing listens there yet, and runs
# `burrowgate http <port>` against the service with a development key.
# Open the printed URL with curl or a browser (names under .localhost resolve
# to loopback). Ctrl-C ends all of it and deletes the tunnel.
#
#   scripts/demo.sh [port]        (default 3000)
#
# BGT_DEMO_API_PORT and BGT_DEMO_PUBLIC_PORT choose the service's ports
# (default 8700 and 8701).
set -euo pipefail
cd "$(dirname "$0")/.."

port="${1:-3000}"
case "$port" in
  '' | *[!0-9]*) echo "demo.sh: the port must be a number, not '$port'" >&2; exit 2 ;;
esac
api_port="${BGT_DEMO_API_PORT:-8700}"
public_port="${BGT_DEMO_PUBLIC_PORT:-8701}"
bin=build/release/bin

if [ ! -x "$bin/burrowgate" ] || [ ! -x "$bin/burrowgate-devservice" ]; then
  echo "demo.sh: building burrowgate and the development service (once; takes a few minutes)…" >&2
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
# Ctrl-C reaches every process of the foreground group; the tunnel client
# handles it itself (it deletes the tunnel), the script only waits for it.
trap '' INT

# A key of the development form; the development service accepts any
# well-formed key unless started with --key.
key="bgt_demo_$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"

# The service and the demo server run in sessions of their own, so that the
# terminal's Ctrl-C reaches only the tunnel client, which then still finds the
# service there to delete its tunnel.
setsid "$bin/burrowgate-devservice" --api-listen "127.0.0.1:$api_port" \
  --public-listen "127.0.0.1:$public_port" --ready-file "$work/ready" 2>"$work/service.log" &
pids+=($!)
for _ in $(seq 1 100); do
  [ -s "$work/ready" ] && break
  if ! kill -0 "${pids[0]}" 2>/dev/null; then
    echo "demo.sh: the development service did not start:" >&2
    cat "$work/service.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$work/ready" ]; then
  echo "demo.sh: the development service did not become ready" >&2
  exit 1
fi

# Something listening on the port already? Then that is the server to expose.
if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  mkdir -p "$work/site"
  cat >"$work/site/index.html" <<HTML
<!doctype html>
<html><head><meta charset="utf-8"><title>burrowgate demo</title></head>
<body><h1>Hello from port $port</h1>
<p>This page is served on your machine and reached through a burrowgate tunnel.</p></body></html>
HTML
  setsid python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/site" \
    >"$work/site.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  echo "demo.sh: serving a demo page on port $port" >&2
fi

set +e
(trap - INT; exec env BGT_API_KEY="$key" "$bin/burrowgate" http "$port" \
  --api "http://127.0.0.1:$api_port")
code=$?
set -e
exit "$code"
