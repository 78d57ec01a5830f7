#!/usr/bin/env bash
# System calls of one exchange of each kind, per mode: the bare-socket
# exchange, the same with poll and deadlines, the in-place probe, the probe on the worker path, and the two
# entry points through dlopen. probe_bench --syscalls starts its peers and
# stops itself; strace is attached to it then (with -f: its threads, also
# those started later, but not the peers), and it runs each call once between
# marks. Counted are the calls of all its threads between two marks; "after"
# is what they do once the call has returned (a worker's end), its own 20 ms
# pause left out.
#   bench/syscall_count.sh [path/to/probe_bench] [probe_bench options...]
# Needs strace (Debian package strace).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${1:-build/release/bench/probe_bench}
shift || true
command -v strace >/dev/null || { echo "strace is needed (apt-get install strace)" >&2; exit 2; }

work=$(mktemp -d)
bench_pid=""
strace_pid=""
cleanup() {
  [[ -n $strace_pid ]] && { kill "$strace_pid" 2>/dev/null || true; wait "$strace_pid" 2>/dev/null || true; }
  [[ -n $bench_pid ]] && { kill -CONT "$bench_pid" 2>/dev/null || true; kill "$bench_pid" 2>/dev/null || true
                          wait "$bench_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

"$bench" --syscalls "$@" >"$work/bench.out" 2>&1 &
bench_pid=$!
# Stopped once its peers are up (state T), within 20 s.
for _ in $(seq 200); do
  state=$(awk '{print $3}' "/proc/$bench_pid/stat" 2>/dev/null || echo gone)
  [[ $state == T || $state == gone ]] && break
  sleep 0.1
done
if [[ $state != T ]]; then
  echo "probe_bench did not reach its stop:" >&2; cat "$work/bench.out" >&2; exit 1
fi
strace -f -qq -s 80 -o "$work/trace" -p "$bench_pid" &
strace_pid=$!
for _ in $(seq 100); do
  tracer=$(awk '/^TracerPid:/ {print $2}' "/proc/$bench_pid/status" 2>/dev/null || echo 0)
  [[ $tracer != 0 ]] && break
  sleep 0.05
done
[[ $tracer != 0 ]] || { echo "strace did not attach" >&2; exit 1; }
sleep 0.2  # strace attaches to the threads one after the other
kill -CONT "$bench_pid"
status=0
wait "$bench_pid" || status=$?
bench_pid=""
wait "$strace_pid" || true
strace_pid=""
[[ $status == 0 ]] || { echo "probe_bench --syscalls failed ($status):" >&2; cat "$work/bench.out" >&2; exit 1; }

# Lines: "<tid> name(args) = result", or split into "<unfinished ...>" and
# "<... name resumed>"; each call is counted once, at its start.
awk '
  function flush() {
    if (section == "") return
    list = ""
    n = 0
    for (k in names) keys[++n] = k
    # by count, then name
    for (a = 1; a <= n; a++) for (b = a + 1; b <= n; b++)
      if (names[keys[b]] > names[keys[a]] || (names[keys[b]] == names[keys[a]] && keys[b] < keys[a])) {
        t = keys[a]; keys[a] = keys[b]; keys[b] = t }
    for (a = 1; a <= n; a++) list = list (a > 1 ? ", " : "") keys[a] (names[keys[a]] > 1 ? " x" names[keys[a]] : "")
    label = section == "after" ? "  after it returned" : section
    printf "%-48s %4d   %s\n", label, total, list
    split("", names); split("", keys); total = 0
  }
  {
    line = $0
    sub(/^[0-9]+ +/, "", line)
    if (line ~ /^write\(-1, "== /) {
      flush()
      mark = line
      sub(/^write\(-1, "== /, "", mark)
      sub(/", [0-9]+.*$/, "", mark)
      section = (mark == "idle") ? "" : mark
      next
    }
    if (section == "" || line ~ /^<\.\.\. / || line ~ /^(\+\+\+|---)/) next
    name = line
    sub(/\(.*$/, "", name)
    if (section == "after" && (name == "clock_nanosleep" || name == "nanosleep")) next
    names[name]++
    total++
  }
  END { flush() }
' "$work/trace" | { printf "%-48s %4s   %s\n" "call" "sys" "system calls (all its threads)"; cat; }
