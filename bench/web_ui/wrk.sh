#!/usr/bin/env bash
# Request rates of the dashboard on loopback, a few seconds per route.
#   bench/web_ui/wrk.sh [build dir, default build/bench] [seconds, default 5]
# Reports only; it never fails on a figure.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/bench}"
secs="${2:-5}"
server="$build/app/web_ui/dashboard_server"
[ -x "$server" ] || { echo "build $server first (cmake --preset bench && cmake --build build/bench)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }

fifo="$(mktemp -u)"
mkfifo "$fifo"
exec 3<>"$fifo"
out="$(mktemp)"
# The server reads the fifo alone: it ends when this script closes fd 3.
VORTAN_LOG=warn "$server" <"$fifo" 3>&- >"$out" 2>/dev/null &
pid=$!
trap 'exec 3>&-; wait $pid 2>/dev/null || true; rm -f "$out" "$fifo"' EXIT
for _ in $(seq 50); do grep -q '^listening' "$out" && break; sleep 0.1; done
port="$(sed -n 's/^listening //p' "$out")"
base="http://127.0.0.1:$port"
lua="$(mktemp --suffix=.lua)"
cat > "$lua" <<'LUA'
wrk.method = "POST"
wrk.body = "startup_sim=last&discover_on_startup=on"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA

run() { # label, wrk arguments...
  local label="$1"; shift
  echo "== $label"
  timeout $((secs + 10)) wrk -t2 -c16 -d"${secs}s" --latency "$@" | grep -E 'Requests/sec|Transfer/sec|Latency  |50%|99%'
}
run "GET / (page with the inlined stylesheet)" "$base/"
run "GET /assets/htmx.min.js" "$base/assets/htmx.min.js"
run "GET /settings" "$base/settings"
run "POST /settings (form decode, settings write)" -s "$lua" "$base/settings"
rm -f "$lua"
