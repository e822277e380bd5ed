#!/usr/bin/env bash
# Times reading a 256 MB object over loopback HTTP from nginx: olvex's
# HTTPFile (a HEAD, then one ranged GET per 1 MiB buffer, or per BUFSIZE
# given as the first argument, each on a new connection) against curl
# fetching the same object in one GET. Prints MB/s and the olvex/curl
# ratio (above 1 means olvex is faster). Best of REPEAT runs (default 3).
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
head -c 268435456 /dev/urandom > "$work/www/object.bin"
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
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.05
done
url="http://127.0.0.1:$port/object.bin"

# Best wall time of $repeat runs of "$@", in seconds.
best() {
  local b="" t s e
  for _ in $(seq "$repeat"); do
    s=$(date +%s.%N)
    "$@" >/dev/null
    e=$(date +%s.%N)
    t=$(awk -v s="$s" -v e="$e" 'BEGIN { print e - s }')
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

ours=$(best "$driver" "$url" "$bufsize")
peer=$(best curl -s -o /dev/null "$url")
awk -v o="$ours" -v p="$peer" -v mb=268.435456 -v bs="$bufsize" 'BEGIN {
  printf "read 268.4 MB over loopback http, buffer %d bytes\n", bs
  printf "olvex HTTPFile: %.3f s  %.0f MB/s\n", o, mb / o
  printf "curl (one GET): %.3f s  %.0f MB/s\n", p, mb / p
  printf "ratio olvex/curl: %.2f\n", p / o
}'
