#!/bin/sh
# Far-link benchmark: a game published with kel_publish (files of 8 MiB and
# more with a chunk index), served by nginx on 127.0.0.1 behind
# bench/farlink_proxy.py (40 ms round trip, 200 Mbit/s per direction shared
# by every connection). In the same run it times the launcher's unattended
# download (-uuid X -download -start, into an empty folder) against aria2c
# fetching the same files (library, client, manifest, game files) over the
# same link, checking each one's MD5 (checksum=md5=... per file in an input
# file), and prints the time the line alone would need (the line ideal:
# every byte at the line's rate, plus one round trip). Each figure is the
# best of RUNS runs; the load average is printed beside them.
#
# The game is GAME_DIR (e.g. SuperTuxKart's data unpacked from Debian's
# supertuxkart-data) or, without it, SMALL_COUNT files of SMALL_KIB KiB and
# one of BIG_MIB MiB. RATE holds every connection of the server to that rate
# (nginx's limit_rate, e.g. 1m): a server or path that limits each
# connection, where only requests in parallel go faster.
#
# nginx logs each request of the launcher's last run with its connection
# and whether it came pipelined behind another on that connection: the
# figures line shows the connections it used, the most requests it had on
# one connection, and how many came pipelined.
#
# usage: bench/farlink_bench.sh [build dir] [runs]
# Environment: GAME_DIR, SMALL_COUNT (600), SMALL_KIB (64), BIG_MIB (64),
# RATE (none), RTT_MS (40), MBIT (200), CONNECTIONS ([web] connections in
# kel_portal.ini, unset = the default), ARIA2_OPTS (-j8), NO_ARIA2 (set: the
# launcher alone), BENCH_TMP (parent of the scratch folder).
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
ARIA2_OPTS=${ARIA2_OPTS:--j8}
UUID="FAR-1"
NICK=far

need_tools "$NGINX" curl sqlite3 md5sum /usr/bin/time shuf /usr/bin/python3
[ -n "${NO_ARIA2:-}" ] || need_tools aria2c
build_portal "${1:-}"
cmake --build "$BUILD" --target kel_publish >/dev/null 2>&1 || die "building kel_publish failed"
make_scratch
SOURCE="$DATA/source"
FILES="$SOURCE/games/$NICK/files"
mkdir -p "$FILES" "$SOURCE/clients/$CLIENT"
printf '#!/bin/sh\npwd -P > started.txt\n' >"$SOURCE/clients/$CLIENT/kel_client"
printf '[game]\ntitle = Far\nuuid = %s\nplatforms = linux\n' "$UUID" >"$SOURCE/games/$NICK/game.ini"

if [ -n "${GAME_DIR:-}" ]; then
    say "linking $GAME_DIR into the source"
    cp -al "$GAME_DIR/." "$FILES/"
    # Links into other packages (fonts) are not the game's own files.
    find "$FILES" -type l -delete
    WHAT=$(basename "$GAME_DIR")
else
    say "writing $SMALL_COUNT x $SMALL_KIB KiB + $BIG_MIB MiB"
    [ "$BIG_MIB" -eq 0 ] || random_file "$FILES/big.bin" "$((BIG_MIB * 1024 * 1024))"
    if [ "$SMALL_COUNT" -gt 0 ]; then
        mkdir -p "$FILES/data"
        head -c "$((SMALL_COUNT * SMALL_KIB * 1024))" /dev/urandom |
            (cd "$FILES/data" && split -b "$((SMALL_KIB * 1024))" -a 4 -d --additional-suffix=.bin - f)
    fi
    WHAT="$SMALL_COUNT x $SMALL_KIB KiB + $BIG_MIB MiB"
fi
say "publishing"
"$BUILD/tools/kel_publish" "$SOURCE" "$DATA/out" >/dev/null || die "kel_publish failed"
SERVED="$DATA/out/current"

NGINX_HTTP_EXTRA="  log_format conn '\$connection \$connection_requests \$pipe \$status';
  access_log $DATA/nginx/access.log conn;${RATE:+
  limit_rate $RATE;}"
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

# Every file a launcher's run fetches, with its MD5 and size, as the
# published manifest names them.
sqlite3 -separator ' ' "$SERVED/$NICK/patch.db" "SELECT crc, size, filepath FROM files" >"$DATA/files.txt"
awk -v n="$NICK" '{ s = $0; sub(/^[^ ]+ [^ ]+ /, "", s); print $1 "  " n "/" s }' "$DATA/files.txt" >"$DATA/sums"
BYTES=$(
    {
        size_of "$SERVED/library.db"
        size_of "$SERVED/$CLIENT/kel_client"
        size_of "$SERVED/$NICK/patch.db"
        cut -d' ' -f2 "$DATA/files.txt"
    } | awk '{ s += $1 } END { print s }'
)
FILES_COUNT=$((3 + $(wc -l <"$DATA/files.txt")))

aria_entry() { # url-path out-path md5
    printf '%s/%s\n  out=%s\n  checksum=md5=%s\n' "$FAR" "$1" "$2" "$3"
}
{
    aria_entry library.db library.db "$(md5_of "$SERVED/library.db")"
    aria_entry "$CLIENT/kel_client" "$UUID/kel_client" "$(md5_of "$SERVED/$CLIENT/kel_client")"
    aria_entry "$NICK/patch.db" "$UUID/$NICK/patch.db" "$(md5_of "$SERVED/$NICK/patch.db")"
    awk -v far="$FAR" -v uuid="$UUID" -v nick="$NICK" '{
        s = $0; sub(/^[^ ]+ [^ ]+ /, "", s)
        u = s; gsub(/%/, "%25", u); gsub(/ /, "%20", u); gsub(/#/, "%23", u)
        printf "%s/%s/%s\n  out=%s/%s/%s\n  checksum=md5=%s\n", far, nick, u, uuid, nick, s, $1 }' \
        "$DATA/files.txt"
} >"$DATA/aria2.txt"

run_aria2() {
    rm -rf "$DATA/aria2"
    start=$(now_ns)
    # shellcheck disable=SC2086 # ARIA2_OPTS is a list of switches
    aria2c $ARIA2_OPTS --input-file="$DATA/aria2.txt" --dir="$DATA/aria2" \
        --allow-overwrite=true --auto-file-renaming=false --file-allocation=none \
        --console-log-level=warn --summary-interval=0 --download-result=hide \
        >"$DATA/aria2.out" 2>&1 || {
        cat "$DATA/aria2.out" >&2
        die "aria2c failed"
    }
    MS=$((($(now_ns) - start) / 1000000))
    (cd "$DATA/aria2/$UUID" && md5sum -c --quiet "$DATA/sums") ||
        die "aria2c's copy differs from the published game"
}

portal_ms="" aria_ms="" portal_kib=""
run=1
while [ "$run" -le "$RUNS" ]; do
    say "run $run of $RUNS: launcher"
    forget_game "$UUID"
    : >"$DATA/nginx/access.log"
    run_portal -uuid "$UUID" -download -start
    [ -f "$WORK/$UUID/started.txt" ] || sleep 1
    rm -f "$WORK/$UUID/started.txt"
    (cd "$WORK/$UUID" && md5sum -c --quiet "$DATA/sums") || die "the launcher's copy differs"
    cp "$DATA/nginx/access.log" "$DATA/portal_access.log"
    portal_ms=$(min "$portal_ms" "$MS")
    portal_kib=$KIB
    if [ -z "${NO_ARIA2:-}" ]; then
        say "run $run of $RUNS: aria2c $ARIA2_OPTS"
        run_aria2
        aria_ms=$(min "$aria_ms" "$MS")
    fi
    run=$((run + 1))
done
[ -n "$aria_ms" ] || aria_ms=0

CONNS=$(awk '{ print $1 }' "$DATA/portal_access.log" | sort -u | wc -l)
PIPED=$(awk '$3 == "p"' "$DATA/portal_access.log" | wc -l)
REQS=$(wc -l <"$DATA/portal_access.log")

awk -v what="$WHAT" -v files="$FILES_COUNT" -v rate="${RATE:-none}" \
    -v bytes="$BYTES" -v rtt="$RTT_MS" -v mbit="$MBIT" -v runs="$RUNS" -v opts="$ARIA2_OPTS" \
    -v p="$portal_ms" -v a="$aria_ms" -v conns="$CONNS" -v piped="$PIPED" -v reqs="$REQS" \
    -v kib="$portal_kib" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
    line = bytes * 8 / (mbit * 1e6) + rtt / 1000
    printf "far link: %d ms round trip, %d Mbit/s shared, per connection %s; %s (%d files, %.1f MiB), best of %d; load %s\n",
        rtt, mbit, rate, what, files, bytes / 1048576, runs, load
    printf "%-22s %10s %10s\n", "", "time", "x line"
    printf "%-22s %8.1f s %10s\n", "line ideal", line, "1.00"
    printf "%-22s %8.1f s %10.2f   (%d requests on %d connections, %d pipelined; peak %.1f MiB)\n",
        "launcher", p / 1000, p / 1000 / line, reqs, conns, piped, kib / 1024
    if (a > 0)
        printf "%-22s %8.1f s %10.2f\n", "aria2c " opts, a / 1000, a / 1000 / line
}'
