#!/bin/sh
# Distribution benchmark on 127.0.0.1: an nginx origin serving a published
# tree with objects named by SHA-256, an nginx caching edge in front of it
# (proxy_cache for /objects/ only, everything else passed through), a
# mirror that answers 503 to everything and a port where nothing listens.
#   - sharing: two launchers (-uuid X -download -start, offscreen, working
#     folders of their own) install the game at the same time through
#     url/port = dead and mirrors = dead, 503, edge; the origin's access log
#     must show each object fetched once for both (target: 1 fetch each);
#   - the second start: each launcher starts once more, one after the
#     other, keeping the library and the validators its first start
#     stored; the edge's access log must show a 304 with no body for the
#     library.db request of each second start (the edge passes it through
#     to the origin, which compares the validators);
#   - failover cost: the same install through dead, 503, edge against one
#     through the edge alone (url/port = edge, no mirrors), the edge's cache
#     warm; best of RUNS runs each (target: at most 1000 ms lost).
# The launchers start with the library already in their folder but no
# validators: the library fetch goes through the servers in order like the
# download, and the first start fetches it whole. A third timed run,
# url/port = dead and mirrors = edge, loses only the dead port's refusal on
# the library fetch: against it the difference is the download's alone.
#
# usage: bench/mirrors_bench.sh [build dir] [runs]
# Environment: FILES (64), FILE_KIB (1024), CONNECTIONS, BENCH_TMP.
set -eu
BENCH_NAME=mirrors_bench
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

RUNS=${2:-3}
FILES=${FILES:-64}
FILE_KIB=${FILE_KIB:-1024}
UUID="MIRROR-1"
NICK=mirrored

need_tools "$NGINX" curl sqlite3 md5sum sha256sum /usr/bin/time shuf
build_portal "${1:-}"
make_scratch

sha_of() { sha256sum "$1" | cut -c1-64; }

# Places a published file also as objects/<first two hex digits>/<sha256>,
# a hard link: no extra space, and the name fixes the content.
place_object() { # path
    sha=$(sha_of "$1")
    dir="$SERVED/objects/$(printf %s "$sha" | cut -c1-2)"
    mkdir -p "$dir"
    [ -e "$dir/$sha" ] || ln "$1" "$dir/$sha"
}

say "writing $FILES files of $FILE_KIB KiB to $DATA"
i=1
while [ "$i" -le "$FILES" ]; do
    random_file "$SERVED/$NICK/data/$(printf 'part%03d.pak' "$i")" "$((FILE_KIB * 1024))"
    i=$((i + 1))
done
publish_game "$NICK" "$UUID"
write_library

# The SHA-256 columns the launcher reads signed or not, and the objects.
{
    echo "BEGIN; ALTER TABLE files ADD COLUMN sha256 TEXT;"
    while read -r f; do
        echo "UPDATE files SET sha256='$(sha_of "$SERVED/$NICK/$f")' WHERE filepath='$f';"
    done <"$DATA/$NICK.files"
    echo "COMMIT;"
} | sqlite3 "$SERVED/$NICK/patch.db"
while read -r f; do place_object "$SERVED/$NICK/$f"; done <"$DATA/$NICK.files"
place_object "$SERVED/$NICK/patch.db"
place_object "$SERVED/$CLIENT/kel_client"
sqlite3 "$SERVED/library.db" "ALTER TABLE games ADD COLUMN patch_sha256 TEXT;
    UPDATE games SET patch_sha256='$(sha_of "$SERVED/$NICK/patch.db")' WHERE uuid='$UUID';
    ALTER TABLE clients ADD COLUMN sha256 TEXT;
    UPDATE clients SET sha256='$(sha_of "$SERVED/$CLIENT/kel_client")';"
OBJECTS=$(find "$SERVED/objects" -type f | wc -l)

# The origin, with its access log.
NGINX_HTTP_EXTRA="  access_log $DATA/nginx/origin.log;"
start_nginx
ORIGIN=$PORT

# A free port: nothing listens there while the script runs.
free_port() {
    while :; do
        p=$(shuf -i 20000-60999 -n 1)
        curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$p/" 2>/dev/null || {
            echo "$p"
            return
        }
    done
}
DEAD=$(free_port)

# The edge and the failing mirror: one more nginx with two servers.
EDGE_DIR="$DATA/edge"
mkdir -p "$EDGE_DIR/cache"
start_edge() {
    tries=0
    while [ $tries -lt 10 ]; do
        tries=$((tries + 1))
        EDGE=$(shuf -i 20000-60999 -n 1)
        FAILING=$(shuf -i 20000-60999 -n 1)
        {
            nginx_conf_head "$EDGE_DIR" 512
            # Which server answered, the request, its status and body bytes.
            echo "  log_format kel '\$server_port \"\$request\" \$status \$body_bytes_sent';"
            echo "  access_log $EDGE_DIR/access.log kel;"
            echo "  proxy_cache_path $EDGE_DIR/cache levels=1:2 keys_zone=objects:10m"
            echo "                   max_size=10g inactive=365d use_temp_path=off;"
            echo "  upstream origin { server 127.0.0.1:$ORIGIN; keepalive 16; }"
            echo "  server {"
            echo "    listen 127.0.0.1:$EDGE;"
            echo "    proxy_http_version 1.1; proxy_set_header Connection \"\";"
            # Objects never change: cached for good, one fetch from the
            # origin however many ask at once.
            echo "    location /objects/ {"
            echo "      proxy_pass http://origin; proxy_cache objects;"
            echo "      proxy_cache_valid 200 365d; proxy_cache_lock on;"
            echo "      proxy_cache_lock_timeout 60s; proxy_cache_lock_age 60s;"
            echo "    }"
            echo "    location / { proxy_pass http://origin; }"
            echo "  }"
            echo "  server { listen 127.0.0.1:$FAILING; location / { return 503; } }"
            echo "}"
        } >"$EDGE_DIR/nginx.conf"
        "$NGINX" -p "$EDGE_DIR/" -e "$EDGE_DIR/error.log" -c "$EDGE_DIR/nginx.conf" &
        EDGE_PID=$!
        BG_PIDS="$BG_PIDS $EDGE_PID"
        waited=0
        while [ $waited -lt 50 ]; do
            if curl -s -o /dev/null "http://127.0.0.1:$EDGE/library.db"; then return 0; fi
            kill -0 "$EDGE_PID" 2>/dev/null || break
            sleep 0.1
            waited=$((waited + 1))
        done
        kill "$EDGE_PID" 2>/dev/null || true
        wait "$EDGE_PID" 2>/dev/null || true
    done
    cat "$EDGE_DIR/error.log" >&2 || true
    die "the edge did not start"
}
start_edge
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$FAILING/x")" = 503 ] ||
    die "the failing mirror does not answer 503"

# A launcher's working folder: its settings and the library it already has.
prepare() { # folder mode(failover|edge|dead-edge)
    rm -rf "$1"
    mkdir -p "$1"
    if [ "$2" = failover ]; then
        printf '[web]\nurl = http://127.0.0.1\nport = %s\nmirrors = %s\n' "$DEAD" \
            "http://127.0.0.1:$DEAD, http://127.0.0.1:$FAILING, http://127.0.0.1:$EDGE" \
            >"$1/kel_portal.ini"
    elif [ "$2" = dead-edge ]; then
        printf '[web]\nurl = http://127.0.0.1\nport = %s\nmirrors = %s\n' "$DEAD" \
            "http://127.0.0.1:$EDGE" >"$1/kel_portal.ini"
    else
        printf '[web]\nurl = http://127.0.0.1\nport = %s\n' "$EDGE" >"$1/kel_portal.ini"
    fi
    [ -z "${CONNECTIONS:-}" ] || printf 'connections = %s\n' "$CONNECTIONS" >>"$1/kel_portal.ini"
    cp "$SERVED/library.db" "$1/library.db"
}

# Two launchers at once through dead, 503, edge, the edge's cache cold.
say "two launchers at once through dead ($DEAD), 503 ($FAILING), edge ($EDGE)"
: >"$DATA/nginx/origin.log"
prepare "$DATA/one" failover
prepare "$DATA/two" failover
(cd "$DATA/one" && QT_QPA_PLATFORM=offscreen portal_limited -uuid "$UUID" -download -start \
    >"$DATA/one.out" 2>&1) &
first=$!
(cd "$DATA/two" && QT_QPA_PLATFORM=offscreen portal_limited -uuid "$UUID" -download -start \
    >"$DATA/two.out" 2>&1) &
second=$!
wait "$first" || { cat "$DATA/one.out" >&2; die "the first launcher failed"; }
wait "$second" || { cat "$DATA/two.out" >&2; die "the second launcher failed"; }
for w in one two; do
    WORK="$DATA/$w"
    check_installed "$NICK" "$UUID"
done
failures=$(grep -c "Mirror .* failed for" "$DATA/one/kel.log" "$DATA/two/kel.log" |
    awk -F: '{ s += $2 } END { print s + 0 }')
skips=$(grep -c "not asked again" "$DATA/one/kel.log" "$DATA/two/kel.log" |
    awk -F: '{ s += $2 } END { print s + 0 }')

# The second start of each launcher, one after the other: the library it
# keeps and the validators its first start stored are sent through the
# same servers. The edge's log line for its library.db request: status
# and body bytes.
second_start() { # name
    from=$(wc -l <"$EDGE_DIR/access.log")
    (cd "$DATA/$1" && QT_QPA_PLATFORM=offscreen portal_limited -uuid "$UUID" -download -start \
        >"$DATA/$1.second.out" 2>&1) || { cat "$DATA/$1.second.out" >&2; die "the second start of $1 failed"; }
    WORK="$DATA/$1"
    check_installed "$NICK" "$UUID"
    tail -n +"$((from + 1))" "$EDGE_DIR/access.log" |
        awk -v edge="$EDGE" '$1 == edge && $3 == "/library.db" { s = $5 " " $6 } END { print s }'
}
[ -s "$DATA/one/library.validators" ] || die "the first start kept no validators"
second_one=$(second_start one)
second_two=$(second_start two)
say "second starts, library.db at the edge (status bytes): one: $second_one, two: $second_two"
second_304=0
for answer in "$second_one" "$second_two"; do
    [ "$answer" = "304 0" ] && second_304=$((second_304 + 1))
done

# Object requests that reached the origin, by path.
grep -o '"GET /objects/[^ ]*' "$DATA/nginx/origin.log" | sort | uniq -c >"$DATA/origin.objects"
fetched=$(wc -l <"$DATA/origin.objects")
most=$(awk 'BEGIN { m = 0 } { if ($1 > m) m = $1 } END { print m }' "$DATA/origin.objects")
total=$(awk '{ s += $1 } END { print s + 0 }' "$DATA/origin.objects")

# The cost of failing over: the same install, edge warm, against the edge
# alone.
edge_ms="" de_ms="" fo_ms=""
run=1
while [ "$run" -le "$RUNS" ]; do
    say "timing run $run of $RUNS"
    WORK="$DATA/timed"
    prepare "$WORK" edge
    run_portal -uuid "$UUID" -download -start
    check_installed "$NICK" "$UUID"
    edge_ms=$(min "$edge_ms" "$MS")
    prepare "$WORK" dead-edge
    run_portal -uuid "$UUID" -download -start
    check_installed "$NICK" "$UUID"
    de_ms=$(min "$de_ms" "$MS")
    prepare "$WORK" failover
    run_portal -uuid "$UUID" -download -start
    check_installed "$NICK" "$UUID"
    fo_ms=$(min "$fo_ms" "$MS")
    run=$((run + 1))
done

awk -v files="$FILES" -v kib="$FILE_KIB" -v runs="$RUNS" -v objects="$OBJECTS" \
    -v fetched="$fetched" -v most="$most" -v total="$total" -v failures="$failures" \
    -v skips="$skips" -v edge="$edge_ms" -v de="$de_ms" -v fo="$fo_ms" \
    -v s304="$second_304" -v s1="$second_one" -v s2="$second_two" 'BEGIN {
    printf "game of %d files of %d KiB; %d objects published; two launchers at once\n",
        files, kib, objects
    printf "%-44s %10s %10s %8s %10s\n", "measure", "measured", "reference", "ratio", "target"
    printf "%-44s %10d %10d %8.2f %10s\n", "origin object fetches / objects asked", total, fetched,
        total / (fetched > 0 ? fetched : 1), "1.00"
    printf "%-44s %10d %10s %8s %10s\n", "most fetches of one object at the origin", most, "", "",
        "1"
    printf "%-44s %10d %10d %8s %10s\n", "second starts with a 304 for library.db", s304, 2, "",
        "2"
    printf "  second start, library.db at the edge: one \"%s\", two \"%s\" (status bytes)\n", s1,
        s2
    printf "%-44s %10d %10s %8s %10s\n", "mirror failures logged (both launchers)", failures, "",
        "", ""
    printf "%-44s %10d %10s %8s %10s\n", "mirrors skipped (both launchers)", skips, "", "", ""
    printf "%-44s %7d ms %7d ms %8.2f %10s\n", "install via dead, 503, edge vs edge alone", fo,
        edge, fo / edge, ""
    printf "%-44s %7d ms %10s %8s %10s\n", "time lost to the dead and failing mirrors",
        fo - edge, "", "", "<= 1000 ms"
    printf "%-44s %7d ms %7d ms %8.2f %10s\n", "same, both failing the library fetch", fo, de,
        fo / de, ""
    printf "%-44s %7d ms %10s %8s %10s\n", "time lost, library fetch alike (vs dead, edge)",
        fo - de, "", "", "<= 1000 ms"
    printf "best of %d runs each, edge cache warm\n", runs
}'
