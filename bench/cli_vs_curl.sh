#!/usr/bin/env bash
# The upcheck command as a whole process against `curl -sI`, both doing one
# direct HEAD request to the same loopback origin (nginx), interleaved, and
# the ratio of their median wall times.
#   bench/cli_vs_curl.sh [path/to/upcheck] [runs] [port]
# The origin listens on 127.0.0.1:port (29320 unless given), the same port in
# every run, below the system's range of ephemeral ports.
set -euo pipefail
[[ -n ${EPOCHREALTIME:-} ]] || { echo "bash 5 or later is needed (\$EPOCHREALTIME)" >&2; exit 2; }
cd "$(dirname "$0")/.."
upcheck=${1:-build/release/cli/upcheck}
runs=${2:-30}

work=$(mktemp -d)
origin=""
trap '[[ -z $origin ]] || { kill "$origin" 2>/dev/null; wait "$origin" 2>/dev/null; }; rm -rf "$work"' EXIT
port=${3:-29320}
mkdir -p "$work/tmp" "$work/app"
cat > "$work/nginx.conf" <<CONF
worker_processes 1; daemon off; master_process off; error_log error.log warn; pid nginx.pid;
events { worker_connections 64; }
http { access_log off; client_body_temp_path tmp; proxy_temp_path tmp; fastcgi_temp_path tmp;
  uwsgi_temp_path tmp; scgi_temp_path tmp;
  server { listen 127.0.0.1:$port; location / { return 204; } } }
CONF
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "127.0.0.1:$port is taken; give another port as the third argument" >&2
  exit 1
fi
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
origin=$!
up=no
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { up=yes; break; }; sleep 0.1; done
if [[ $up != yes ]] || ! kill -0 "$origin" 2>/dev/null; then
  echo "nginx did not start on 127.0.0.1:$port (taken? give another port as the third argument):" >&2
  cat "$work/error.log" >&2 2>/dev/null || true
  exit 1
fi
cat > "$work/app/MainCommunication.ncc" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<ROOT><COMMUNICATIONS><C><NAME>update</NAME><TIMEOUT>5000</TIMEOUT>
<SERVERS><S><SERVERIP>127.0.0.1</SERVERIP><PORT>$port</PORT><SERVERACTION>check</SERVERACTION></S></SERVERS>
</C></COMMUNICATIONS></ROOT>
XML
: > "$work/user.ini"

# Microseconds from bash's own clock: reading $EPOCHREALTIME forks nothing,
# where $(date ...) would put a fork and an exec into every measured interval.
# (Its decimal separator follows the locale; the digits alone are kept.)
ours=(); theirs=()
"$upcheck" --app-dir "$work/app" --user-config "$work/user.ini" --json --quiet >/dev/null
curl -sI "http://127.0.0.1:$port/check" >/dev/null
for _ in $(seq "$runs"); do
  t0=${EPOCHREALTIME//[!0-9]/}
  "$upcheck" --app-dir "$work/app" --user-config "$work/user.ini" --json --quiet >/dev/null
  t1=${EPOCHREALTIME//[!0-9]/}
  curl -sI "http://127.0.0.1:$port/check" >/dev/null
  t2=${EPOCHREALTIME//[!0-9]/}
  ours+=($(( 10#$t1 - 10#$t0 ))); theirs+=($(( 10#$t2 - 10#$t1 )))
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
m_ours=$(median "${ours[@]}"); m_curl=$(median "${theirs[@]}")
echo "runs: $runs each, interleaved; wall time per process in microseconds"
echo "upcheck --json  median: $m_ours"
echo "curl -sI        median: $m_curl"
awk -v a="$m_ours" -v b="$m_curl" 'BEGIN { printf "ratio upcheck/curl: %.2f\n", a / b }'
