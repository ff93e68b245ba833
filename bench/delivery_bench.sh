#!/bin/sh
# Delivery at scale, on the data of real games: Debian's game-data packages
# (warzone2100-data, supertuxkart-data, 0ad-data), fetched with apt-get
# download into GAMEDATA and unpacked there with dpkg-deb -x (never
# installed), published with kel_publish and served by nginx on loopback
# through the documented edge and through a LAN cache that ignores cache
# headers (bench/lancache.conf). It reports:
#   tree / input        bytes of the published tree (hard links once) over
#                       the bytes of the games' files             target <= 1.1
#   publish / sha256sum first publish's wall time over sha256sum's on the
#                       same files, page cache warm for both, the median
#                       of ROUNDS (3) rounds taken in turn        target <= 1.5
#   republish read      bytes read by a publish with nothing changed over
#                       the input (rchar, bench/readbytes.py)     target <= 0.05
#   edge origin / game  origin bytes over the edge game's size, LAUNCHERS
#                       launchers installing it at once through
#                       docs/nginx/edge.conf, the origin held to ORIGIN_RATE
#                                                                  target <= 1.05
#   LAN second / game   origin bytes of a second launcher's install through
#                       the LAN cache over the game's size        target <= 0.01
#   duplicate requests  requests of one install for content another file of
#                       the game already has                      target 0
#
# usage: bench/delivery_bench.sh [build dir]
# Environment: ROUNDS (3), GAMES (default "warzone2100 supertuxkart 0ad"), EDGE_GAME
# (warzone2100), LAUNCHERS (20), ORIGIN_RATE (25m: nginx's limit_rate, a
# 200 Mbit/s link per connection), GAMEDATA (/work/gamedata), BENCH_TMP
# (parent of the scratch folder; on GAMEDATA's file system the games are
# hard-linked into the content folder instead of copied).
set -eu
BENCH_NAME=delivery_bench
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

GAMES=${GAMES:-"warzone2100 supertuxkart 0ad"}
EDGE_GAME=${EDGE_GAME:-warzone2100}
LAUNCHERS=${LAUNCHERS:-20}
ORIGIN_RATE=${ORIGIN_RATE:-25m}
GAMEDATA=${GAMEDATA:-/work/gamedata}

need_tools "$NGINX" curl sqlite3 sha256sum apt-get dpkg-deb flock python3 du /usr/bin/time shuf
build_portal "${1:-}"
cmake --build "$BUILD" --target kel_publish >/dev/null 2>&1 || die "building kel_publish failed"
PUBLISH="$BUILD/tools/kel_publish"
READBYTES="$ROOT/bench/readbytes.py"
make_scratch

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
report() { printf '%-22s %s\n' "$1" "$2"; }

# The packages, fetched and unpacked once for every engineer on the machine.
mkdir -p "$GAMEDATA/debs"
for game in $GAMES; do
    flock "$GAMEDATA.lock" sh -c '
        set -eu
        [ -d "$1/$2-data/usr" ] && exit 0
        cd "$1/debs"
        ls "$2"-data_*.deb >/dev/null 2>&1 || apt-get download "$2-data" >&2
        rm -rf "$1/$2-data.partial"
        dpkg-deb -x "$(ls "$2"-data_*.deb | head -n 1)" "$1/$2-data.partial"
        mv "$1/$2-data.partial" "$1/$2-data"' sh "$GAMEDATA" "$game" ||
        die "could not fetch $game-data"
done

# The content folder: one game per package, its files the package's tree.
SOURCE="$DATA/source"
OUT="$DATA/output"
uuid=0
for game in $GAMES; do
    uuid=$((uuid + 1))
    mkdir -p "$SOURCE/games/$game"
    printf '[game]\ntitle = %s\nuuid = BENCH-%s\nplatforms = linux\n' "$game" "$uuid" \
        >"$SOURCE/games/$game/game.ini"
    cp -al "$GAMEDATA/$game-data/usr" "$SOURCE/games/$game/files" 2>/dev/null ||
        cp -a "$GAMEDATA/$game-data/usr" "$SOURCE/games/$game/files"
done
# Links into other packages (fonts) would be broken or leave SOURCE: the
# files alone are the games.
find "$SOURCE/games" -type l -delete
mkdir -p "$SOURCE/clients/$CLIENT"
printf '#!/bin/sh\npwd -P > started.txt\n' >"$SOURCE/clients/$CLIENT/kel_client"
chmod +x "$SOURCE/clients/$CLIENT/kel_client"
find "$SOURCE/games" -path "*/files/*" -type f -print0 >"$DATA/files.list"
INPUT=$(xargs -0 stat -c %s <"$DATA/files.list" | awk '{ s += $1 } END { printf "%.0f", s }')
say "input: $INPUT bytes in $(tr -cd '\0' <"$DATA/files.list" | wc -c) files ($GAMES)"

# Publish and sha256sum, both with the files in the page cache, ROUNDS
# times in turn: on a shared machine the load moves between two runs, and
# the median of the rounds' ratios is what is reported. Each publish is a
# first one (the output is removed before it). Processor time (user + system)
# is reported beside each, as the load does not change it much.
xargs -0 cat <"$DATA/files.list" >/dev/null
ROUNDS=${ROUNDS:-3}
PUBLISH_RATIOS=""
PUBLISH_ROUNDS=""
round=0
while [ "$round" -lt "$ROUNDS" ]; do
    round=$((round + 1))
    SHA_LOAD=$(cut -d' ' -f1 /proc/loadavg)
    start=$(now_ns)
    /usr/bin/time -o "$DATA/sha.time" -f '%U %S' sh -c 'xargs -0 sha256sum >/dev/null' <"$DATA/files.list"
    SHA_MS=$((($(now_ns) - start) / 1000000))
    rm -rf "$OUT"
    sync
    PUBLISH_LOAD=$(cut -d' ' -f1 /proc/loadavg)
    start=$(now_ns)
    /usr/bin/time -o "$DATA/publish.time" -f '%U %S' "$PUBLISH" "$SOURCE" "$OUT" >"$DATA/publish.out" 2>&1 || {
        cat "$DATA/publish.out" >&2
        die "kel_publish failed"
    }
    PUBLISH_MS=$((($(now_ns) - start) / 1000000))
    SHA_CPU=$(awk '{ printf "%.1f", $1 + $2 }' "$DATA/sha.time")
    PUBLISH_CPU=$(awk '{ printf "%.1f", $1 + $2 }' "$DATA/publish.time")
    PUBLISH_RATIOS="$PUBLISH_RATIOS $(ratio "$PUBLISH_MS" "$SHA_MS")"
    PUBLISH_ROUNDS="$PUBLISH_ROUNDS; $PUBLISH_MS ms / $SHA_MS ms (cpu $PUBLISH_CPU s / $SHA_CPU s, load $PUBLISH_LOAD / $SHA_LOAD)"
    say "publish round $round: $PUBLISH_MS ms, sha256sum $SHA_MS ms (cpu $PUBLISH_CPU s / $SHA_CPU s, load $PUBLISH_LOAD / $SHA_LOAD)"
done
PUBLISH_MEDIAN=$(printf '%s\n' $PUBLISH_RATIOS | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
TREE=$(du -sb "$(readlink -f "$OUT/current")" | cut -f1)

# Republish with nothing changed: what it reads. Files changed within the
# last second are read again by design; the packages are older.
python3 "$READBYTES" "$PUBLISH" "$SOURCE" "$OUT" >"$DATA/republish.out" 2>"$DATA/republish.err" || {
    cat "$DATA/republish.out" "$DATA/republish.err" >&2
    die "the republish failed"
}
REREAD=$(sed -n 's/^read_bytes //p' "$DATA/republish.err")

# The origin (docs/nginx/origin.conf) and servers in front of it
# (docs/nginx/edge.conf, bench/lancache.conf), each with its own nginx.
SERVED=$(readlink -f "$OUT/current")
server_from_template() { # port; the template is SERVER_TEMPLATE, the folder SERVER_DIR
    echo "  access_log $SERVER_DIR/access.log;"
    sed -e "s|@PORT@|$1|g" -e "s|@DIR@|$SERVER_DIR|g" "$SERVER_TEMPLATE"
}
start_server() { # name config-text-file; sets PORT_<name>
    SERVER_DIR="$DATA/nginx-$1"
    SERVER_TEMPLATE=$2
    start_nginx_in "$SERVER_DIR" server_from_template 1024
    BG_PIDS="$BG_PIDS $STARTED_PID"
    eval "PORT_$1=$STARTED_PORT"
}
sed -e 's|listen 80;|listen 127.0.0.1:@PORT@;|' -e "s|root /srv/kel/output/current;|root $SERVED; limit_rate $ORIGIN_RATE;|" \
    "$ROOT/docs/nginx/origin.conf" >"$DATA/origin.conf"
start_server origin "$DATA/origin.conf"
sed -e 's|listen 80;|listen 127.0.0.1:@PORT@;|' -e 's|/var/cache/nginx/kel|@DIR@/cache|' \
    -e "s|kel-origin.example.org:80|127.0.0.1:$PORT_origin|" "$ROOT/docs/nginx/edge.conf" >"$DATA/edge.conf"
start_server edge "$DATA/edge.conf"
sed -e "s|@ORIGIN@|127.0.0.1:$PORT_origin|" "$ROOT/bench/lancache.conf" >"$DATA/lancache.conf"
start_server lan "$DATA/lancache.conf"

# Bytes the origin sent since the mark.
origin_bytes() { # from-line
    tail -n +"$1" "$DATA/nginx-origin/access.log" | awk '{ s += $10 } END { printf "%.0f", s }'
}
origin_mark() { echo $(($(wc -l <"$DATA/nginx-origin/access.log") + 1)); }

edge_uuid=0
uuid=0
for game in $GAMES; do
    uuid=$((uuid + 1))
    [ "$game" = "$EDGE_GAME" ] && edge_uuid="BENCH-$uuid"
done
[ "$edge_uuid" != 0 ] || die "EDGE_GAME $EDGE_GAME is not one of GAMES"
GAME_BYTES=$(find "$SOURCE/games/$EDGE_GAME/files" -type f -print0 | xargs -0 stat -c %s |
    awk '{ s += $1 } END { printf "%.0f", s }')

# A launcher's working folder pointed at a port; installs run at once.
launcher_dir() { # name port
    mkdir -p "$DATA/launchers/$1"
    printf '[web]\nurl = http://127.0.0.1\nport = %s\n' "$2" >"$DATA/launchers/$1/kel_portal.ini"
}
install() { # name
    (cd "$DATA/launchers/$1" && QT_QPA_PLATFORM=offscreen "$PORTAL" -uuid "$edge_uuid" -download -start \
        >"$DATA/launchers/$1.out" 2>&1)
}
check_game() { # name
    (cd "$SOURCE/games/$EDGE_GAME/files" && find . -type f -print0 | xargs -0 md5sum) |
        (cd "$DATA/launchers/$1/$edge_uuid/$EDGE_GAME" && md5sum -c --quiet) ||
        die "launcher $1 did not install the game whole"
}

say "$LAUNCHERS launchers install $EDGE_GAME ($GAME_BYTES bytes) through the edge"
mark=$(origin_mark)
i=1
pids=""
while [ "$i" -le "$LAUNCHERS" ]; do
    launcher_dir "edge$i" "$PORT_edge"
    install "edge$i" &
    pids="$pids $!"
    i=$((i + 1))
done
for pid in $pids; do wait "$pid" || die "a launcher failed"; done
EDGE_ORIGIN=$(origin_bytes "$mark")
check_game edge1
rm -rf "$DATA"/launchers/edge*

say "two launchers install $EDGE_GAME one after the other through the LAN cache"
launcher_dir lan1 "$PORT_lan"
mark=$(origin_mark)
lanlog=$(($(wc -l <"$DATA/nginx-lan/access.log" 2>/dev/null || echo 0) + 1))
install lan1
check_game lan1
# Requests of the first install for the game's content and client: a
# target asked for more than once is content fetched again.
tail -n +"$lanlog" "$DATA/nginx-lan/access.log" | grep -E "\"GET /(objects/|$EDGE_GAME/)" |
    awk '{ print $7 }' >"$DATA/lan1.targets"
REQUESTS=$(wc -l <"$DATA/lan1.targets")
TARGETS=$(sort -u "$DATA/lan1.targets" | wc -l)
MANIFEST_ROWS=$(sqlite3 "$SERVED/$EDGE_GAME/patch.db" "SELECT count(*) FROM files")
DISTINCT=$(sqlite3 "$SERVED/$EDGE_GAME/patch.db" "SELECT count(DISTINCT sha256) FROM files")
launcher_dir lan2 "$PORT_lan"
mark=$(origin_mark)
install lan2
check_game lan2
LAN_ORIGIN=$(origin_bytes "$mark")

echo
report "input bytes" "$INPUT"
report "tree / input" "$(ratio "$TREE" "$INPUT") ($TREE bytes)"
report "publish / sha256sum" "$PUBLISH_MEDIAN (median of $ROUNDS rounds:${PUBLISH_ROUNDS#;})"
report "republish read" "$(ratio "$REREAD" "$INPUT") ($REREAD bytes)"
report "edge origin / game" "$(ratio "$EDGE_ORIGIN" "$GAME_BYTES") ($EDGE_ORIGIN bytes, $LAUNCHERS launchers)"
report "LAN second / game" "$(ratio "$LAN_ORIGIN" "$GAME_BYTES") ($LAN_ORIGIN bytes)"
report "duplicate requests" "$((REQUESTS - TARGETS)) ($REQUESTS requests for $MANIFEST_ROWS files of $DISTINCT contents, the manifest and the client)"
