#!/bin/sh
# Download benchmark: one game of one 512 MiB file and 200 files of 64 KiB,
# with a small client build, served by nginx on 127.0.0.1. In one run it
# times
#   - the launcher's unattended download (-uuid X -download -start) against
#     curl | tee | md5sum fetching, storing and hashing the same files;
#   - the launcher's repair run (-uuid X -repair -start) on the installed
#     game against md5sum checking the same files;
# and reports the launcher's peak memory (/usr/bin/time -v). Each figure is
# the best of RUNS runs. Targets: download <= 1.0 x curl, repair <= 1.25 x
# md5sum, peak memory <= 64 MiB.
#
# usage: bench/download_bench.sh [build dir] [runs]
# Environment: BIG_MIB (default 512), SMALL_COUNT (200), SMALL_KIB (64),
# BENCH_TMP (parent of the scratch folder, default $TMPDIR or /tmp).
# Needs nginx, curl, sqlite3, md5sum and /usr/bin/time (scripts/install-deps.sh).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
RUNS=${2:-3}
BIG_MIB=${BIG_MIB:-512}
SMALL_COUNT=${SMALL_COUNT:-200}
SMALL_KIB=${SMALL_KIB:-64}
NGINX=/usr/sbin/nginx
UUID=BENCH-1
NICK=bench
PLATFORM=2 # linux
CLIENT=client_linux_1_0

for tool in "$NGINX" curl sqlite3 md5sum /usr/bin/time shuf; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "download_bench: $tool is needed (scripts/install-deps.sh)" >&2
        exit 1
    }
done

cmake --build "$BUILD" --target kel_portal >/dev/null 2>&1
PORTAL="$BUILD/kel_portal"

DATA=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/download_bench.XXXXXX")
NGINX_PID=""
cleanup() {
    if [ -n "$NGINX_PID" ]; then
        kill "$NGINX_PID" 2>/dev/null || true
        wait "$NGINX_PID" 2>/dev/null || true
    fi
    rm -rf "$DATA"
}
trap cleanup EXIT INT TERM

SERVED="$DATA/served"
GAME="$SERVED/$NICK"

md5_of() { md5sum "$1" | cut -d' ' -f1; }
size_of() { stat -c %s "$1"; }
now_ns() { date +%s%N; }

# --- the published content --------------------------------------------
echo "download_bench: writing ${BIG_MIB} MiB + ${SMALL_COUNT} x ${SMALL_KIB} KiB to $DATA" >&2
mkdir -p "$GAME/small" "$SERVED/$CLIENT"
head -c "$((BIG_MIB * 1024 * 1024))" /dev/urandom >"$GAME/big.bin"
i=1
while [ "$i" -le "$SMALL_COUNT" ]; do
    head -c "$((SMALL_KIB * 1024))" /dev/urandom >"$GAME/small/$(printf 'f%03d.bin' "$i")"
    i=$((i + 1))
done
sqlite3 "$GAME/game.kel" "CREATE TABLE settings (uuid TEXT); INSERT INTO settings VALUES ('$UUID');"
# The client records where it ran, so each run can be checked.
printf '#!/bin/sh\npwd -P > started.txt\n' >"$SERVED/$CLIENT/kel_client"

# Game files, relative to the game folder, in manifest order.
(cd "$GAME" && { echo game.kel; echo big.bin; ls small/* ; }) >"$DATA/files.txt"

{
    echo "BEGIN;"
    echo "CREATE TABLE files (filepath TEXT, crc TEXT, size INTEGER, platform INTEGER);"
    echo "CREATE TABLE editable (filepath TEXT, platform INTEGER);"
    while read -r f; do
        echo "INSERT INTO files VALUES ('$f', '$(md5_of "$GAME/$f")', $(size_of "$GAME/$f"), $PLATFORM);"
    done <"$DATA/files.txt"
    echo "COMMIT;"
} | sqlite3 "$GAME/patch.db"

sqlite3 "$SERVED/library.db" <<EOF
CREATE TABLE games (title TEXT, uuid TEXT, nickname TEXT, icon BLOB, description BLOB,
                    kel_major_version INTEGER, kel_minor_version INTEGER);
INSERT INTO games VALUES ('Benchmark', '$UUID', '$NICK', NULL, '', 1, 0);
CREATE TABLE clients (name TEXT, filepath TEXT, crc TEXT, size INTEGER);
INSERT INTO clients VALUES ('$CLIENT', '$CLIENT/kel_client',
    '$(md5_of "$SERVED/$CLIENT/kel_client")', $(size_of "$SERVED/$CLIENT/kel_client"));
EOF

# Checksum list of every file a run brings in, for md5sum -c.
{
    echo "$(md5_of "$SERVED/$CLIENT/kel_client")  kel_client"
    while read -r f; do echo "$(md5_of "$GAME/$f")  $NICK/$f"; done <"$DATA/files.txt"
} >"$DATA/sums.txt"

# --- nginx on a free loopback port ---------------------------------------
start_nginx() {
    tries=0
    while [ $tries -lt 10 ]; do
        tries=$((tries + 1))
        PORT=$(shuf -i 20000-60999 -n 1)
        mkdir -p "$DATA/nginx"
        {
            [ "$(id -u)" -eq 0 ] && echo "user root;"
            echo "daemon off; master_process off; worker_processes 1;"
            echo "pid $DATA/nginx/nginx.pid;"
            echo "error_log $DATA/nginx/error.log warn;"
            echo "events { worker_connections 64; }"
            echo "http {"
            echo "  access_log off; default_type application/octet-stream; gzip off;"
            echo "  sendfile on; tcp_nopush on;"
            echo "  client_body_temp_path $DATA/nginx/body;"
            for m in proxy fastcgi uwsgi scgi; do
                "$NGINX" -V 2>&1 | grep -q -- "--without-http_${m}_module" ||
                    echo "  ${m}_temp_path $DATA/nginx/$m;"
            done
            echo "  server { listen 127.0.0.1:$PORT; root $SERVED; location / { } }"
            echo "}"
        } >"$DATA/nginx/nginx.conf"
        "$NGINX" -p "$DATA/nginx/" -e "$DATA/nginx/error.log" -c "$DATA/nginx/nginx.conf" &
        NGINX_PID=$!
        waited=0
        while [ $waited -lt 50 ]; do
            if curl -s -o /dev/null "http://127.0.0.1:$PORT/library.db"; then return 0; fi
            kill -0 "$NGINX_PID" 2>/dev/null || break
            sleep 0.1
            waited=$((waited + 1))
        done
        kill "$NGINX_PID" 2>/dev/null || true
        wait "$NGINX_PID" 2>/dev/null || true
        NGINX_PID=""
    done
    echo "download_bench: nginx did not start:" >&2
    cat "$DATA/nginx/error.log" >&2 || true
    exit 1
}
start_nginx
BASE="http://127.0.0.1:$PORT"

WORK="$DATA/work"
mkdir -p "$WORK"
printf '[web]\nurl = http://127.0.0.1\nport = %s\n' "$PORT" >"$WORK/kel_portal.ini"

# Runs the launcher in $WORK with the given switches under /usr/bin/time -v;
# sets MS (wall time) and KIB (peak resident memory).
run_portal() {
    rm -f "$WORK/$UUID/started.txt"
    start=$(now_ns)
    (cd "$WORK" && QT_QPA_PLATFORM=offscreen /usr/bin/time -v -o "$DATA/time.txt" \
        "$PORTAL" "$@" >"$DATA/portal.out" 2>&1) || {
        echo "download_bench: the launcher failed:" >&2
        cat "$DATA/portal.out" "$DATA/time.txt" >&2
        exit 1
    }
    MS=$((($(now_ns) - start) / 1000000))
    KIB=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$DATA/time.txt")
    # The client is started detached: give it a moment to leave its mark.
    waited=0
    while [ ! -f "$WORK/$UUID/started.txt" ] && [ $waited -lt 100 ]; do
        sleep 0.05
        waited=$((waited + 1))
    done
    [ -f "$WORK/$UUID/started.txt" ] || { echo "download_bench: the client did not start" >&2; exit 1; }
    (cd "$WORK/$UUID" && md5sum -c --quiet "$DATA/sums.txt") || {
        echo "download_bench: the installed game differs from the published one" >&2
        exit 1
    }
}

# Fetches every file of a run with curl | tee | md5sum into $DATA/curl.
run_curl() {
    rm -rf "$DATA/curl"
    mkdir -p "$DATA/curl/$NICK/small"
    start=$(now_ns)
    curl -sS --fail "$BASE/library.db" | tee "$DATA/curl/library.db" | md5sum >/dev/null
    curl -sS --fail "$BASE/$CLIENT/kel_client" | tee "$DATA/curl/kel_client" | md5sum >/dev/null
    curl -sS --fail "$BASE/$NICK/patch.db" | tee "$DATA/curl/$NICK/patch.db" | md5sum >/dev/null
    while read -r f; do
        curl -sS --fail "$BASE/$NICK/$f" | tee "$DATA/curl/$NICK/$f" | md5sum >/dev/null
    done <"$DATA/files.txt"
    MS=$((($(now_ns) - start) / 1000000))
}

run_md5sum() {
    start=$(now_ns)
    (cd "$WORK/$UUID" && md5sum -c --quiet "$DATA/sums.txt")
    MS=$((($(now_ns) - start) / 1000000))
}

min() { if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }

dl_ms="" dl_kib="" curl_ms="" rep_ms="" rep_kib="" sum_ms=""
run=1
while [ "$run" -le "$RUNS" ]; do
    echo "download_bench: run $run of $RUNS" >&2
    rm -rf "${WORK:?}/$UUID" "$WORK/library.db" "$WORK/kel.log"
    run_portal -uuid "$UUID" -download -start
    dl_ms=$(min "$dl_ms" "$MS")
    dl_kib=$(min "$dl_kib" "$KIB")
    run_curl
    curl_ms=$(min "$curl_ms" "$MS")
    run_portal -uuid "$UUID" -repair -start
    rep_ms=$(min "$rep_ms" "$MS")
    rep_kib=$(min "$rep_kib" "$KIB")
    run_md5sum
    sum_ms=$(min "$sum_ms" "$MS")
    run=$((run + 1))
done

awk -v big="$BIG_MIB" -v n="$SMALL_COUNT" -v k="$SMALL_KIB" \
    -v dl="$dl_ms" -v curl="$curl_ms" -v rep="$rep_ms" -v sum="$sum_ms" \
    -v dlk="$dl_kib" -v repk="$rep_kib" 'BEGIN {
    mib = big + n * k / 1024
    printf "content: %d MiB file + %d x %d KiB (%.1f MiB), best of runs\n", big, n, k, mib
    printf "%-28s %10s %10s %8s %8s\n", "measure", "launcher", "reference", "ratio", "target"
    printf "%-28s %8d ms %8d ms %8.2f %8s\n", "download vs curl|tee|md5sum", dl, curl, dl / curl, "<= 1.00"
    printf "%-28s %8d ms %8d ms %8.2f %8s\n", "repair vs md5sum", rep, sum, rep / sum, "<= 1.25"
    printf "%-28s %7.1f MiB %10s %8s %8s\n", "peak memory, download", dlk / 1024, "", "", "<= 64"
    printf "%-28s %7.1f MiB %10s %8s %8s\n", "peak memory, repair", repk / 1024, "", "", "<= 64"
    printf "throughput: download %.0f MiB/s, curl %.0f MiB/s, repair %.0f MiB/s, md5sum %.0f MiB/s\n",
        mib * 1000 / dl, mib * 1000 / curl, mib * 1000 / rep, mib * 1000 / sum
}'
