#!/bin/sh
# Compressed objects, on the data of real games (Debian's game-data
# packages, unpacked in GAMEDATA as bench/delivery_bench.sh leaves them)
# and on data that does not compress. For each game it publishes the game
# alone twice, plain and with --compress, and reports:
#   wire / game       bytes nginx sent for a first install of the
#                     --compress tree on loopback ($bytes_sent, headers
#                     included) over the game's bytes
#                       target <= 0.6 for 0ad, <= 1.01 for data that does not compress
#   tree growth       the --compress tree over the plain tree (du -sb, hard
#                     links once)
#   compress time     the --compress publish's wall time minus the plain one's
#   install time      the launcher's first install of the --compress tree
#                     against the plain tree's, on loopback
# Then, on a game of random bytes (INCOMPRESSIBLE_MIB in one file and 200
# files of 64 KiB), the far-link time of a first install through
# bench/farlink_proxy.py (RTT_MS, MBIT) of the --compress tree over the
# plain tree's (target <= 1.05), best of RUNS each, the two taking turns so
# that a change in the machine's load meets both.
#
# usage: bench/compress_bench.sh [build dir]
# Environment: GAMES (default "warzone2100 supertuxkart 0ad"; empty for the
# far-link figure alone), GAMEDATA
# (/work/gamedata), INCOMPRESSIBLE_MIB (64), RUNS (2), RTT_MS (40), MBIT
# (200), BENCH_TMP (parent of the scratch folder; on GAMEDATA's file system
# the games are hard-linked, not copied).
set -eu
BENCH_NAME=compress_bench
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

GAMES=${GAMES-"warzone2100 supertuxkart 0ad"}
GAMEDATA=${GAMEDATA:-/work/gamedata}
INCOMPRESSIBLE_MIB=${INCOMPRESSIBLE_MIB:-64}
RUNS=${RUNS:-2}
RTT_MS=${RTT_MS:-40}
MBIT=${MBIT:-200}

need_tools "$NGINX" curl sqlite3 md5sum du /usr/bin/time shuf python3
build_portal "${1:-}"
cmake --build "$BUILD" --target kel_publish >/dev/null 2>&1 || die "building kel_publish failed"
PUBLISH="$BUILD/tools/kel_publish"
make_scratch

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
sum_sizes() { find "$1" -type f -print0 | xargs -0 stat -c %s | awk '{ s += $1 } END { printf "%.0f", s }'; }

# A content folder holding one game whose files are those below FROM.
make_source() { # source nick uuid from
    mkdir -p "$1/games/$2" "$1/clients/$CLIENT"
    printf '[game]\ntitle = %s\nuuid = %s\nplatforms = linux\n' "$2" "$3" >"$1/games/$2/game.ini"
    cp -al "$4" "$1/games/$2/files" 2>/dev/null || cp -a "$4" "$1/games/$2/files"
    # Links into other packages would be broken or leave the folder.
    find "$1/games" -type l -delete
    printf '#!/bin/sh\npwd -P > started.txt\n' >"$1/clients/$CLIENT/kel_client"
    chmod +x "$1/clients/$CLIENT/kel_client"
}

# Publishes; sets PUB_MS.
publish() { # source output [options]
    src=$1
    out=$2
    shift 2
    start=$(now_ns)
    "$PUBLISH" "$@" "$src" "$out" >"$DATA/publish.out" 2>&1 || {
        cat "$DATA/publish.out" >&2
        die "kel_publish failed"
    }
    PUB_MS=$((($(now_ns) - start) / 1000000))
}

# nginx serving SERVE_ROOT with an access log of bytes sent.
serve_root() { # port
    echo "  sendfile on; tcp_nopush on; keepalive_requests 100000;"
    echo "  log_format sent '\$bytes_sent \$status \$request';"
    echo "  access_log $SERVE_LOG sent;"
    echo "  server { listen 127.0.0.1:$1; root $SERVE_ROOT; location / { } }"
}
serve() { # root name; sets PORT
    SERVE_ROOT=$1
    SERVE_LOG="$DATA/nginx-$2/access.log"
    start_nginx_in "$DATA/nginx-$2" serve_root 256
    BG_PIDS="$BG_PIDS $STARTED_PID"
    PORT=$STARTED_PORT
}
sent_bytes() { awk '{ s += $1 } END { printf "%.0f", s }' "$1"; }

# A first install into an empty folder; sets MS. Checks the game byte for byte.
install() { # port uuid nick source
    rm -rf "$WORK"
    mkdir -p "$WORK"
    use_port "$1"
    run_portal -uuid "$2" -download -start
    waited=0
    while [ ! -f "$WORK/$2/started.txt" ] && [ $waited -lt 100 ]; do
        sleep 0.05
        waited=$((waited + 1))
    done
    (cd "$4/games/$3/files" && find . -type f -print0 | xargs -0 md5sum) |
        (cd "$WORK/$2/$3" && md5sum -c --quiet) || die "the install of $3 differs from its files"
}

printf '%-14s %12s %12s %9s %12s %12s %12s %10s\n' game "game bytes" "wire bytes" "wire/game" \
    "plain tree" "zst tree" "compress ms" "install" >"$DATA/report"
uuid=0
for game in $GAMES; do
    [ -d "$GAMEDATA/$game-data/usr" ] || die "$GAMEDATA/$game-data is missing (bench/delivery_bench.sh fetches it)"
    uuid=$((uuid + 1))
    src="$DATA/src-$game"
    make_source "$src" "$game" "ZST-$uuid" "$GAMEDATA/$game-data/usr"
    bytes=$(sum_sizes "$src/games/$game/files")
    say "$game: $bytes bytes; publishing plain and with --compress (load $(cut -d' ' -f1 /proc/loadavg))"
    # Warm cache for both publishes.
    find "$src/games/$game/files" -type f -print0 | xargs -0 cat >/dev/null
    publish "$src" "$DATA/plain-$game"
    plain_ms=$PUB_MS
    publish "$src" "$DATA/zst-$game" --compress
    zst_ms=$PUB_MS
    grep '^compressed:' "$DATA/publish.out" >&2 || true
    plain_tree=$(du -sb "$(readlink -f "$DATA/plain-$game/current")" | cut -f1)
    zst_tree=$(du -sb "$(readlink -f "$DATA/zst-$game/current")" | cut -f1)

    serve "$(readlink -f "$DATA/plain-$game/current")" "plain-$game"
    install "$PORT" "ZST-$uuid" "$game" "$src"
    plain_install=$MS
    serve "$(readlink -f "$DATA/zst-$game/current")" "zst-$game"
    install "$PORT" "ZST-$uuid" "$game" "$src"
    zst_install=$MS
    wire=$(grep -E ' /(objects|'"$game"')/' "$SERVE_LOG" | sent_bytes /dev/stdin)
    printf '%-14s %12s %12s %9s %12s %12s %12s %10s\n' "$game" "$bytes" "$wire" \
        "$(ratio "$wire" "$bytes")" "$plain_tree" "$zst_tree" "$((zst_ms - plain_ms))" \
        "$zst_install/$plain_install ms" >>"$DATA/report"
    rm -rf "$src" "$DATA/plain-$game" "$DATA/zst-$game" "$WORK"
done

# Random bytes: nothing compresses, so the --compress tree must cost nothing.
say "a game of random bytes ($INCOMPRESSIBLE_MIB MiB and 200 x 64 KiB) over the far link"
mkdir -p "$DATA/random"
random_file "$DATA/random/big.bin" "$((INCOMPRESSIBLE_MIB * 1024 * 1024))"
mkdir -p "$DATA/random/data"
head -c "$((200 * 64 * 1024))" /dev/urandom |
    (cd "$DATA/random/data" && split -b "$((64 * 1024))" -a 3 -d --additional-suffix=.bin - f)
src="$DATA/src-random"
make_source "$src" random ZST-R "$DATA/random"
bytes=$(sum_sizes "$src/games/random/files")
publish "$src" "$DATA/plain-random"
publish "$src" "$DATA/zst-random" --compress
grep '^compressed:' "$DATA/publish.out" >&2 || true
# A server and a far-link proxy in front of it; sets FAR_PORT and FAR_LOG.
far_link() { # tree name
    serve "$(readlink -f "$1")" "$2"
    FAR_LOG=$SERVE_LOG
    python3 "$ROOT/bench/farlink_proxy.py" --to "127.0.0.1:$PORT" --rtt-ms "$RTT_MS" \
        --mbit "$MBIT" >"$DATA/proxy-$2.out" 2>"$DATA/proxy-$2.err" &
    BG_PIDS="$BG_PIDS $!"
    waited=0
    while ! grep -q '^port ' "$DATA/proxy-$2.out" 2>/dev/null; do
        [ $waited -lt 100 ] || die "the proxy did not start: $(cat "$DATA/proxy-$2.err")"
        sleep 0.05
        waited=$((waited + 1))
    done
    FAR_PORT=$(sed -n 's/^port //p' "$DATA/proxy-$2.out")
}
far_link "$DATA/plain-random/current" far-plain
plain_port=$FAR_PORT
plain_log=$FAR_LOG
far_link "$DATA/zst-random/current" far-zst
zst_port=$FAR_PORT
zst_log=$FAR_LOG
plain_far=""
zst_far=""
run=0
while [ $run -lt "$RUNS" ]; do
    run=$((run + 1))
    install "$plain_port" ZST-R random "$src"
    plain_far=$(min "$plain_far" "$MS")
    : >"$zst_log"
    install "$zst_port" ZST-R random "$src"
    zst_far=$(min "$zst_far" "$MS")
    say "far link, run $run: plain $plain_far ms, --compress $zst_far ms (best so far; load $(cut -d' ' -f1 /proc/loadavg))"
done
FAR_WIRE=$(grep -E ' /(objects|random)/' "$zst_log" | sent_bytes /dev/stdin)
printf '%-14s %12s %12s %9s %12s %12s %12s %10s\n' random "$bytes" "$FAR_WIRE" \
    "$(ratio "$FAR_WIRE" "$bytes")" - - - "$zst_far/$plain_far ms" >>"$DATA/report"
FAR_MS=$zst_far

echo
cat "$DATA/report"
echo "far link ($RTT_MS ms, $MBIT Mbit/s), random data: --compress tree / plain tree = $(ratio "$FAR_MS" "$plain_far") (target <= 1.05)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
