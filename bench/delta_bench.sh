#!/bin/sh
# Delta benchmark: a game of one file of random bytes (1 GiB) published in
# chunks on nginx (127.0.0.1) and installed; then, for each change, the
# changed file is published and the launcher's unattended update
# (-uuid X -patch -start; without -start its window stays open, the client
# started is a stub) brings the installed copy up to date. nginx's access log
# ($bytes_sent per request) tells what each update fetched, side by side
# with zsync on the same change (zsyncmake on the new file, zsync -i with
# the old one) and with the whole file (what an update fetched before
# chunks: one request for all of it). Each change starts from the
# originally installed file.
#
# Changes: (a) 1 byte flipped in the middle, (b) 1 byte inserted at a
# third, (c) 10% rewritten in one region, (d) 1 MiB appended.
# Targets: (a), (b) <= 4 MiB fetched, index included; (c) <= 12% of the
# file; (d) <= 2 MiB plus the index; update (a), with the file in the
# page cache, <= 1.5 x the time md5sum takes to read it; every update's
# peak resident memory (/usr/bin/time -v) <= 64 MiB.
#
# The chunks and the index are laid out by bench/delta_bench.cpp (the
# launcher's Chunker and ChunkIndex).
#
# usage: bench/delta_bench.sh [build dir]
# Environment: BIG_MIB (1024), BENCH_TMP (parent of the scratch folder).
set -eu
BENCH_NAME=delta_bench
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

BIG_MIB=${BIG_MIB:-1024}
BIG=$((BIG_MIB * 1024 * 1024))
UUID="DELTA-1"
NICK=delta

need_tools "$NGINX" curl sqlite3 md5sum sha256sum zsync zsyncmake eatmydata /usr/bin/time shuf /usr/bin/python3
build_portal "${1:-}"
cmake --build "$BUILD" --target delta_bench >/dev/null 2>&1 || die "building delta_bench failed"
HELPER="$BUILD/bench/delta_bench"
make_scratch
GAME="$SERVED/$NICK"
publish_first_big_version
LOG="$DATA/nginx/access.log"
NGINX_HTTP_EXTRA="  log_format bench '\$request_uri \$status \$bytes_sent';
  access_log $LOG bench;"
start_nginx
use_port "$PORT"

say "installing"
run_portal -uuid "$UUID" -download -start
check_installed "$NICK" "$UUID"
INSTALLED="$WORK/$UUID/$NICK/big.bin"
cmp -s "$INSTALLED" "$DATA/v0.bin" || die "the installed file is not the published one"

# Bytes and requests in the access log after byte offset (the manifest
# and the library, fetched by every run, left out).
log_after() { # offset
    tail -c +"$(($1 + 1))" "$LOG" |
        awk '$1 !~ /patch\.db$/ && $1 !~ /library\.db$/ { s += $3; n++ } END { printf "%d %d\n", s, n }'
}

# Writes the changed version to $DATA/new.bin.
make_change() { # a|b|c|d
    python3 - "$DATA/v0.bin" "$DATA/new.bin" "$1" <<'PY'
import os, sys
src, dst, change = sys.argv[1], sys.argv[2], sys.argv[3]
data = bytearray(open(src, "rb").read())
n = len(data)
if change == "a":
    data[n // 2] ^= 0x5A
elif change == "b":
    data[n // 3:n // 3] = b"x"
elif change == "c":
    start = n * 4 // 10
    data[start:start + n // 10] = os.urandom(n // 10)
elif change == "d":
    data += os.urandom(1 << 20)
open(dst, "wb").write(data)
PY
}

# zsync's bytes and requests for the same change: the old file as its seed.
zsync_run() {
    (cd "$GAME" && zsyncmake -o big.bin.zsync -u "http://127.0.0.1:$PORT/$NICK/big.bin" big.bin) \
        >/dev/null 2>&1 || die "zsyncmake failed"
    offset=$(size_of "$LOG")
    rm -f "$DATA/zsync.out"
    (cd "$DATA" && zsync -q -i "$DATA/v0.bin" -o "$DATA/zsync.out" \
        "http://127.0.0.1:$PORT/$NICK/big.bin.zsync") >/dev/null 2>&1 || die "zsync failed"
    cmp -s "$DATA/zsync.out" "$GAME/big.bin" || die "zsync's result differs"
    rm -f "$DATA/zsync.out" "$GAME/big.bin.zsync"
    log_after "$offset"
}

md5_ms() {
    cat "$1" >/dev/null
    best=""
    for _ in 1 2 3; do
        start=$(now_ns)
        md5sum "$1" >/dev/null
        best=$(min "$best" $((($(now_ns) - start) / 1000000)))
    done
    echo "$best"
}

# What an update cannot go below on this machine: a run that only verifies
# (nothing changed; start-up, library and manifest included), and writing
# a copy of the file to the disk, as the assembly does.
sync
cat "$INSTALLED" >/dev/null
run_portal -uuid "$UUID" -patch -start
rm -f "$WORK/$UUID/started.txt"
VERIFY_MS=$MS
start=$(now_ns)
dd if="$INSTALLED" of="$DATA/copy.bin" bs=4M conv=fsync status=none
COPY_MS=$((($(now_ns) - start) / 1000000))
rm -f "$DATA/copy.bin"

# Where the verify read's time goes (processor time of each part alone).
cat "$DATA/v0.bin" >/dev/null
VERIFY_PARTS=$("$HELPER" --verify "$DATA/v0.bin")

ROWS="$DATA/rows.txt"
: >"$ROWS"
for change in a b c d; do
    make_change "$change"
    cp "$DATA/new.bin" "$GAME/big.bin"
    publish_big_version
    index_bytes=$(size_of "$SERVED/objects/$(echo "$INDEX" | cut -c1-2)/$INDEX")
    # Every change starts from the file as installed, in the page cache.
    cp "$DATA/v0.bin" "$INSTALLED"
    cat "$INSTALLED" >/dev/null
    md5ms=$(md5_ms "$INSTALLED")
    offset=$(size_of "$LOG")
    say "change ($change): update"
    # Nothing of earlier runs left to write back meanwhile.
    sync
    run_portal -uuid "$UUID" -patch -start
    rm -f "$WORK/$UUID/started.txt"
    cmp -s "$INSTALLED" "$GAME/big.bin" || die "change ($change): the updated file differs"
    set -- $(log_after "$offset")
    ours_bytes=$1 ours_requests=$2 ours_ms=$MS ours_kib=$KIB
    if [ "$change" = a ]; then
        # The same update with every flush to the disk made a no-op
        # (eatmydata): what the run costs apart from writing 1 GiB out.
        cp "$DATA/v0.bin" "$INSTALLED"
        sync
        cat "$INSTALLED" >/dev/null
        printf '#!/bin/sh\nexec eatmydata "%s" "$@"\n' "$PORTAL" >"$DATA/portal_noflush"
        chmod +x "$DATA/portal_noflush"
        portal=$PORTAL
        PORTAL=$DATA/portal_noflush
        run_portal -uuid "$UUID" -patch -start
        PORTAL=$portal
        rm -f "$WORK/$UUID/started.txt"
        cmp -s "$INSTALLED" "$GAME/big.bin" || die "change (a) without flushes: the updated file differs"
        NOFLUSH_MS=$MS
        sync
    fi
    say "change ($change): zsync"
    set -- $(zsync_run)
    echo "$change $ours_bytes $ours_requests $ours_ms $md5ms $1 $2 $(size_of "$GAME/big.bin") $index_bytes $CHUNKS $ours_kib" >>"$ROWS"
done

awk -v big="$BIG" -v mib="$BIG_MIB" -v verify="$VERIFY_MS" -v copy="$COPY_MS" -v noflush="$NOFLUSH_MS" '
function m(b) { return b / 1048576 }
BEGIN {
    printf "delta: one %d MiB file of random bytes, nginx on 127.0.0.1, bytes and requests from its access log\n", mib
    printf "%-26s %11s %5s %9s %11s %5s %11s %6s %9s  %s\n", "change", "launcher", "req", "of file",
        "zsync", "req", "whole file", "index", "peak", "target"
    name["a"] = "(a) 1 byte flipped"; name["b"] = "(b) 1 byte inserted"
    name["c"] = "(c) 10% rewritten"; name["d"] = "(d) 1 MiB appended"
}
{
    if ($1 == "a" || $1 == "b") { target = "<= 4 MiB"; ok = $2 <= 4 * 1048576 }
    if ($1 == "c") { target = "<= 12%"; ok = $2 <= 0.12 * big }
    if ($1 == "d") { target = "<= 2 MiB + index"; ok = $2 <= 2 * 1048576 + $9 }
    printf "%-26s %7.2f MiB %5d %8.2f%% %7.2f MiB %5d %7.0f MiB %4.0fK %5.1f MiB  %s %s\n", name[$1],
        m($2), $3, 100 * $2 / big, m($6), $7, m($8), $9 / 1024, $11 / 1024, target, ok ? "met" : "MISSED"
    if ($1 == "a") { ms = $4; md5 = $5 }
}
END {
    printf "update (a), file in the page cache: %d ms for the whole run; md5sum reads it in %d ms: %.2fx (target <= 1.5x)\n",
        ms, md5, ms / md5
    printf "for comparison: a run with nothing to update %d ms (%.2fx); dd conv=fsync copying the file %d ms (%.2fx)\n",
        verify, verify / md5, copy, copy / md5
    printf "update (a) with flushes made no-ops (eatmydata): %d ms (%.2fx); so start and verification %d ms, assembly %d ms, flush %d ms\n",
        noflush, noflush / md5, verify, noflush - verify, ms - noflush
}' "$ROWS"
echo "the verify read of the file, $VERIFY_PARTS"
