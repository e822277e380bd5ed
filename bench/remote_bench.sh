#!/usr/bin/env bash
# Times reading a 256 MB object over loopback HTTP from nginx: olvex's
# HTTPFile (a HEAD, then one ranged GET per 1 MiB buffer, or per BUFSIZE
# given as the first argument, each on a new connection) against curl
# fetching the same object in one GET. Both must read the object's every
# byte; then prints MB/s and the olvex/curl ratio (above 1 means olvex is
# faster). Best of REPEAT runs (default 3).
#   bash bench/remote_bench.sh [BUFSIZE]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
bufsize=${1:-1048576}
repeat=${REPEAT:-3}

bench_build remote_bench
driver=$build/bench/remote_bench

work=$(mktemp -d)
chmod 700 "$work"
mkdir "$work/www"
size=268435456
head -c "$size" /dev/urandom > "$work/www/object.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null; wait $nginx_pid 2>/dev/null; rm -rf "$work"' EXIT
ready=""
for _ in $(seq 100); do
  kill -0 "$nginx_pid" 2>/dev/null || bench_fail "nginx did not start: $(cat "$work/error.log")"
  if curl -s -o /dev/null "http://127.0.0.1:$port/"; then ready=1 && break; fi
  sleep 0.05
done
[ -n "$ready" ] || bench_fail "nginx does not answer on port $port"
url="http://127.0.0.1:$port/object.bin"

bench_best ours wall "$repeat" "$driver" "$url" "$bufsize"
bench_same "bytes read" "$(cat "$work/out")" "$size"
bench_best peer wall "$repeat" curl -s -S -f -o /dev/null -w '%{size_download}\n' "$url"
bench_same "bytes fetched by curl" "$(cat "$work/out")" "$size"
awk -v o="$ours" -v p="$peer" -v mb="$size" -v bs="$bufsize" 'BEGIN {
  mb /= 1e6
  printf "read %.1f MB over loopback http, buffer %d bytes\n", mb, bs
  printf "olvex HTTPFile: %.3f s  %.0f MB/s\n", o, mb / o
  printf "curl (one GET): %.3f s  %.0f MB/s\n", p, mb / p
  printf "ratio olvex/curl: %.2f\n", p / o
}'
