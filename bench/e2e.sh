#!/usr/bin/env bash
# End-to-end benchmark of a tunnel on loopback: nginx serves a 1 KiB and a
# 100 MiB file, burrowgate exposes it through the development service, and
# every figure is measured against nginx directly in the same run, in
# alternating rounds (direct, tunnel, direct, tunnel, ...). WebSockets are
# measured the same way against an echo server (bench/ws_load.cpp): a 64-byte
# round trip, and the client's memory for idle visitor WebSockets. Eight
# 100 MiB GETs at once show the total rate, how fairly the downloads share it
# and the latency of a 1 KiB GET beside them. For the
# 1 KiB GETs each process (client, service, nginx) is also charged its CPU
# time and its context switches per request, and the service's thread count
# is read with one and with many idle visitors open, WebSockets and
# keep-alive HTTP connections. The request inspector's cost is measured the
# same way: a second client with --inspect=127.0.0.1:0 has a tunnel of its own
# on the same service to the same nginx, and takes a turn in each round of
# the 100 MiB GET and of the 1 KiB GETs at 64 connections (direct, then the
# two tunnels in an order that swaps every round), reported as the ratio
# tunnel+inspect / tunnel. Prints the
# median of each side, the ratio and the goal. Installs nginx and wrk with apt-get
# when missing (as root or through sudo) and builds the release binaries when
# missing.
#
#   bench/e2e.sh
#
# Environment:
#   BGT_E2E_BIN       folder with burrowgate and burrowgate-devservice
#                     (default build/release/bin)
#   BGT_E2E_ROUNDS    rounds per side and figure (default 5, at least 3)
#   BGT_E2E_SECONDS   length of one wrk run (default 5)
#   BGT_E2E_STARTS    client starts timed to the first proxied 200 (default 5)
#   BGT_E2E_BIG_MAX   seconds one 100 MiB GET may take; a slower one counts
#                     with the bytes that arrived by then (default 30)
#   BGT_E2E_WS_RTTS   64-byte WebSocket round trips per round and side
#                     (default 2000)
#   BGT_E2E_WS_IDLE   idle visitor WebSockets held open at once, and then as
#                     many idle keep-alive HTTP visitors (default 1000)
#   BGT_E2E_PERF      how context switches are counted: 1 with perf stat, 0
#                     from /proc (a lower bound, see below); by default perf
#                     stat when it works on this machine, else /proc
#
# The machine's load is printed with the figures: on a busy machine they are
# noisy, and the table is only as good as the idle time it got. The exit code
# is 0 whether or not the goals are met; a failed set-up or a wrong answer
# through the tunnel exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."

bin="${BGT_E2E_BIN:-build/release/bin}"
rounds="${BGT_E2E_ROUNDS:-5}"
seconds="${BGT_E2E_SECONDS:-5}"
starts="${BGT_E2E_STARTS:-5}"
big_max="${BGT_E2E_BIG_MAX:-30}"
ws_rtts="${BGT_E2E_WS_RTTS:-2000}"
ws_idle="${BGT_E2E_WS_IDLE:-1000}"
use_perf="${BGT_E2E_PERF:-}"
case "$use_perf" in '' | 0 | 1) ;; *) echo "e2e: BGT_E2E_PERF must be 0 or 1, not '$use_perf'" >&2; exit 2 ;; esac
for v in "$rounds" "$seconds" "$starts" "$big_max" "$ws_rtts" "$ws_idle"; do
  case "$v" in '' | *[!0-9]*) echo "e2e: counts must be numbers, not '$v'" >&2; exit 2 ;; esac
done
[ "$rounds" -ge 3 ] || { echo "e2e: BGT_E2E_ROUNDS must be at least 3" >&2; exit 2; }

say() { echo "e2e: $*" >&2; }
die() { say "$*"; exit 1; }

# --- packages and binaries -------------------------------------------------

nginx_bin="$(command -v nginx || true)"
[ -n "$nginx_bin" ] || { [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx; } || true
missing=()
[ -n "$nginx_bin" ] || missing+=(nginx)
command -v wrk >/dev/null || missing+=(wrk)
command -v curl >/dev/null || missing+=(curl)
command -v python3 >/dev/null || missing+=(python3)
command -v openssl >/dev/null || missing+=(openssl)
command -v ssh >/dev/null || missing+=(openssh-client)
[ -x /usr/sbin/sshd ] || missing+=(openssh-server)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "need root or sudo to install: ${missing[*]}"
    sudo="sudo"
  fi
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
fi

if [ ! -x "$bin/burrowgate" ] || [ ! -x "$bin/burrowgate-devservice" ] || [ ! -x "$bin/ws_load" ]; then
  [ -z "${BGT_E2E_BIN:-}" ] || die "no burrowgate, burrowgate-devservice or ws_load in $bin"
  say "building burrowgate, the development service and ws_load in release (once; takes a few minutes)"
  scripts/setup.sh
  BGT_TARGETS="burrowgate burrowgate-devservice ws_load" scripts/build.sh release
fi
client_bin="$(cd "$bin" && pwd)/burrowgate"
service_bin="$(cd "$bin" && pwd)/burrowgate-devservice"
ws_load_bin="$(cd "$bin" && pwd)/ws_load"

# --- processes ---------------------------------------------------------------

tmp="$(mktemp -d)"
pids=()
client_pid=""
cleanup() {
  trap '' INT TERM
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Up to 10 s to end on their own (the client deletes its tunnel), then KILL.
  for _ in $(seq 1 100); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() {  # wait_for <what> <pid> <command...>: polls the command for up to 10 s
  local what="$1" pid="$2"
  shift 2
  for _ in $(seq 1 200); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || die "$what exited while starting"
    sleep 0.05
  done
  die "$what did not start within 10 s"
}
# CPU seconds (user + system, all threads) a process has used, in clock ticks.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
hz="$(getconf CLK_TCK)"
now_ns() { date +%s%N; }

# Context switches (voluntary and nonvoluntary) of a process over one wrk
# run. With perf stat, a software counter is attached to every thread of the
# process for the length of the run; the threads the process starts inherit
# it and add their counts to it when they exit, so a process that gives each
# connection a thread of its own is counted in full. Without perf, the
# counts of every thread in /proc/PID/task are read before and after the
# run; a thread that starts and exits in between takes its count with it,
# so that figure is only a lower bound. (CPU time needs neither: utime and
# stime in /proc/PID/stat include the threads that exited.)
# task_switches <pid>: "<tid> <switches>" for each thread alive now.
task_switches() {
  local f t text
  for f in /proc/"$1"/task/*/status; do
    text="$(cat "$f" 2>/dev/null)" || continue  # the thread has just exited
    t="${f%/status}"
    awk -v t="${t##*/}" '/^(non)?voluntary_ctxt_switches:/ {s += $2} END {print t, s + 0}' \
      <<<"$text"
  done
}
# switches_since <before file> <pid>: the switches since task_switches wrote
# the file, over the threads alive now.
switches_since() {
  task_switches "$2" | awk 'NR == FNR {b[$1] = $2; next} {d += $2 - (($1 in b) ? b[$1] : 0)}
    END {print d + 0}' "$1" -
}
# The count in a file written by perf stat -x, ("<not counted>" when the
# process never ran during the run).
perf_switches() {
  awk -F, '$3 == "context-switches" {n = ($1 ~ /^[0-9]+$/) ? $1 : 0} END {print n + 0}' "$1"
}

# The files, made at start. The big one is random so that nothing on the path
# can compress it away.
mkdir -p "$tmp/www" "$tmp/nginx"
head -c 1024 /dev/urandom >"$tmp/www/small.bin"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$tmp/www/big.bin"
big_bytes=$((100 * 1024 * 1024))

# nginx in the foreground as one process (so its CPU time is one /proc entry),
# everything it writes kept in the temporary folder.
nginx_port="$(free_port)"
cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 10000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
CONF
setsid "$nginx_bin" -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" \
  </dev/null >"$tmp/nginx/stdout.log" 2>&1 &
nginx_pid=$!
pids+=("$nginx_pid")
wait_for nginx "$nginx_pid" curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/small.bin"

setsid "$service_bin" --api-listen 127.0.0.1:0 --public-listen 127.0.0.1:0 \
  --max-connections 4096 --ready-file "$tmp/ready" </dev/null 2>"$tmp/service.log" &
service_pid=$!
pids+=("$service_pid")
wait_for "burrowgate-devservice" "$service_pid" test -s "$tmp/ready"
json_port() { sed -n "s/.*\"$1\": *\([0-9]*\).*/\1/p" "$tmp/ready"; }
api_port="$(json_port apiPort)"
public_port="$(json_port publicPort)"
[ -n "$api_port" ] && [ -n "$public_port" ] || die "cannot read the ports from $(cat "$tmp/ready")"
api="http://127.0.0.1:$api_port"

new_key() { echo "bgt_e2e_$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"; }
BGT_API_KEY="$(new_key)" setsid "$client_bin" http "$nginx_port" --api "$api" --quiet \
  </dev/null >"$tmp/client.out" 2>"$tmp/client.err" &
client_pid=$!
pids+=("$client_pid")
wait_for burrowgate "$client_pid" grep -qs "Tunnel online:" "$tmp/client.out"
tunnel_host="$(sed -n 's|.*Tunnel online: http://\([^/ ]*\).*|\1|p' "$tmp/client.out" | head -n1)"
[ -n "$tunnel_host" ] || die "no tunnel URL in: $(cat "$tmp/client.out")"

# The same client with the request inspector on (a free loopback port, the
# default 64 KiB of each body kept), on a tunnel of its own.
BGT_API_KEY="$(new_key)" setsid "$client_bin" http "$nginx_port" --api "$api" --quiet \
  --inspect=127.0.0.1:0 </dev/null >"$tmp/inspect.out" 2>"$tmp/inspect.err" &
inspect_pid=$!
pids+=("$inspect_pid")
wait_for "burrowgate --inspect" "$inspect_pid" grep -qs "Inspect: http://" "$tmp/inspect.out"
inspect_host="$(sed -n 's|.*Tunnel online: http://\([^/ ]*\).*|\1|p' "$tmp/inspect.out" | head -n1)"
inspect_url="$(sed -n 's|.*Inspect: \(http://[^ ]*\).*|\1|p' "$tmp/inspect.out" | head -n1)"
[ -n "$inspect_host" ] && [ -n "$inspect_url" ] ||
  die "no tunnel or inspector URL in: $(cat "$tmp/inspect.out")"

direct_url="http://127.0.0.1:$nginx_port"
tunnel_url="http://127.0.0.1:$public_port"
# Arguments that make curl or wrk reach one side: the tunnel through the
# service's public listener with the tunnel's Host header, since names under
# .localhost need not resolve for every tool.
side_base() { if [ "$1" = direct ]; then echo "$direct_url"; else echo "$tunnel_url"; fi; }
side_host() {
  case "$1" in
    direct) echo "127.0.0.1:$nginx_port" ;;
    inspect) echo "$inspect_host" ;;
    *) echo "$tunnel_host" ;;
  esac
}
# The client whose CPU time and context switches a side is charged: the
# inspecting one for its own side, the plain one for the others.
side_client() { if [ "$1" = inspect ]; then echo "$inspect_pid"; else echo "$client_pid"; fi; }
# The order of the two tunnels in round <n>: they swap every round, so that
# neither always runs right after the same side.
tunnel_sides() { if [ $(($1 % 2)) = 1 ]; then echo "tunnel inspect"; else echo "inspect tunnel"; fi; }

# Check every side answers the same bytes before timing anything.
for side in direct tunnel inspect; do
  curl -sSf -H "Host: $(side_host $side)" -o "$tmp/check.bin" "$(side_base $side)/small.bin" ||
    die "GET /small.bin failed on the $side side"
  cmp -s "$tmp/check.bin" "$tmp/www/small.bin" || die "/small.bin differs on the $side side"
done
rm -f "$tmp/check.bin"

# perf stat needs the kernel's perf events, which a container or
# kernel.perf_event_paranoid may deny.
perf_works() {
  command -v perf >/dev/null &&
    perf stat -x, -e context-switches -p "$nginx_pid" -o /dev/null -- true >/dev/null 2>&1
}
if [ -z "$use_perf" ]; then
  if perf_works; then use_perf=1; else use_perf=0; fi
elif [ "$use_perf" = 1 ]; then
  perf_works || die "BGT_E2E_PERF=1, but perf stat cannot count the processes here"
fi
if [ "$use_perf" = 1 ]; then
  switch_method="perf stat (threads that exit during a run included)"
else
  switch_method="/proc/PID/task/*/status (a lower bound: threads that exit during a run are lost)"
fi
say "context switches counted with $switch_method"

load_before="$(uptime)"
say "load before the run: $load_before"
say "nginx 127.0.0.1:$nginx_port, service api $api_port public $public_port, tunnel $tunnel_host"
say "tunnel with the inspector $inspect_host, inspector $inspect_url"

# --- measurements -------------------------------------------------------------

# CPU seconds per process over one measurement, kept per figure and side:
# cpu_begin <side> before, cpu_end <figure> <side> after. The client is the
# side's (side_client).
# The machine's idle and total ticks over all cores, from /proc/stat.
# (The guest fields, 10 and on, are counted in user time already.)
machine_ticks() { awk '$1 == "cpu" {print $5 + $6, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}' /proc/stat; }
cpu_begin() {
  cpu_client="$(side_client "$1")"
  c0="$(cpu_ticks "$cpu_client")" s0="$(cpu_ticks "$service_pid")" n0="$(cpu_ticks "$nginx_pid")"
  read -r i0 t0 <<<"$(machine_ticks)"
  w0="$(now_ns)"
}
cpu_end() {
  local c1 s1 n1 w1 i1 t1
  c1="$(cpu_ticks "$cpu_client")" s1="$(cpu_ticks "$service_pid")" n1="$(cpu_ticks "$nginx_pid")"
  read -r i1 t1 <<<"$(machine_ticks)"
  w1="$(now_ns)"
  echo "$((c1 - c0)) $((s1 - s0)) $((n1 - n0)) $((w1 - w0)) $((i1 - i0)) $((t1 - t0))" \
    >>"$tmp/cpu.$1.$2"
}

median() { sort -g | awk '{v[NR] = $1} END {
  if (NR == 0) { print "nan"; exit }
  if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One 100 MiB GET: appends MiB/s to tput.<side> and, for a tunnel, the
# client's CPU seconds per GiB to cpugib.<side>.
run_big() {
  local side="$1" out rc=0 code size secs c_before c_after
  c_before="$(cpu_ticks "$(side_client "$side")")"
  cpu_begin "$side"
  out="$(curl -s -o /dev/null -H "Host: $(side_host "$side")" --max-time "$big_max" \
    -w '%{http_code} %{size_download} %{time_total}' "$(side_base "$side")/big.bin")" || rc=$?
  cpu_end big "$side"
  c_after="$(cpu_ticks "$(side_client "$side")")"
  read -r code size secs <<<"$out"
  # A transfer cut short by --max-time still gives a rate over what arrived.
  if [ "$rc" = 28 ] && [ "$code" = 200 ] && [ "${size:-0}" -gt 0 ]; then
    echo "$side $size" >>"$tmp/big.cut"
  elif [ "$rc" != 0 ] || [ "$code" != 200 ] || [ "$size" != "$big_bytes" ]; then
    die "GET /big.bin on the $side side: curl exit $rc, status $code, $size bytes"
  fi
  awk -v s="$size" -v t="$secs" 'BEGIN {printf "%.3f\n", s / t / 1048576}' >>"$tmp/tput.$side"
  if [ "$side" != direct ]; then
    awk -v d="$((c_after - c_before))" -v hz="$hz" -v s="$size" \
      'BEGIN {printf "%.4f\n", d / hz / (s / 1073741824)}' >>"$tmp/cpugib.$side"
  fi
}

# A wrk latency value (e.g. 812.00us, 1.20ms, 2.00s) in microseconds.
to_us() { awk -v v="$1" 'BEGIN { n = v + 0
  if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000
  else if (v ~ /m$/) print n * 60e6; else if (v ~ /s$/) print n * 1e6; else print "nan" }'; }

# One wrk run of 1 KiB GETs: appends req/s, p50 and p99 (µs) to
# <fig>.rps.<side>, <fig>.p50.<side> and <fig>.p99.<side>, the context
# switches of client, service and nginx to <fig>.cs.<side>, and their CPU µs
# and context switches per request to <fig>.cpureq.<side> and <fig>.csreq.<side>.
run_wrk() {
  local fig="$1" side="$2" threads="$3" conns="$4" out="$tmp/wrk.out" p reqs
  local load=(wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency
              -H "Host: $(side_host "$side")" "$(side_base "$side")/small.bin")
  local procs=(client "$(side_client "$side")" service "$service_pid" nginx "$nginx_pid")
  cpu_begin "$side"
  if [ "$use_perf" = 1 ]; then
    # One perf stat per process, nested: each starts the next only once its
    # counter is on, so all three count from before wrk starts to after it ends.
    local counted=()
    for ((p = 0; p < ${#procs[@]}; p += 2)); do
      counted+=(perf stat -x, -e context-switches -p "${procs[p + 1]}" -o "$tmp/cs.${procs[p]}" --)
    done
    "${counted[@]}" "${load[@]}" >"$out" 2>&1 || { cat "$out" >&2; die "wrk failed"; }
  else
    for ((p = 0; p < ${#procs[@]}; p += 2)); do
      task_switches "${procs[p + 1]}" >"$tmp/cs.${procs[p]}"
    done
    "${load[@]}" >"$out" 2>&1 || { cat "$out" >&2; die "wrk failed"; }
  fi
  cpu_end "$fig" "$side"
  local switches=()
  for ((p = 0; p < ${#procs[@]}; p += 2)); do
    if [ "$use_perf" = 1 ]; then switches+=("$(perf_switches "$tmp/cs.${procs[p]}")")
    else switches+=("$(switches_since "$tmp/cs.${procs[p]}" "${procs[p + 1]}")"); fi
  done
  if grep -qE "Non-2xx|Socket errors" "$out"; then
    say "wrk on the $side side ($fig) reported: $(grep -E "Non-2xx|Socket errors" "$out" | tr -s ' ')"
    grep -q "Non-2xx" "$out" && die "the $side side answered errors; the figures would be wrong"
  fi
  awk '$1 == "Requests/sec:" {print $2}' "$out" >>"$tmp/$fig.rps.$side"
  reqs="$(awk '$2 == "requests" && $3 == "in" {print $1}' "$out")"
  [ -n "$reqs" ] && [ "$reqs" -gt 0 ] || die "no requests counted by wrk on the $side side ($fig)"
  echo "$reqs" >>"$tmp/$fig.reqs.$side"
  tail -n 1 "$tmp/cpu.$fig.$side" | awk -v r="$reqs" -v hz="$hz" \
    '{printf "%.3f %.3f %.3f\n", $1 * 1e6 / hz / r, $2 * 1e6 / hz / r, $3 * 1e6 / hz / r}' \
    >>"$tmp/$fig.cpureq.$side"
  echo "${switches[*]}" >>"$tmp/$fig.cs.$side"
  awk -v r="$reqs" -v c="${switches[0]}" -v s="${switches[1]}" -v n="${switches[2]}" \
    'BEGIN {printf "%.4f %.4f %.4f\n", c / r, s / r, n / r}' >>"$tmp/$fig.csreq.$side"
  to_us "$(awk '$1 == "50%" {print $2}' "$out")" >>"$tmp/$fig.p50.$side"
  to_us "$(awk '$1 == "99%" {print $2}' "$out")" >>"$tmp/$fig.p99.$side"
}

# Warm every side once (page cache, the clients' local connections).
curl -sS -o /dev/null "$direct_url/big.bin"
curl -sS -o /dev/null -H "Host: $tunnel_host" "$tunnel_url/big.bin"
curl -sS -o /dev/null -H "Host: $inspect_host" "$tunnel_url/big.bin"

say "100 MiB GET, $rounds rounds per side (direct, tunnel, tunnel+inspect)"
for r in $(seq 1 "$rounds"); do
  run_big direct
  for side in $(tunnel_sides "$r"); do run_big "$side"; done
done

# Eight 100 MiB GETs at once, each on a connection of its own, while a 1 KiB
# GET on a kept-alive connection of its own probes every 10 ms: the total
# rate, how evenly the eight share it (Jain's index: 1 when equal, 1/8 when
# one takes all) and the probe's latency. One line per round: total MiB/s,
# Jain's index, probe p99 in microseconds.
cat >"$tmp/parallel.py" <<'PY'
import http.client, sys, threading, time

port, host, streams = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
rates, probes, done = [None] * streams, [], threading.Event()

def download(i):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    t0 = time.monotonic()
    c.request("GET", "/big.bin", headers={"Host": host})
    r = c.getresponse()
    size = 0
    while True:
        b = r.read(1 << 20)
        if not b:
            break
        size += len(b)
    rates[i] = (size, t0, time.monotonic())
    c.close()

def probe():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    while not done.is_set():
        t0 = time.monotonic()
        c.request("GET", "/small.bin", headers={"Host": host})
        r = c.getresponse()
        r.read()
        if r.status != 200:
            sys.exit("probe status %d" % r.status)
        probes.append(time.monotonic() - t0)
        time.sleep(max(0.0, 0.010 - (time.monotonic() - t0)))
    c.close()

p = threading.Thread(target=probe)
p.start()
ts = [threading.Thread(target=download, args=(i,)) for i in range(streams)]
start = time.monotonic()
for t in ts:
    t.start()
for t in ts:
    t.join()
end = time.monotonic()
done.set()
p.join()
if any(r is None or r[0] != 100 * 1024 * 1024 for r in rates):
    sys.exit("a parallel GET came short")
each = [r[0] / (r[2] - r[1]) / 1048576 for r in rates]
total = sum(r[0] for r in rates) / (end - start) / 1048576
jain = sum(each) ** 2 / (len(each) * sum(x * x for x in each))
probes.sort()
p99 = probes[min(len(probes) - 1, int(len(probes) * 0.99))] * 1e6 if probes else float("nan")
print("%.3f %.4f %.0f" % (total, jain, p99))
PY
run_parallel() {
  local side="$1" port host
  if [ "$side" = direct ]; then port="$nginx_port"; else port="$public_port"; fi
  host="$(side_host "$side")"
  python3 "$tmp/parallel.py" "$port" "$host" 8 >>"$tmp/parallel.$side" ||
    die "the parallel GETs failed on the $side side"
}
say "8 parallel 100 MiB GETs with a 1 KiB probe every 10 ms, 3 rounds per side"
for _ in 1 2 3; do run_parallel direct; run_parallel tunnel; done
say "1 KiB GETs on 64 connections, $rounds x ${seconds}s per side (direct, tunnel, tunnel+inspect)"
for r in $(seq 1 "$rounds"); do
  run_wrk c64 direct 2 64
  for side in $(tunnel_sides "$r"); do run_wrk c64 "$side" 2 64; done
done
# The inspector must have seen those requests, or its side measured a plain
# tunnel.
inspected="$(curl -sSf "$inspect_url/api/requests?limit=1" |
  sed -n 's/.*"total": *\([0-9]*\).*/\1/p')" || die "the inspector at $inspect_url did not answer"
[ "${inspected:-0}" -gt 0 ] || die "the inspector at $inspect_url recorded no request"
say "1 KiB GETs on one connection, $rounds x ${seconds}s per side"
for _ in $(seq 1 "$rounds"); do run_wrk c1 direct 1 1; run_wrk c1 tunnel 1 1; done

# Start to first 200: a fresh client (with a fresh key, so the service's
# tunnel limit never interferes) per start; the poller reads the URL from the
# client's stdout and then asks for /small.bin in a tight loop until a 200.
say "start of burrowgate to the first proxied 200, $starts starts"
cat >"$tmp/startup.py" <<'PY'
import os, signal, socket, subprocess, sys, time

client, port, api, public_port, starts = sys.argv[1:6]
public_port, starts = int(public_port), int(starts)

def status(host):
    s = socket.create_connection(("127.0.0.1", public_port))
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"GET /small.bin HTTP/1.1\r\nHost: " + host +
                  b"\r\nConnection: close\r\n\r\n")
        head = b""
        while b"\r\n" not in head:
            chunk = s.recv(256)
            if not chunk:
                return 0
            head += chunk
        return int(head.split(b" ", 2)[1])
    finally:
        s.close()

for _ in range(starts):
    env = dict(os.environ, BGT_API_KEY="bgt_e2e_start_" + os.urandom(8).hex())
    t0 = time.monotonic()
    p = subprocess.Popen([client, "http", port, "--api", api, "--quiet"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env, start_new_session=True)
    try:
        host = None
        for line in p.stdout:
            if b"Tunnel online: http://" in line:
                host = line.split(b"http://", 1)[1].split(b" ", 1)[0].rstrip(b"/")
                break
        if host is None:
            sys.exit("burrowgate exited without a tunnel URL")
        t_url = time.monotonic()
        polls = 0
        while True:
            polls += 1
            if status(host) == 200:
                break
            if time.monotonic() - t0 > 10:
                sys.exit("no 200 through a new tunnel within 10 s")
        t1 = time.monotonic()
        print("%.3f %.3f %d" % ((t1 - t0) * 1e3, (t_url - t0) * 1e3, polls), flush=True)
    finally:
        p.send_signal(signal.SIGINT)  # the client deletes its tunnel on Ctrl-C
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
PY
python3 "$tmp/startup.py" "$client_bin" "$nginx_port" "$api" "$public_port" "$starts" \
  >"$tmp/startup.out" || die "timing the start failed"

# Over TLS: a second service speaking https and wss, a second client on it,
# and beside them `ssh -R` (aes128-gcm) forwarding a port of a local sshd to
# nginx, as the baseline a user would reach for. One 100 MiB GET through
# each, alternating; the tunnel's visitor side is https as well.
tls="$tmp/tls"
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=bench-ca -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null ||
  die "cannot make a test CA"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
  -keyout "$tls/key.pem" -out "$tls/req.pem" 2>/dev/null || die "cannot make a key"
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:*.tunnels.localhost\n' >"$tls/ext"
openssl x509 -req -in "$tls/req.pem" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 1 -extfile "$tls/ext" -out "$tls/cert.pem" 2>/dev/null || die "cannot sign the certificate"
setsid "$service_bin" --api-listen 127.0.0.1:0 --public-listen 127.0.0.1:0 \
  --tls-cert "$tls/cert.pem" --tls-key "$tls/key.pem" --max-connections 4096 \
  --ready-file "$tls/ready" </dev/null 2>"$tls/service.log" &
pids+=("$!")
wait_for "burrowgate-devservice (TLS)" "$!" test -s "$tls/ready"
tls_api_port="$(sed -n 's/.*"apiPort": *\([0-9]*\).*/\1/p' "$tls/ready")"
tls_public_port="$(sed -n 's/.*"publicPort": *\([0-9]*\).*/\1/p' "$tls/ready")"
SSL_CERT_FILE="$tls/ca.pem" BGT_API_KEY="$(new_key)" setsid "$client_bin" http "$nginx_port" \
  --api "https://127.0.0.1:$tls_api_port" --quiet </dev/null >"$tls/client.out" 2>"$tls/client.err" &
pids+=("$!")
wait_for "burrowgate over wss" "$!" grep -qs "Tunnel online:" "$tls/client.out"
tls_host="$(sed -n 's|.*Tunnel online: https://\([^/:]*\).*|\1|p' "$tls/client.out" | head -n1)"
[ -n "$tls_host" ] || die "no tunnel URL in: $(cat "$tls/client.out")"

ssh_dir="$tmp/ssh"
mkdir -p "$ssh_dir"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ssh_port="$(free_port)"
fwd_port="$(free_port)"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key" || die "cannot make an ssh host key"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/user_key" || die "cannot make an ssh user key"
cp "$ssh_dir/user_key.pub" "$ssh_dir/authorized_keys"
cat >"$ssh_dir/sshd_config" <<CONF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $ssh_dir/host_key
AuthorizedKeysFile $ssh_dir/authorized_keys
PidFile $ssh_dir/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowTcpForwarding yes
Ciphers aes128-gcm@openssh.com
CONF
mkdir -p /run/sshd 2>/dev/null || true
setsid /usr/sbin/sshd -D -e -f "$ssh_dir/sshd_config" </dev/null 2>"$ssh_dir/sshd.log" &
pids+=("$!")
wait_for sshd "$!" python3 -c "import socket; socket.create_connection(('127.0.0.1', $ssh_port))"
setsid ssh -N -p "$ssh_port" -i "$ssh_dir/user_key" -c aes128-gcm@openssh.com \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
  -o ExitOnForwardFailure=yes -R "127.0.0.1:$fwd_port:127.0.0.1:$nginx_port" \
  "$(id -un)@127.0.0.1" </dev/null 2>"$ssh_dir/ssh.log" &
pids+=("$!")
wait_for "ssh -R" "$!" curl -sf -o /dev/null "http://127.0.0.1:$fwd_port/small.bin"

# One 100 MiB GET over TLS: appends MiB/s to tls.<side> (ssh or wss).
run_tls_big() {
  local side="$1" out rc=0 code size secs
  if [ "$side" = ssh ]; then
    out="$(curl -s -o /dev/null --max-time "$big_max" -w '%{http_code} %{size_download} %{time_total}' \
      "http://127.0.0.1:$fwd_port/big.bin")" || rc=$?
  else
    out="$(curl -s -o /dev/null --max-time "$big_max" --cacert "$tls/ca.pem" \
      --resolve "$tls_host:$tls_public_port:127.0.0.1" \
      -w '%{http_code} %{size_download} %{time_total}' \
      "https://$tls_host:$tls_public_port/big.bin")" || rc=$?
  fi
  read -r code size secs <<<"$out"
  if [ "$rc" != 0 ] && [ "$rc" != 28 ] || [ "$code" != 200 ] || [ "${size:-0}" -eq 0 ]; then
    die "GET /big.bin over $side: curl exit $rc, status $code, $size bytes"
  fi
  awk -v s="$size" -v t="$secs" 'BEGIN {printf "%.3f\n", s / t / 1048576}' >>"$tmp/tls.$side"
}
say "100 MiB GET over TLS: ssh -R beside the tunnel over wss, $rounds rounds each"
for _ in $(seq 1 "$rounds"); do run_tls_big ssh; run_tls_big wss; done

# WebSockets: an echo server of its own and a second client that exposes it
# (with a fresh key, like the starts above), so that the client measured
# holds nothing but WebSockets.
setsid "$ws_load_bin" echo "$tmp/ws.port" </dev/null >"$tmp/ws_echo.log" 2>&1 &
ws_echo_pid=$!
pids+=("$ws_echo_pid")
wait_for "the WebSocket echo server" "$ws_echo_pid" test -s "$tmp/ws.port"
ws_port="$(cat "$tmp/ws.port")"
BGT_API_KEY="$(new_key)" setsid "$client_bin" http "$ws_port" --api "$api" --quiet \
  </dev/null >"$tmp/wsclient.out" 2>"$tmp/wsclient.err" &
ws_client_pid=$!
pids+=("$ws_client_pid")
wait_for "burrowgate (WebSockets)" "$ws_client_pid" grep -qs "Tunnel online:" "$tmp/wsclient.out"
ws_host="$(sed -n 's|.*Tunnel online: http://\([^/ ]*\).*|\1|p' "$tmp/wsclient.out" | head -n1)"
[ -n "$ws_host" ] || die "no tunnel URL in: $(cat "$tmp/wsclient.out")"

# One round: the median and 99th percentile (µs) of $ws_rtts round trips on
# one WebSocket, appended to wsrtt.<side>.
run_wsrtt() {
  local side="$1" port host
  if [ "$side" = direct ]; then port="$ws_port" host="127.0.0.1:$ws_port"
  else port="$public_port" host="$ws_host"; fi
  "$ws_load_bin" rtt "$port" "$host" "$ws_rtts" >>"$tmp/wsrtt.$side" ||
    die "the WebSocket echo failed on the $side side"
}
say "64-byte WebSocket echo, $rounds x $ws_rtts round trips per side"
for _ in $(seq 1 "$rounds"); do run_wsrtt direct; run_wsrtt tunnel; done
say "$ws_idle idle WebSockets through the tunnel"
"$ws_load_bin" idle "$public_port" "$ws_host" "$ws_idle" "$ws_client_pid" "$ws_port" \
  "$service_pid" >"$tmp/wsidle.out" || die "the idle WebSockets failed"

# The service's threads with one and with $ws_idle keep-alive HTTP visitors,
# each of which has had its answer to one GET and then stays idle: a
# WebSocket is only one kind of visitor, and a service may hold the two
# kinds differently.
say "$ws_idle idle keep-alive HTTP visitors through the tunnel"
cat >"$tmp/httpidle.py" <<'PY'
import socket, sys

port, host, pid, count = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3], int(sys.argv[4])

def threads():
    with open("/proc/%s/status" % pid) as f:
        return int(next(l for l in f if l.startswith("Threads:")).split()[1])

def visit():
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    s.sendall(b"GET /small.bin HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("a visitor's connection closed before the answer")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    if b" 200 " not in head.split(b"\r\n", 1)[0] + b" ":
        sys.exit("a visitor got: " + head.split(b"\r\n", 1)[0].decode(errors="replace"))
    length = next(int(l.split(b":", 1)[1]) for l in head.split(b"\r\n")
                  if l.lower().startswith(b"content-length:"))
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("a visitor's connection closed in the body")
        body += chunk
    return s

held = [visit()]
one = threads()
held += [visit() for _ in range(count - 1)]
print(one, threads())
for s in held:
    s.close()
PY
python3 "$tmp/httpidle.py" "$public_port" "$tunnel_host" "$service_pid" "$ws_idle" \
  >"$tmp/httpidle.out" || die "the idle HTTP visitors failed"

load_after="$(uptime)"

# --- report -------------------------------------------------------------------

med() { median <"$tmp/$1"; }
tput_d="$(med tput.direct)"
tput_t="$(med tput.tunnel)"
cpugib="$(med cpugib.tunnel)"
tput_i="$(med tput.inspect)"
cpugib_i="$(med cpugib.inspect)"
c64_i="$(med c64.rps.inspect)"
p99_i="$(med c64.p99.inspect)"
c64_d="$(med c64.rps.direct)"
c64_t="$(med c64.rps.tunnel)"
p99_d="$(med c64.p99.direct)"
p99_t="$(med c64.p99.tunnel)"
p50_d="$(med c1.p50.direct)"
p50_t="$(med c1.p50.tunnel)"
start_ms="$(awk '{print $1}' "$tmp/startup.out" | median)"
tls_ssh="$(med tls.ssh)"
tls_wss="$(med tls.wss)"
par_d="$(awk '{print $1}' "$tmp/parallel.direct" | median)"
par_t="$(awk '{print $1}' "$tmp/parallel.tunnel" | median)"
par_jain="$(awk '{print $2}' "$tmp/parallel.tunnel" | median)"
par_p99_d="$(awk '{print $3}' "$tmp/parallel.direct" | median)"
par_p99_t="$(awk '{print $3}' "$tmp/parallel.tunnel" | median)"
ws_d="$(awk '{print $1}' "$tmp/wsrtt.direct" | median)"
ws_t="$(awk '{print $1}' "$tmp/wsrtt.tunnel" | median)"
ws_added="$(awk -v t="$ws_t" -v d="$ws_d" 'BEGIN {printf "%.0f", t - d}')"
read -r ws_rss0 ws_rss1 ws_rss2 svc_threads1 svc_threads_n <"$tmp/wsidle.out"
[ -n "${svc_threads_n:-}" ] || die "no thread counts of the service from ws_load: $(cat "$tmp/wsidle.out")"
read -r svc_http_threads1 svc_http_threads_n <"$tmp/httpidle.out"
ws_per_kib="$(awk -v a="$ws_rss0" -v b="$ws_rss1" -v n="$ws_idle" \
  'BEGIN {printf "%.1f", (b - a) / n / 1024}')"
ws_back_pct="$(awk -v a="$ws_rss0" -v c="$ws_rss2" 'BEGIN {printf "%.1f", 100 * (c - a) / a}')"
url_ms="$(awk '{print $2}' "$tmp/startup.out" | median)"

row() { printf '%-34s %12s %12s %14s %10s  %s\n' "$@"; }
verdict() { awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN {
  ok = (op == ">=") ? (v >= g) : (op == "==") ? (v == g) : (v <= g); print ok ? "pass" : "FAIL" }'; }
# The median over the rounds of one column (1 client, 2 service, 3 nginx) of
# a per-request file.
colmed() { awk -v c="$2" '{print $c}' "$tmp/$1" | median; }
# Rows of CPU µs and context switches per request for a wrk figure; the goals
# are the service's.
per_request_rows() {  # <fig> <label> <service CPU goal in µs or "">
  local fig="$1" label="$2" cpu_goal="$3" v d goal result i=0 proc
  for proc in client service nginx; do
    i=$((i + 1))
    v="$(colmed "$fig.cpureq.tunnel" "$i")"
    d="-" goal="-" result="-"
    [ "$proc" = nginx ] && d="$(f "$(colmed "$fig.cpureq.direct" "$i")" %.1f)"
    if [ "$proc" = service ] && [ -n "$cpu_goal" ]; then
      goal="<= $cpu_goal us" result="$(verdict "$v" '<=' "$cpu_goal")"
    fi
    row "$label: $proc CPU us/req" "$d" "$(f "$v" %.1f)" "$(f "$v" %.1f) us" "$goal" "$result"
  done
  i=0
  for proc in client service nginx; do
    i=$((i + 1))
    v="$(colmed "$fig.csreq.tunnel" "$i")"
    d="-" goal="-" result="-"
    [ "$proc" = nginx ] && d="$(f "$(colmed "$fig.csreq.direct" "$i")" %.2f)"
    [ "$proc" = service ] && goal="<= 2" result="$(verdict "$v" '<=' 2)"
    row "$label: $proc ctx sw/req" "$d" "$(f "$v" %.2f)" "$(f "$v" %.2f)" "$goal" "$result"
  done
}
f() { awk -v v="$1" -v fmt="$2" -v div="${3:-1}" 'BEGIN {printf fmt, v / div}'; }

share_tput="$(awk -v t="$tput_t" -v d="$tput_d" 'BEGIN {printf "%.1f", 100 * t / d}')"
share_c64="$(awk -v t="$c64_t" -v d="$c64_d" 'BEGIN {printf "%.1f", 100 * t / d}')"
p99_t_ms="$(awk -v v="$p99_t" 'BEGIN {printf "%.2f", v / 1000}')"
added_us="$(awk -v t="$p50_t" -v d="$p50_d" 'BEGIN {printf "%.0f", t - d}')"

echo
echo "burrowgate end to end on loopback: medians of $rounds alternating rounds per side"
echo "load before: ${load_before/*load average/load average}"
echo "load after:  ${load_after/*load average/load average}"
echo
row "figure" "direct" "tunnel" "ratio/value" "goal" "result"
row "100 MiB GET, MiB/s" "$(f "$tput_d" %.0f)" "$(f "$tput_t" %.0f)" "$share_tput %" \
  ">= 60 %" "$(verdict "$share_tput" '>=' 60)"
row "client CPU s per GiB (100 MiB GET)" "-" "$(f "$cpugib" %.3f)" "$(f "$cpugib" %.3f) s" \
  "<= 0.5 s" "$(verdict "$cpugib" '<=' 0.5)"
row "1 KiB GETs, 64 conns, req/s" "$(f "$c64_d" %.0f)" "$(f "$c64_t" %.0f)" "$share_c64 %" \
  ">= 55 %" "$(verdict "$share_c64" '>=' 55)"
row "1 KiB GETs, 64 conns, p99 ms" "$(f "$p99_d" '%.2f' 1000)" "$p99_t_ms" "$p99_t_ms ms" \
  "<= 5 ms" "$(verdict "$p99_t_ms" '<=' 5)"
per_request_rows c64 "1 KiB 64 conns" ""
row "1 KiB GETs, 1 conn, p50 us" "$(f "$p50_d" %.0f)" "$(f "$p50_t" %.0f)" "+$added_us us" \
  "<= 100 us" "$(verdict "$added_us" '<=' 100)"
per_request_rows c1 "1 KiB 1 conn" 60
tls_times="$(awk -v w="$tls_wss" -v s="$tls_ssh" 'BEGIN {printf "%.2f", w / s}')"
row "100 MiB GET over wss, MiB/s (ssh -R)" "$(f "$tls_ssh" %.0f)" "$(f "$tls_wss" %.0f)" \
  "$tls_times x" ">= 2 x" "$(verdict "$tls_times" '>=' 2)"
par_share="$(awk -v t="$par_t" -v s="$tput_t" 'BEGIN {printf "%.1f", 100 * t / s}')"
par_p99_ms="$(awk -v v="$par_p99_t" 'BEGIN {printf "%.2f", v / 1000}')"
row "8 parallel GETs, MiB/s in all" "$(f "$par_d" %.0f)" "$(f "$par_t" %.0f)" \
  "$par_share % of one" ">= 90 %" "$(verdict "$par_share" '>=' 90)"
row "8 parallel GETs, Jain's index" "-" "$(f "$par_jain" %.3f)" "$(f "$par_jain" %.3f)" \
  ">= 0.95" "$(verdict "$par_jain" '>=' 0.95)"
row "8 parallel GETs, 1 KiB probe p99 ms" "$(f "$par_p99_d" '%.2f' 1000)" "$par_p99_ms" \
  "$par_p99_ms ms" "<= 5 ms" "$(verdict "$par_p99_ms" '<=' 5)"
row "start to first proxied 200, ms" "-" "$(f "$start_ms" %.1f)" "$(f "$start_ms" %.1f) ms" \
  "<= 100 ms" "$(verdict "$start_ms" '<=' 100)"
row "64 B WebSocket echo, p50 us" "$(f "$ws_d" %.0f)" "$(f "$ws_t" %.0f)" "+$ws_added us" \
  "<= 100 us" "$(verdict "$ws_added" '<=' 100)"
row "client RSS per idle WebSocket, KiB" "-" "$ws_per_kib" "$ws_per_kib KiB" \
  "<= 8 KiB" "$(verdict "$ws_per_kib" '<=' 8)"
row "client RSS after they closed" "-" "$(f "$ws_rss2" %.1f 1048576) MiB" "$ws_back_pct %" \
  "<= 10 %" "$(verdict "$ws_back_pct" '<=' 10)"
row "service threads, 1 visitor WS" "-" "$svc_threads1" "$svc_threads1" "-" "-"
row "service threads, $ws_idle visitor WS" "-" "$svc_threads_n" \
  "+$((svc_threads_n - svc_threads1))" "= with 1" "$(verdict "$svc_threads_n" '==' "$svc_threads1")"
row "service threads, 1 visitor HTTP" "-" "$svc_http_threads1" "$svc_http_threads1" "-" "-"
row "service threads, $ws_idle visitor HTTP" "-" "$svc_http_threads_n" \
  "+$((svc_http_threads_n - svc_http_threads1))" "= with 1" \
  "$(verdict "$svc_http_threads_n" '==' "$svc_http_threads1")"
# The inspector's cost: its tunnel against the plain one, same service,
# same nginx, same rounds.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
tput_ratio="$(ratio "$tput_i" "$tput_t")"
c64_ratio="$(ratio "$c64_i" "$c64_t")"
row "tunnel+inspect vs tunnel:" "tunnel" "+inspect" "ratio" "goal" "result"
row "100 MiB GET, MiB/s" "$(f "$tput_t" %.0f)" "$(f "$tput_i" %.0f)" "$tput_ratio" ">= 0.95" \
  "$(verdict "$tput_ratio" '>=' 0.95)"
row "client CPU s per GiB (100 MiB GET)" "$(f "$cpugib" %.3f)" "$(f "$cpugib_i" %.3f)" \
  "$(ratio "$cpugib_i" "$cpugib")" "-" "-"
row "1 KiB GETs, 64 conns, req/s" "$(f "$c64_t" %.0f)" "$(f "$c64_i" %.0f)" "$c64_ratio" \
  ">= 0.95" "$(verdict "$c64_ratio" '>=' 0.95)"
row "1 KiB GETs, 64 conns, p99 ms" "$p99_t_ms" "$(f "$p99_i" '%.2f' 1000)" \
  "$(ratio "$p99_i" "$p99_t")" "-" "-"
row "1 KiB 64 conns: client CPU us/req" "$(f "$(colmed c64.cpureq.tunnel 1)" %.1f)" \
  "$(f "$(colmed c64.cpureq.inspect 1)" %.1f)" \
  "$(ratio "$(colmed c64.cpureq.inspect 1)" "$(colmed c64.cpureq.tunnel 1)")" "-" "-"
if [ -s "$tmp/big.cut" ]; then
  echo "  (100 MiB GET: $(wc -l <"$tmp/big.cut") round(s) stopped after ${big_max}s and counted" \
    "with the bytes that arrived: $(awk '{printf "%s %d MiB; ", $1, $2 / 1048576}' "$tmp/big.cut"))"
fi
echo "  (start: median of $starts; the URL was printed after $(f "$url_ms" %.1f) ms;" \
  "all starts in ms: $(awk '{printf "%s ", $1}' "$tmp/startup.out"))"
echo "  (WebSocket echo p99 us: direct $(awk '{print $2}' "$tmp/wsrtt.direct" | median)," \
  "tunnel $(awk '{print $2}' "$tmp/wsrtt.tunnel" | median); client RSS with $ws_idle idle" \
  "WebSockets: $(f "$ws_rss0" %.1f 1048576) MiB before, $(f "$ws_rss1" %.1f 1048576) MiB open," \
  "$(f "$ws_rss2" %.1f 1048576) MiB after they closed)"
echo "  (per request: medians over the rounds of each process's CPU time (/proc/PID/stat) and" \
  "context switches, voluntary and nonvoluntary over all its threads, counted with" \
  "$switch_method; requests as wrk counted them)"

# Where the time goes: each process's CPU use over the rounds of a figure, as
# a share of one core, and the machine's idle share of all its cores (curl,
# wrk and whatever else runs on the machine take the rest). A process near
# 100% is the bottleneck; an idle machine with no process near 100% means
# the time goes in waiting (round trips, wake-ups), not in work.
echo
echo "CPU use over the figure's rounds: per process in % of one core (for inspect, the" \
  "client with the inspector); machine idle in % of all $(nproc) cores"
printf '%-34s %10s %10s %10s %14s\n' "figure, side" "client" "service" "nginx" "machine idle"
declare -A names=([big]="100 MiB GET" [c64]="1 KiB, 64 conns" [c1]="1 KiB, 1 conn")
for fig in big c64 c1; do
  for side in direct tunnel inspect; do
    [ -s "$tmp/cpu.$fig.$side" ] || continue
    awk -v name="${names[$fig]}, $side" -v hz="$hz" \
      '{c += $1; s += $2; n += $3; w += $4; i += $5; t += $6}
      END { w /= 1e9
        printf "%-34s %9.0f%% %9.0f%% %9.0f%% %13.0f%%\n", name, 100 * c / hz / w,
          100 * s / hz / w, 100 * n / hz / w, (t > 0) ? (100 * i / t) : 0 }' "$tmp/cpu.$fig.$side"
  done
done
echo
echo "CPU per request in microseconds (all rounds of the figure):"
printf '%-34s %10s %10s %10s\n' "figure, side" "client" "service" "nginx"
for fig in c64 c1; do
  for side in direct tunnel inspect; do
    [ -s "$tmp/$fig.reqs.$side" ] || continue
    reqs="$(awk '{r += $1} END {print r + 0}' "$tmp/$fig.reqs.$side")"
    awk -v name="${names[$fig]}, $side" -v hz="$hz" -v r="$reqs" '{c += $1; s += $2; n += $3}
      END { if (r == 0) r = 1; k = 1e6 / hz / r
        printf "%-34s %10.0f %10.0f %10.0f\n", name, c * k, s * k, n * k }' "$tmp/cpu.$fig.$side"
  done
done
echo
echo "Context switches per request (all rounds of the figure), counted with $switch_method:"
printf '%-34s %10s %10s %10s\n' "figure, side" "client" "service" "nginx"
for fig in c64 c1; do
  for side in direct tunnel inspect; do
    [ -s "$tmp/$fig.cs.$side" ] || continue
    paste -d ' ' "$tmp/$fig.cs.$side" "$tmp/$fig.reqs.$side" |
      awk -v name="${names[$fig]}, $side" '{c += $1; s += $2; n += $3; r += $4}
        END { if (r == 0) r = 1
          printf "%-34s %10.2f %10.2f %10.2f\n", name, c / r, s / r, n / r }'
  done
done
