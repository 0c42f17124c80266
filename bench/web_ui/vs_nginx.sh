#!/usr/bin/env bash
# GET / from the dashboard and the same bytes from nginx (one worker process),
# under the same wrk load, both on 127.0.0.1: requests per second and requests
# per CPU-second of each server process, and the ratio of the two.
#   bench/web_ui/vs_nginx.sh [build dir, default build/bench] [seconds, default 10]
# Environment: THREADS (the dashboard's worker threads, default: logical
# processors), WRK_ARGS (default "-t2 -c16"), SERVER (another dashboard_server),
# BASELINE (an older dashboard_server, measured too in the same run).
# Reports only; it never fails on a figure.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/bench}"
secs="${2:-10}"
server="${SERVER:-$build/app/web_ui/dashboard_server}"
threads="${THREADS:-$(nproc)}"
read -r -a load <<<"${WRK_ARGS:--t2 -c16}"
[ -x "$server" ] || { echo "build $server first (cmake --preset bench && cmake --build build/bench)"; exit 1; }
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup installs it)"; exit 1; }
done

tmp="$(mktemp -d)"
spid=""
npid=""
cleanup() {
  exec 3>&- || true
  [ -n "$npid" ] && kill "$npid" 2>/dev/null || true
  [ -n "$spid" ] && wait "$spid" 2>/dev/null || true
  [ -n "$bpid" ] && wait "$bpid" 2>/dev/null || true
  [ -n "$npid" ] && wait "$npid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A dashboard serves until its standard input closes: it reads the fifo
# alone, and this script holds the writing end as fd 3.
mkfifo "$tmp/in"
exec 3<>"$tmp/in"
start_dashboard() { # binary, name: sets pid and port
  VORTAN_LOG=warn "$1" "$threads" <"$tmp/in" 3>&- >"$tmp/$2.out" 2>/dev/null &
  pid=$!
  for _ in $(seq 50); do grep -q '^listening' "$tmp/$2.out" && break; sleep 0.1; done
  port="$(sed -n 's/^listening //p' "$tmp/$2.out")"
  [ -n "$port" ] || { echo "$1 did not start"; exit 1; }
}
start_dashboard "$server" dashboard
spid=$pid
sport=$port
bpid=""
if [ -n "${BASELINE:-}" ]; then
  start_dashboard "$BASELINE" baseline
  bpid=$pid
  bport=$port
fi

mkdir -p "$tmp/www"
python3 - "$sport" "$tmp/www/index.html" <<'PY'
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)
c.request("GET", "/")
open(sys.argv[2], "wb").write(c.getresponse().read())
PY
nport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat >"$tmp/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  types { }
  default_type "text/html; charset=utf-8";
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  open_file_cache max=16;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/www;
    index index.html;
  }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/error.log" &
npid=$!
for _ in $(seq 50); do
  python3 - "$nport" "$tmp/nginx.html" <<'PY' 2>/dev/null && break
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=1)
c.request("GET", "/")
open(sys.argv[2], "wb").write(c.getresponse().read())
PY
  sleep 0.1
done
cmp -s "$tmp/www/index.html" "$tmp/nginx.html" || { echo "nginx does not serve the same bytes"; exit 1; }

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"
measure() { # label, pid, port
  timeout 10 wrk -t1 -c4 -d1s "http://127.0.0.1:$3/" >/dev/null  # warm-up
  local t0 t1 out reqs rps cpu
  t0="$(ticks "$2")"
  out="$(timeout $((secs + 10)) wrk "${load[@]}" -d"${secs}s" --latency "http://127.0.0.1:$3/")"
  t1="$(ticks "$2")"
  reqs="$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' <<<"$out")"
  rps="$(sed -n 's/^Requests\/sec: *//p' <<<"$out")"
  cpu="$(awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')"
  local p50 p99
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  awk -v l="$1" -v r="$rps" -v n="$reqs" -v c="$cpu" -v p50="$p50" -v p99="$p99" 'BEGIN {
    printf "%-28s %10.0f req/s %8.2f CPU-s %10.0f req/CPU-s   p50 %s p99 %s\n", l, r, c, (c > 0 ? n / c : 0), p50, p99 }'
  echo "$(awk -v n="$reqs" -v c="$cpu" 'BEGIN { print (c > 0 ? n / c : 0) }') $rps" >"$tmp/$4"
}

bytes="$(stat -c %s "$tmp/www/index.html")"
echo "GET / ($bytes bytes), wrk ${load[*]} -d${secs}s, dashboard with $threads worker threads, nginx with one worker"
measure "nginx" "$npid" "$nport" nginx
[ -n "$bpid" ] && measure "dashboard (baseline)" "$bpid" "$bport" baseline
measure "dashboard" "$spid" "$sport" dashboard
ratio() { # label, file
  read -r n_cpu n_rps <"$tmp/nginx"
  read -r d_cpu d_rps <"$tmp/$2"
  awk -v l="$1" -v a="$d_cpu" -v b="$n_cpu" -v c="$d_rps" -v d="$n_rps" 'BEGIN {
    printf "%s / nginx: %.2fx requests per CPU-second (target: at least 0.6x), %.2fx requests per second\n", l, a / b, c / d }'
}
[ -n "$bpid" ] && ratio "dashboard (baseline)" baseline
ratio dashboard dashboard
