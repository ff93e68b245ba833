#!/bin/sh
# Library benchmark: how long the launcher takes from start until both game
# lists are shown, for libraries of 100 to 100,000 games of which every
# second one is installed, how long one rebuild of the lists takes (the
# rebuild after every action), and the longest time the GUI thread was kept
# from its event loop meanwhile (the largest gap between two ticks of a
# 5 ms timer; the window must answer within 50 ms). Also the slowest key
# typed into the filter and the peak resident memory.
#
# usage: bench/library_bench.sh [build dir] [runs per size]
# Needs python3 (serves library.db on 127.0.0.1 during the runs).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
RUNS=${2:-3}
SIZES=${SIZES:-"100 1000 10000 100000"}

command -v python3 >/dev/null 2>&1 || { echo "library_bench: python3 is needed" >&2; exit 1; }

cmake --build "$BUILD" --target library_bench >/dev/null
HELPER="$BUILD/bench/library_bench"

DATA=$(mktemp -d)
SERVER_PID=""
cleanup() {
    if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
    rm -rf "$DATA"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Starts a file server for $1 on a free loopback port; sets PORT.
start_server() {
    python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$1" \
        >"$DATA/server.log" 2>&1 &
    SERVER_PID=$!
    PORT=""
    tries=0
    while [ -z "$PORT" ] && [ $tries -lt 100 ]; do
        PORT=$(sed -n 's/.* port \([0-9][0-9]*\).*/\1/p' "$DATA/server.log" | head -n 1)
        [ -n "$PORT" ] || { tries=$((tries + 1)); sleep 0.1; }
    done
    [ -n "$PORT" ] || { echo "library_bench: file server did not start" >&2; exit 1; }
}

stop_server() {
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
}

printf '%7s %9s | %9s %9s %9s | %10s %9s | %9s | %10s %8s\n' games installed \
    start_ms stall_ms after_db rebuild_ms stall_ms filter_ms start_MiB peak_MiB
for n in $SIZES; do
    "$HELPER" make "$DATA/$n" "$n"
    echo "library.db of $n games: $(du -k "$DATA/$n/served/library.db" | cut -f1) KiB" >&2
    start_server "$DATA/$n/served"
    best=""
    for run in $(seq "$RUNS"); do
        rm -f "$DATA/$n/work/library.db"
        line=$(QT_QPA_PLATFORM=offscreen "$HELPER" run "$DATA/$n/work" "http://127.0.0.1:$PORT" \
            "$PORT" "$n" 2>/dev/null)
        best=$(printf '%s\n%s\n' "$best" "$line" | grep . | sort -t= -k4 -g | head -n 1)
    done
    stop_server
    echo "$best" | awk -v n="$n" '{
        for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
        printf "%7d %9d | %9.1f %9.1f %9.1f | %10.1f %9.1f | %9.1f | %10.1f %8.1f\n", n,
            v["installed"], v["start_to_lists_ms"], v["start_stall_ms"], v["arrival_stall_ms"],
            v["rebuild_ms"], v["rebuild_stall_ms"], v["filter_key_ms"], v["start_peak_mib"],
            v["peak_mib"]
    }'
    rm -rf "${DATA:?}/$n"
done
