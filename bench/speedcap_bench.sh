#!/bin/sh
# Speed cap benchmark: a game of 16 files of random bytes served by nginx
# on 127.0.0.1, fetched by the launcher's unattended download with
# connections = 8 and [web] max_speed set to each cap in turn. The bytes on
# the disk under the game's folder (partial files included) are summed at
# the start and the end of a 10-second window that opens WARM_S seconds
# after the first byte arrived; their difference over the window's measured
# length is the average speed, set against the cap. In the same run, curl
# fetches the same files one after another over one connection with
# --limit-rate at the cap (a common tool's cap, which holds for one
# transfer only), measured the same way; and the launcher without a cap, to
# show the caps are below what the machine can do. nginx's access log shows whether any
# file was asked for twice (a transfer counted as stalled and tried again).
# Target: every cap's 10-second average within +-5% of the cap.
#
# usage: bench/speedcap_bench.sh [build dir]
# Environment: CAPS_MIB (caps in MiB/s, "1 10 50"), WARM_S (3),
# BENCH_TMP (parent of the scratch folder).
set -eu
BENCH_NAME=speedcap_bench
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

CAPS_MIB=${CAPS_MIB:-"1 10 50"}
WARM_S=${WARM_S:-3}
WINDOW_S=10
FILES=16
UUID="CAP-1"
NICK=cap
CONNECTIONS=8

need_tools "$NGINX" curl sqlite3 md5sum /usr/bin/time shuf awk find
build_portal "${1:-}"
make_scratch

# Enough bytes for the highest cap to run well past the window.
top=0
for cap in $CAPS_MIB; do [ "$cap" -gt "$top" ] && top=$cap; done
FILE_MIB=$(((top * (WARM_S + WINDOW_S + 6) + FILES - 1) / FILES))
say "writing $FILES x $FILE_MIB MiB to $DATA"
i=1
while [ "$i" -le "$FILES" ]; do
    random_file "$SERVED/$NICK/$(printf 'part%02d.pak' "$i")" "$((FILE_MIB * 1024 * 1024))"
    i=$((i + 1))
done
publish_game "$NICK" "$UUID"
write_library
LOG="$DATA/nginx/access.log"
NGINX_HTTP_EXTRA="  log_format bench '\$request_uri \$status \$bytes_sent';
  access_log $LOG bench;"
start_nginx
BASE="http://127.0.0.1:$PORT"

# Bytes in the files under a folder.
bytes_in() { find "$1" -type f -printf '%s\n' 2>/dev/null | awk '{ s += $1 } END { printf "%d\n", s }'; }

# Waits until bytes of the game arrive under folder, then WARM_S seconds,
# and prints the average in bytes per second over the next WINDOW_S seconds
# (from the measured times of the two sums).
window_rate() { # folder pid
    waited=0
    while [ "$(bytes_in "$1/$NICK")" -eq 0 ]; do
        kill -0 "$2" 2>/dev/null || die "the fetch ended before its first byte"
        sleep 0.05
        waited=$((waited + 1))
        [ $waited -lt 600 ] || die "no byte arrived in 30 s"
    done
    sleep "$WARM_S"
    t0=$(now_ns)
    b0=$(bytes_in "$1/$NICK")
    sleep "$WINDOW_S"
    t1=$(now_ns)
    b1=$(bytes_in "$1/$NICK")
    kill -0 "$2" 2>/dev/null || die "the fetch ended within the window: too few bytes"
    # With the machine's load (one-minute average) at the window's end.
    awk -v b="$((b1 - b0))" -v ns="$((t1 - t0))" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
        'BEGIN { printf "%.0f %s\n", b * 1e9 / ns, load }'
}

# Paths asked for more than once since byte offset of the access log.
repeats_after() { # offset
    tail -c +"$(($1 + 1))" "$LOG" | awk '{ n[$1]++ } END { r = 0; for (p in n) if (n[p] > 1) r++; print r }'
}

stop_pid() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# The launcher's download with a cap in KiB/s (0: none): prints
# "<bytes per second> <load> <files asked for twice>".
launcher_rate() { # kib
    forget_game "$UUID"
    use_port "$PORT"
    printf 'max_speed = %s\n' "$1" >>"$WORK/kel_portal.ini"
    offset=$(size_of "$LOG")
    (cd "$WORK" && QT_QPA_PLATFORM=offscreen exec "$PORTAL" -uuid "$UUID" -download \
        >"$DATA/portal.out" 2>&1) &
    pid=$!
    rate=$(window_rate "$WORK/$UUID" "$pid")
    stop_pid "$pid"
    echo "$rate $(repeats_after "$offset")"
}

# curl fetching the files one after another, limited to the cap.
curl_rate() { # kib
    rm -rf "$DATA/curl"
    mkdir -p "$DATA/curl/$NICK"
    urls=""
    while read -r f; do urls="$urls $BASE/$NICK/$f -o $DATA/curl/$NICK/$f"; done <"$DATA/$NICK.files"
    # shellcheck disable=SC2086
    curl -sS --fail --limit-rate "$(($1 * 1024))" $urls 2>"$DATA/curl.err" &
    pid=$!
    window_rate "$DATA/curl" "$pid"
    stop_pid "$pid"
}

ROWS="$DATA/rows.txt"
: >"$ROWS"
for cap in $CAPS_MIB; do
    say "cap $cap MiB/s: launcher"
    set -- $(launcher_rate $((cap * 1024)))
    ours="$1 $2" repeats=$3
    say "cap $cap MiB/s: curl"
    theirs=$(curl_rate $((cap * 1024)))
    echo "$cap $ours $repeats $theirs" >>"$ROWS"
done
say "no cap: launcher"
set -- $(launcher_rate 0)
free_rate=$1 free_load=$2

awk -v conns="$CONNECTIONS" -v window="$WINDOW_S" -v warm="$WARM_S" -v free="$free_rate" \
    -v freeload="$free_load" '
function mib(b) { return b / 1048576 }
BEGIN {
    printf "speed cap: %d connections, nginx on 127.0.0.1, %d-second average after %d s, bytes on the disk\n",
        conns, window, warm
    printf "%-8s %14s %9s %6s %12s %14s %9s %6s %8s\n", "cap", "launcher", "of cap", "load",
        "asked twice", "curl", "of cap", "load", "target"
}
{
    cap = $1 * 1048576
    ok = $2 >= 0.95 * cap && $2 <= 1.05 * cap && $4 == 0
    printf "%4d MiB/s %9.2f MiB/s %8.1f%% %6s %12d %9.2f MiB/s %8.1f%% %6s %8s %s\n", $1, mib($2),
        100 * $2 / cap, $3, $4, mib($5), 100 * $5 / cap, $6, "+-5%", ok ? "met" : "MISSED"
}
END { printf "without a cap: %.1f MiB/s (load %s)\n", mib(free), freeload }' "$ROWS"
