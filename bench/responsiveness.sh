#!/bin/sh
# Responsiveness benchmark: the longest time the launcher's GUI thread
# answers nothing, measured from outside. The launcher runs on its own Xvfb
# display (xcb platform, no window manager) while bench/netwm_ping.py sends
# _NET_WM_PING to each of its top-level windows every PING_MS and records
# the slowest answer. Two runs, each from start to exit (the slowest answer
# among the pings of the first second, while the launcher builds and shows
# its window, is also shown as "start-up", and the slowest after it as
# "after start-up", with when it was sent):
#   - download: -uuid X -download -start of a game of one 512 MiB file from
#     nginx on 127.0.0.1 (the near link), into an empty folder;
#   - verify: -uuid X -repair -start over an installed game of 8 files of
#     128 MiB, page cache warm;
#   - background: a library of GAMES (10,000) games and the download of the
#     512 MiB game left in the queue file by an earlier session: the start
#     offers to resume it, bench/gui_drive.py accepts (Return) and, while
#     the download runs behind the window, types filter texts and scrolls
#     the lists with the wheel for DRIVE_S seconds (XTEST), then ends the
#     launcher. The download must have fetched bytes meanwhile.
# Target: largest round trip <= 50 ms. Pings the launcher never answered
# because its window closed or it exited are reported apart ("lost"), with
# how long they had waited.
#
# usage: bench/responsiveness.sh [build dir] [runs]
# Environment: BIG_MIB (512), VERIFY_COUNT (8), VERIFY_MIB (128), GAMES
# (10000), DRIVE_S (10), BG_DOWNLOAD (1; 0 runs the background run without
# the download, as a reference), PING_MS
# (5), SETTLE_S (1), CONNECTIONS ([web] connections in kel_portal.ini, unset = the
# default), BENCH_TMP (parent of the scratch folder).
set -eu
BENCH_NAME=responsiveness
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

RUNS=${2:-1}
BIG_MIB=${BIG_MIB:-512}
VERIFY_COUNT=${VERIFY_COUNT:-8}
VERIFY_MIB=${VERIFY_MIB:-128}
PING_MS=${PING_MS:-5}
SETTLE_S=${SETTLE_S:-1}
GAMES=${GAMES:-10000}
DRIVE_S=${DRIVE_S:-10}
BG_DOWNLOAD=${BG_DOWNLOAD:-1}
NEAR_UUID="NEAR-1"
NEAR=near
VERIFY_UUID="VERIFY-1"
VERIFY=verify

need_tools "$NGINX" curl sqlite3 md5sum /usr/bin/time shuf Xvfb /usr/bin/python3
/usr/bin/python3 -c 'import Xlib' 2>/dev/null || die "python3-xlib is needed (scripts/install-deps.sh)"
build_portal "${1:-}"
make_scratch

# A display of our own: the first free number from 90 on.
start_xvfb() {
    n=90
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$DATA/xvfb.log" 2>&1 &
    BG_PIDS="$BG_PIDS $!"
    waited=0
    while [ ! -e "/tmp/.X11-unix/X$n" ]; do
        [ $waited -lt 100 ] || die "Xvfb did not start: $(cat "$DATA/xvfb.log")"
        sleep 0.05
        waited=$((waited + 1))
    done
    DISPLAY_NUMBER=":$n"
}

say "writing $BIG_MIB MiB + $VERIFY_COUNT x $VERIFY_MIB MiB to $DATA"
random_file "$SERVED/$NEAR/big.bin" "$((BIG_MIB * 1024 * 1024))"
i=1
while [ "$i" -le "$VERIFY_COUNT" ]; do
    random_file "$SERVED/$VERIFY/$(printf 'part%02d.pak' "$i")" "$((VERIFY_MIB * 1024 * 1024))"
    i=$((i + 1))
done
publish_game "$NEAR" "$NEAR_UUID"
publish_game "$VERIFY" "$VERIFY_UUID"
write_library
start_nginx
use_port "$PORT"
start_xvfb

# Runs the launcher on the display with the given switches while pinging
# its windows; sets PING to the helper's result line.
run_pinged() {
    (cd "$WORK" && DISPLAY=$DISPLAY_NUMBER QT_QPA_PLATFORM=xcb exec "$PORTAL" "$@" \
        >"$DATA/portal.out" 2>&1) &
    pid=$!
    limit_portal "$pid"
    DISPLAY=$DISPLAY_NUMBER /usr/bin/python3 "$ROOT/bench/netwm_ping.py" --pid "$pid" \
        --interval-ms "$PING_MS" --settle-s "$SETTLE_S" >"$DATA/ping.out" 2>"$DATA/ping.err" &
    ping_pid=$!
    status=0
    wait "$pid" || status=$?
    wait "$ping_pid" || {
        cat "$DATA/ping.out" "$DATA/ping.err" >&2
        die "the ping helper failed (no window of the launcher seen?)"
    }
    [ "$status" -eq 0 ] || {
        cat "$DATA/portal.out" >&2
        die "the launcher failed ($status)"
    }
    PING=$(cat "$DATA/ping.out")
}
field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

say "installing the verify game"
forget_game "$VERIFY_UUID"
run_portal -uuid "$VERIFY_UUID" -download -start
check_installed "$VERIFY" "$VERIFY_UUID"

dl_worst="" rep_worst=""
worse() { # current-line new-line: keeps the line with the larger round trip
    if [ -z "$1" ] || awk -v a="$(field "$1" largest_ms)" -v b="$(field "$2" largest_ms)" \
        'BEGIN { exit !(b > a) }'; then echo "$2"; else echo "$1"; fi
}
run=1
while [ "$run" -le "$RUNS" ]; do
    say "run $run of $RUNS: download"
    forget_game "$NEAR_UUID"
    run_pinged -uuid "$NEAR_UUID" -download -start
    check_installed "$NEAR" "$NEAR_UUID"
    dl_worst=$(worse "$dl_worst" "$PING")
    say "run $run of $RUNS: verify"
    cat "$WORK/$VERIFY_UUID/$VERIFY"/* >/dev/null
    run_pinged -uuid "$VERIFY_UUID" -repair -start
    check_installed "$VERIFY" "$VERIFY_UUID"
    rep_worst=$(worse "$rep_worst" "$PING")
    run=$((run + 1))
done

# The background run: the window stays in use while a download runs in it.
say "background: a library of $GAMES games, the download resumed from the queue file"
cp "$SERVED/library.db" "$DATA/library.small.db"
sqlite3 "$SERVED/library.db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n
    WHERE i < $GAMES) INSERT INTO games SELECT 'Game ' || i, 'G-' || i, 'g' || i, NULL, '', 1, 0
    FROM n;"
bg_worst=""
run=1
while [ "$run" -le "$RUNS" ]; do
    forget_game "$NEAR_UUID"
    rm -f "$WORK/kel_queue.txt"
    [ "$BG_DOWNLOAD" = 0 ] ||
        printf 'kel-queue 1\ndownload queued %s\n' "$NEAR_UUID" >"$WORK/kel_queue.txt"
    (cd "$WORK" && DISPLAY=$DISPLAY_NUMBER QT_QPA_PLATFORM=xcb exec "$PORTAL" \
        >"$DATA/portal.out" 2>&1) &
    pid=$!
    limit_portal "$pid"
    DISPLAY=$DISPLAY_NUMBER /usr/bin/python3 "$ROOT/bench/netwm_ping.py" --pid "$pid" \
        --interval-ms "$PING_MS" --settle-s "$SETTLE_S" >"$DATA/ping.out" 2>"$DATA/ping.err" &
    ping_pid=$!
    DISPLAY=$DISPLAY_NUMBER /usr/bin/python3 "$ROOT/bench/gui_drive.py" --pid "$pid" \
        --seconds "$DRIVE_S" >"$DATA/drive.out" 2>"$DATA/drive.err" || {
        cat "$DATA/drive.err" >&2
        kill "$pid" 2>/dev/null || true
        die "the input helper failed"
    }
    wait "$pid" || true
    wait "$ping_pid" || {
        cat "$DATA/ping.out" "$DATA/ping.err" >&2
        die "the ping helper failed (no window of the launcher seen?)"
    }
    fetched=$(du -sb "$WORK/$NEAR_UUID" 2>/dev/null | cut -f1)
    [ "$BG_DOWNLOAD" = 0 ] || [ "${fetched:-0}" -gt 1048576 ] ||
        die "the download did not run behind the window"
    say "run $run: $(cat "$DATA/drive.out"), $((${fetched:-0} / 1048576)) MiB fetched meanwhile"
    bg_worst=$(worse "$bg_worst" "$(cat "$DATA/ping.out")")
    run=$((run + 1))
done
cp "$DATA/library.small.db" "$SERVED/library.db"

row() { # name result-line
    printf '%-28s %10s %8s %10s %14s %8s %5s %13s %8s\n' "$1" "$(field "$2" largest_ms) ms" \
        "$(field "$2" at_s) s" "$(field "$2" startup_ms) ms" \
        "$(field "$2" after_ms) ms @$(field "$2" after_at_s)" "$(field "$2" answered)" \
        "$(field "$2" lost)" "$(field "$2" lost_longest_ms) ms" "<= 50 ms"
}
echo "responsiveness: _NET_WM_PING every $PING_MS ms under Xvfb, from start to exit; worst of $RUNS"
printf '%-28s %10s %8s %10s %14s %8s %5s %13s %8s\n' "run" "largest" "when" "start-up" \
    "after start-up" "answered" "lost" "lost, longest" "target"
row "download, $BIG_MIB MiB near link" "$dl_worst"
row "verify, $VERIFY_COUNT x $VERIFY_MIB MiB warm" "$rep_worst"
row "filter+scroll $GAMES, download" "$bg_worst"
