#!/bin/sh
# Far-link benchmark: a game of 600 files of 64 KiB and one 64 MiB file,
# served by nginx on 127.0.0.1 behind bench/farlink_proxy.py (40 ms round
# trip, 200 Mbit/s per direction shared by every connection). In the same
# run it times the launcher's unattended download (-uuid X -download
# -start, into an empty folder) against aria2c -j8 fetching the same files
# (library, client, manifest, game files) over the same link, checking
# each one's MD5 (checksum=md5=... per file in an input file). Each figure
# is the best of RUNS runs. Target: launcher <= 1.0 x aria2c.
#
# usage: bench/farlink_bench.sh [build dir] [runs]
# Environment: SMALL_COUNT (600), SMALL_KIB (64), BIG_MIB (64), RTT_MS (40),
# MBIT (200), CONNECTIONS ([web] connections in kel_portal.ini, unset = the
# default), BENCH_TMP (parent of the scratch folder).
set -eu
BENCH_NAME=farlink_bench
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

RUNS=${2:-1}
SMALL_COUNT=${SMALL_COUNT:-600}
SMALL_KIB=${SMALL_KIB:-64}
BIG_MIB=${BIG_MIB:-64}
RTT_MS=${RTT_MS:-40}
MBIT=${MBIT:-200}
UUID="FAR-1"
NICK=far

need_tools "$NGINX" curl sqlite3 md5sum /usr/bin/time shuf aria2c /usr/bin/python3
build_portal "${1:-}"
make_scratch

say "writing $SMALL_COUNT x $SMALL_KIB KiB + $BIG_MIB MiB to $DATA"
random_file "$SERVED/$NICK/big.bin" "$((BIG_MIB * 1024 * 1024))"
mkdir -p "$SERVED/$NICK/data"
head -c "$((SMALL_COUNT * SMALL_KIB * 1024))" /dev/urandom |
    (cd "$SERVED/$NICK/data" && split -b "$((SMALL_KIB * 1024))" -a 4 -d --additional-suffix=.bin - f)
publish_game "$NICK" "$UUID"
write_library
start_nginx

/usr/bin/python3 "$ROOT/bench/farlink_proxy.py" --to "127.0.0.1:$PORT" \
    --rtt-ms "$RTT_MS" --mbit "$MBIT" >"$DATA/proxy.out" 2>"$DATA/proxy.err" &
BG_PIDS="$BG_PIDS $!"
waited=0
while ! grep -q '^port ' "$DATA/proxy.out" 2>/dev/null; do
    [ $waited -lt 100 ] || die "the proxy did not start: $(cat "$DATA/proxy.err")"
    sleep 0.05
    waited=$((waited + 1))
done
PROXY_PORT=$(sed -n 's/^port //p' "$DATA/proxy.out")
use_port "$PROXY_PORT"
FAR="http://127.0.0.1:$PROXY_PORT"

# aria2c's input: every file a launcher's run fetches, each with its MD5,
# stored where the launcher would store it.
aria_entry() { # url-path out-path md5
    printf '%s/%s\n  out=%s\n  checksum=md5=%s\n' "$FAR" "$1" "$2" "$3"
}
{
    aria_entry library.db library.db "$(md5_of "$SERVED/library.db")"
    aria_entry "$CLIENT/kel_client" "$UUID/kel_client" "$(md5_of "$SERVED/$CLIENT/kel_client")"
    aria_entry "$NICK/patch.db" "$UUID/$NICK/patch.db" "$(md5_of "$SERVED/$NICK/patch.db")"
    awk -v far="$FAR" -v uuid="$UUID" -v nick="$NICK" \
        '{ printf "%s/%s/%s\n  out=%s/%s/%s\n  checksum=md5=%s\n", far, nick, $2, uuid, nick, $2, $1 }' \
        "$DATA/$NICK.md5"
} >"$DATA/aria2.txt"
BYTES=$(
    {
        size_of "$SERVED/library.db"
        size_of "$SERVED/$CLIENT/kel_client"
        size_of "$SERVED/$NICK/patch.db"
        cat "$DATA/$NICK.sizes"
    } | awk '{ s += $1 } END { print s }'
)
FILES=$((3 + $(wc -l <"$DATA/$NICK.files")))

run_aria2() {
    rm -rf "$DATA/aria2"
    start=$(now_ns)
    aria2c -j8 --input-file="$DATA/aria2.txt" --dir="$DATA/aria2" \
        --allow-overwrite=true --auto-file-renaming=false --file-allocation=none \
        --console-log-level=warn --summary-interval=0 --download-result=hide \
        >"$DATA/aria2.out" 2>&1 || {
        cat "$DATA/aria2.out" >&2
        die "aria2c failed"
    }
    MS=$((($(now_ns) - start) / 1000000))
    (cd "$DATA/aria2/$UUID" && md5sum -c --quiet "$DATA/$NICK.sums") ||
        die "aria2c's copy differs from the published game"
}

portal_ms="" aria_ms=""
run=1
while [ "$run" -le "$RUNS" ]; do
    say "run $run of $RUNS: launcher"
    forget_game "$UUID"
    run_portal -uuid "$UUID" -download -start
    check_installed "$NICK" "$UUID"
    portal_ms=$(min "$portal_ms" "$MS")
    say "run $run of $RUNS: aria2c -j8"
    run_aria2
    aria_ms=$(min "$aria_ms" "$MS")
    run=$((run + 1))
done

awk -v n="$SMALL_COUNT" -v k="$SMALL_KIB" -v big="$BIG_MIB" -v files="$FILES" \
    -v bytes="$BYTES" -v rtt="$RTT_MS" -v mbit="$MBIT" -v runs="$RUNS" \
    -v p="$portal_ms" -v a="$aria_ms" 'BEGIN {
    line = bytes * 8 / (mbit * 1e6) + rtt / 1000
    printf "far link: %d ms round trip, %d Mbit/s shared; %d x %d KiB + %d MiB (%d files, %.1f MiB), best of %d\n",
        rtt, mbit, n, k, big, files, bytes / 1048576, runs
    printf "%-34s %10s %10s %8s %8s\n", "measure", "launcher", "aria2c -j8", "ratio", "target"
    printf "%-34s %8.1f s %8.1f s %8.2f %8s\n", "download, fetched and checked", p / 1000, a / 1000, p / a, "<= 1.00"
    printf "the line alone would carry it in %.1f s (launcher %.2f x, aria2c %.2f x that)\n",
        line, p / 1000 / line, a / 1000 / line
}'
