#!/usr/bin/env bash
# Requests per second of the collector's REST stack at 64 concurrent keep-alive connections
# (wrk, 2 threads), for the health route and for a token-checked route, beside nginx answering
# a static 200 on the same machine, and the ratio of each to nginx.
#
# usage: tools/rest-bench/run.sh [BUILD_DIR] [DURATION]   (defaults: build, 10s)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
duration=${2:-10s}
server_bin=$build/tools/rest-bench/rest-bench-server
[[ -x $server_bin ]] || { echo "build rest-bench-server first (ninja -C $build rest-bench-server)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh)" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/rest-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }

qel_port=$(free_port)
"$server_bin" "$qel_port" "$work/token" >"$work/server.log" 2>&1 &
pids+=($!)
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nginx_port; location / { return 200; } }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$qel_port" && wait_port "$nginx_port" || { echo "servers did not start" >&2; cat "$work/server.log" >&2; exit 1; }
token=$(cat "$work/token")

cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Length"] = "0"
LUA
cat >"$work/post_token.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Length"] = "0"
wrk.headers["Authorization"] = "Bearer $token"
LUA

rps() {  # url script -> requests per second (also checks that no request failed)
  local out
  out=$(wrk -t2 -c64 -d"$duration" -s "$2" "$1")
  if grep -q "Non-2xx" <<<"$out"; then echo "non-2xx replies from $1:" >&2; echo "$out" >&2; exit 1; fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

health=$(rps "http://127.0.0.1:$qel_port/api/v2/collector/isalive" "$work/post.lua")
checked=$(rps "http://127.0.0.1:$qel_port/api/v2/collector/removeepoch" "$work/post_token.lua")
baseline=$(rps "http://127.0.0.1:$nginx_port/" "$work/post.lua")

printf '%-40s %12s %8s\n' "target (64 keep-alive connections)" "requests/s" "vs nginx"
printf '%-40s %12.0f %7.2fx\n' "nginx static 200 (baseline)" "$baseline" 1
printf '%-40s %12.0f %7.2fx\n' "collector /api/v2/collector/isalive" "$health" "$(awk -v a="$health" -v b="$baseline" 'BEGIN{print a/b}')"
printf '%-40s %12.0f %7.2fx\n' "collector token-checked route" "$checked" "$(awk -v a="$checked" -v b="$baseline" 'BEGIN{print a/b}')"
