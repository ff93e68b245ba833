# Shared parts of the download benchmarks (sourced, not run): a scratch
# folder, published games, nginx on a free loopback port, and runs of the
# launcher's unattended entry point. Every script that sources this sets
# BENCH_NAME first and may set BUILD from its first argument.
#
# Layout of the scratch folder $DATA:
#   served/              what nginx serves (library.db, client, games)
#   served/<nick>/       one published game: game files, game.kel, patch.db
#   work/                the launcher's working folder (kel_portal.ini)
#   nginx/               nginx's configuration, logs and pid

ROOT=$(cd "$(dirname "$0")/.." && pwd)
NGINX=/usr/sbin/nginx
PLATFORM=2 # linux
CLIENT=client_linux_1_0

say() { echo "$BENCH_NAME: $*" >&2; }
die() {
    say "$*"
    exit 1
}

need_tools() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || die "$tool is needed (scripts/install-deps.sh)"
    done
}

md5_of() { md5sum "$1" | cut -d' ' -f1; }
sha256_of() { sha256sum "$1" | cut -d' ' -f1; }
size_of() { stat -c %s "$1"; }
now_ns() { date +%s%N; }
min() { if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }

# Builds the launcher in the build folder given (or ./build) and sets PORTAL.
build_portal() {
    BUILD=$(cd "${1:-$ROOT/build}" && pwd) || die "no build folder ${1:-$ROOT/build}"
    cmake --build "$BUILD" --target kel_portal >/dev/null 2>&1 ||
        die "building kel_portal in $BUILD failed"
    PORTAL="$BUILD/kel_portal"
}

# Creates the scratch folder and removes it, with every process listed in
# BG_PIDS, when the script ends.
BG_PIDS=""
NGINX_PID=""
make_scratch() {
    DATA=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/$BENCH_NAME.XXXXXX")
    SERVED="$DATA/served"
    WORK="$DATA/work"
    mkdir -p "$SERVED/$CLIENT" "$WORK"
    trap cleanup EXIT
    trap 'exit 1' INT TERM
    # The client records where it ran, so each run can be checked.
    printf '#!/bin/sh\npwd -P > started.txt\n' >"$SERVED/$CLIENT/kel_client"
    : >"$DATA/games.sql"
}
cleanup() {
    for pid in $BG_PIDS $NGINX_PID; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$DATA"
}

# Writes a file of random bytes.
random_file() { # path bytes
    mkdir -p "$(dirname "$1")"
    head -c "$2" /dev/urandom >"$1"
}

# Publishes the files already under served/<nick>/ as a game: writes its
# game.kel and patch.db, adds it to the library, and writes
# $DATA/<nick>.files (its files, manifest order), $DATA/<nick>.md5 (md5sum's
# lines for them, relative to the game folder) and $DATA/<nick>.sums (an
# md5sum -c list of every file a download of it brings in, relative to
# work/<uuid>, where the client and the game folder <nick>/ are installed).
publish_game() { # nick uuid
    game="$SERVED/$1"
    sqlite3 "$game/game.kel" "CREATE TABLE settings (uuid TEXT); INSERT INTO settings VALUES ('$2');"
    (cd "$game" && { echo game.kel; find . -type f ! -name game.kel ! -name patch.db | sed 's|^\./||' | sort; }) \
        >"$DATA/$1.files"
    # One md5sum and one stat for all files: a game may have thousands.
    (cd "$game" && tr '\n' '\0' <"$DATA/$1.files" | xargs -0 md5sum) >"$DATA/$1.md5"
    (cd "$game" && tr '\n' '\0' <"$DATA/$1.files" | xargs -0 stat -c %s) >"$DATA/$1.sizes"
    {
        echo "BEGIN;"
        echo "CREATE TABLE files (filepath TEXT, crc TEXT, size INTEGER, platform INTEGER);"
        echo "CREATE TABLE editable (filepath TEXT, platform INTEGER);"
        paste -d' ' "$DATA/$1.md5" "$DATA/$1.sizes" | awk -v p="$PLATFORM" \
            '{ printf "INSERT INTO files VALUES (\x27%s\x27, \x27%s\x27, %s, %s);\n", $2, $1, $3, p }'
        echo "COMMIT;"
    } | sqlite3 "$game/patch.db"
    {
        echo "$(md5_of "$SERVED/$CLIENT/kel_client")  kel_client"
        awk -v n="$1" '{ print $1 "  " n "/" $2 }' "$DATA/$1.md5"
    } >"$DATA/$1.sums"
    echo "INSERT INTO games VALUES ('Benchmark $1', '$2', '$1', NULL, '', 1, 0);" >>"$DATA/games.sql"
}

# Writes library.db with every published game and the client.
write_library() {
    rm -f "$SERVED/library.db"
    {
        echo "CREATE TABLE games (title TEXT, uuid TEXT, nickname TEXT, icon BLOB, description BLOB,"
        echo "                    kel_major_version INTEGER, kel_minor_version INTEGER);"
        cat "$DATA/games.sql"
        echo "CREATE TABLE clients (name TEXT, filepath TEXT, crc TEXT, size INTEGER);"
        echo "INSERT INTO clients VALUES ('$CLIENT', '$CLIENT/kel_client',"
        echo "    '$(md5_of "$SERVED/$CLIENT/kel_client")', $(size_of "$SERVED/$CLIENT/kel_client"));"
    } | sqlite3 "$SERVED/library.db"
}

# Writes the start of an nginx configuration that runs in the foreground
# with everything under DIR (pid, error log, temporary folders), up to and
# including the opening of the http block: nginx_conf_head DIR CONNECTIONS.
nginx_conf_head() {
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    echo "daemon off; master_process off; worker_processes 1;"
    echo "pid $1/nginx.pid;"
    echo "error_log $1/error.log warn;"
    echo "events { worker_connections $2; }"
    echo "http {"
    echo "  default_type application/octet-stream; gzip off;"
    echo "  client_body_temp_path $1/body;"
    for m in proxy fastcgi uwsgi scgi; do
        "$NGINX" -V 2>&1 | grep -q -- "--without-http_${m}_module" ||
            echo "  ${m}_temp_path $1/$m;"
    done
}

# Starts nginx in DIR on a free loopback port: the configuration's head
# (nginx_conf_head DIR CONNECTIONS), then what the function named WRITER
# prints when called with the port, then the end of the http block. Sets
# STARTED_PORT and STARTED_PID once nginx answers; dies when it never does.
start_nginx_in() { # DIR WRITER CONNECTIONS
    tries=0
    mkdir -p "$1"
    while [ $tries -lt 10 ]; do
        tries=$((tries + 1))
        STARTED_PORT=$(shuf -i 20000-60999 -n 1)
        {
            nginx_conf_head "$1" "$3"
            "$2" "$STARTED_PORT"
            echo "}"
        } >"$1/nginx.conf"
        "$NGINX" -p "$1/" -e "$1/error.log" -c "$1/nginx.conf" &
        STARTED_PID=$!
        waited=0
        while [ $waited -lt 50 ]; do
            if curl -s -o /dev/null "http://127.0.0.1:$STARTED_PORT/library.db"; then return 0; fi
            kill -0 "$STARTED_PID" 2>/dev/null || break
            sleep 0.1
            waited=$((waited + 1))
        done
        kill "$STARTED_PID" 2>/dev/null || true
        wait "$STARTED_PID" 2>/dev/null || true
    done
    cat "$1/error.log" >&2 || true
    die "nginx in $1 did not start"
}

# Starts nginx serving served/ on a free loopback port (sets PORT). Extra
# lines for the http block come from NGINX_HTTP_EXTRA; the access log is
# off unless NGINX_HTTP_EXTRA sets one.
served_server() { # port
    echo "  sendfile on; tcp_nopush on; keepalive_requests 100000;"
    echo "${NGINX_HTTP_EXTRA:-  access_log off;}"
    echo "  server { listen 127.0.0.1:$1; root $SERVED; location / { } }"
}
start_nginx() {
    start_nginx_in "$DATA/nginx" served_server 256
    PORT=$STARTED_PORT
    NGINX_PID=$STARTED_PID
}

# Points the launcher's working folder at a server port. CONNECTIONS, when
# set, goes into the file as the number of transfers at once.
use_port() { # port
    printf '[web]\nurl = http://127.0.0.1\nport = %s\n' "$1" >"$WORK/kel_portal.ini"
    if [ -n "${CONNECTIONS:-}" ]; then
        printf 'connections = %s\n' "$CONNECTIONS" >>"$WORK/kel_portal.ini"
    fi
}

# Forgets what earlier runs installed for a game.
forget_game() { # uuid
    rm -rf "${WORK:?}/$1" "$WORK/library.db" "$WORK/kel.log"
}

# Runs the launcher in $WORK with the given switches under /usr/bin/time -v
# (QT_QPA_PLATFORM defaults to offscreen); sets MS (wall time) and KIB (peak
# resident memory). Fails when the launcher fails.
# Every launcher a bench starts ends within PORTAL_LIMIT_S seconds (600
# unless set): one that hangs fails the bench rather than holding it, and
# the machine, for good.
PORTAL_LIMIT_S=${PORTAL_LIMIT_S:-600}

# Runs the launcher in the foreground under the limit; its exit status is
# 124 or 137 when the limit ended it.
portal_limited() {
    timeout -k 5 "$PORTAL_LIMIT_S" "$PORTAL" "$@"
}

# For a launcher started in the background whose own process id the bench
# needs (to kill it at a chosen moment, or to find its window): kills it
# once the limit has passed. The watcher goes with the other background
# processes when the script ends.
limit_portal() { # pid
    (
        trap 'kill "$nap" 2>/dev/null; exit 0' TERM
        sleep "$PORTAL_LIMIT_S" &
        nap=$!
        wait "$nap" && kill -KILL "$1" 2>/dev/null &&
            echo "$BENCH_NAME: the launcher ran past ${PORTAL_LIMIT_S} s and was killed" >&2
    ) &
    BG_PIDS="$BG_PIDS $!"
}

run_portal() {
    start=$(now_ns)
    (cd "$WORK" && QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} /usr/bin/time -v -o "$DATA/time.txt" \
        timeout -k 5 "$PORTAL_LIMIT_S" "$PORTAL" "$@" >"$DATA/portal.out" 2>&1) || {
        cat "$DATA/portal.out" "$DATA/time.txt" >&2
        die "the launcher failed (or ran past ${PORTAL_LIMIT_S} s)"
    }
    MS=$((($(now_ns) - start) / 1000000))
    KIB=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$DATA/time.txt")
}

# Checks that a finished -start run installed the game whole and started
# its client (which is started detached: give it a moment to leave its mark).
check_installed() { # nick uuid
    waited=0
    while [ ! -f "$WORK/$2/started.txt" ] && [ $waited -lt 100 ]; do
        sleep 0.05
        waited=$((waited + 1))
    done
    [ -f "$WORK/$2/started.txt" ] || die "the client did not start"
    rm -f "$WORK/$2/started.txt"
    (cd "$WORK/$2" && md5sum -c --quiet "$DATA/$1.sums") ||
        die "the installed game differs from the published one"
}

# The first version of the one-file game: $BIG random bytes kept as
# $DATA/v0.bin (each change starts from them), published as $GAME/big.bin
# with the game's marker and the library.
publish_first_big_version() {
    mkdir -p "$GAME"
    say "writing $BIG_MIB MiB to $DATA"
    random_file "$DATA/v0.bin" "$BIG"
    cp "$DATA/v0.bin" "$GAME/big.bin"
    publish_game "$NICK" "$UUID"
    write_library
    publish_big_version
}

# Publishes $GAME/big.bin as one version of a one-file game with
# bench/delta_bench ($HELPER): the file and its chunk index as objects under
# $SERVED, and a manifest whose row names the index and, as kel_publish
# writes it, the file's SHA-256. Sets INDEX, CHUNKS and SHA256.
publish_big_version() {
    # shellcheck disable=SC2046 # three words, split on purpose
    set -- $("$HELPER" "$GAME/big.bin" "$SERVED")
    INDEX=$1
    CHUNKS=$2
    SHA256=$3
    rm -f "$GAME/patch.db"
    sqlite3 "$GAME/patch.db" <<SQL
CREATE TABLE files (filepath TEXT, crc TEXT, size INTEGER, platform INTEGER, sha256 TEXT, chunks_sha256 TEXT);
CREATE TABLE editable (filepath TEXT, platform INTEGER);
INSERT INTO files VALUES ('game.kel', '$(md5_of "$GAME/game.kel")', $(size_of "$GAME/game.kel"), $PLATFORM, '$(sha256_of "$GAME/game.kel")', NULL);
INSERT INTO files VALUES ('big.bin', '$(md5_of "$GAME/big.bin")', $(size_of "$GAME/big.bin"), $PLATFORM, '$SHA256', '$INDEX');
SQL
}
