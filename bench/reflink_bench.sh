#!/bin/sh
# Updates on a file system that shares blocks: a game of one file of random
# bytes (1 GiB) published in chunks on nginx (127.0.0.1) and installed into
# a launcher folder on XFS made with reflink=1 (an image on a loop device,
# made, mounted and removed by this script); then 1 byte in the middle is
# changed and published, and the launcher's unattended update
# (-uuid X -patch -start) brings the installed copy up to date, cloning the
# old file's unchanged blocks. The same update in a launcher folder on the
# scratch folder's own file system (where nothing is cloned) runs beside it.
#
# Each update starts from the file as installed, written out and in the page
# cache; md5sum over the same file, in the same run, is the yardstick.
# Target: the update on XFS <= 0.5 x md5sum's time. Printed besides: a run
# with nothing to update (start-up and the check of the file: what any
# update costs before it writes), and the bytes each update wrote to the
# disk (/usr/bin/time's file system outputs).
#
# Needs root (a loop device and a mount) and xfsprogs. The image is sparse
# and lives in the scratch folder; it is unmounted, and its loop device
# released, however the script ends.
#
# usage: bench/reflink_bench.sh [build dir]
# Environment: BIG_MIB (1024), RUNS (3), BENCH_TMP (parent of the scratch
# folder).
set -eu
BENCH_NAME=reflink_bench
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

BIG_MIB=${BIG_MIB:-1024}
BIG=$((BIG_MIB * 1024 * 1024))
RUNS=${RUNS:-3}
UUID="REFLINK-1"
NICK=reflink

[ "$(id -u)" -eq 0 ] || die "needs root, for a loop device and a mount"
need_tools "$NGINX" curl sqlite3 md5sum sha256sum mkfs.xfs mount umount findmnt /usr/bin/time shuf /usr/bin/python3
build_portal "${1:-}"
cmake --build "$BUILD" --target delta_bench >/dev/null 2>&1 || die "building delta_bench failed"
HELPER="$BUILD/bench/delta_bench"
make_scratch

# Unmounts the image before the scratch folder goes (a lazy unmount when
# something still holds it: the loop device, attached by mount, goes with
# the last user).
MNT="$DATA/xfs"
unmount_xfs() {
    if findmnt -rn "$MNT" >/dev/null 2>&1; then
        umount "$MNT" 2>/dev/null || umount -l "$MNT" || true
    fi
}
cleanup_reflink() {
    for pid in $BG_PIDS $NGINX_PID; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    BG_PIDS="" NGINX_PID=""
    unmount_xfs
    cleanup
}
trap cleanup_reflink EXIT

say "making an XFS image with reflink=1"
truncate -s $((BIG * 3 + 512 * 1024 * 1024)) "$DATA/xfs.img"
mkfs.xfs -q -m reflink=1 "$DATA/xfs.img" || die "mkfs.xfs failed"
mkdir -p "$MNT"
mount -t xfs -o loop "$DATA/xfs.img" "$MNT" || die "mounting the image failed (no loop device?)"
LOOPDEV=$(findmnt -rno SOURCE "$MNT")

GAME="$SERVED/$NICK"
publish_first_big_version
start_nginx

# Two launcher folders: on the XFS image, and on the scratch folder's own
# file system.
HOST_WORK="$DATA/work"
XFS_WORK="$MNT/work"
mkdir -p "$XFS_WORK"
for WORK in "$XFS_WORK" "$HOST_WORK"; do
    use_port "$PORT"
    say "installing into $WORK"
    run_portal -uuid "$UUID" -download -start
    check_installed "$NICK" "$UUID"
done

# The changed version: 1 byte flipped in the middle.
python3 - "$DATA/v0.bin" "$DATA/new.bin" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 0x5A
open(sys.argv[2], "wb").write(data)
PY

# Puts the installed file back to the published original, written out and
# in the page cache, as after an install. The launcher clones only from a
# file whose last change is older than the steps of the system's clock for
# file times (it waits 2 s to be sure): an installed game's files are.
reset_installed() { # work
    cp "$DATA/v0.bin" "$1/$UUID/$NICK/big.bin"
    sync
    cat "$1/$UUID/$NICK/big.bin" >/dev/null
    sleep 2.5
}

md5_ms() {
    best=""
    for _ in 1 2 3; do
        start=$(now_ns)
        md5sum "$1" >/dev/null
        best=$(min "$best" $((($(now_ns) - start) / 1000000)))
    done
    echo "$best"
}

# Megabytes the last run wrote (file system outputs count 512-byte blocks).
written_mib() {
    sed -n 's/.*File system outputs: *//p' "$DATA/time.txt" | awk '{ printf "%.1f", $1 * 512 / 1048576 }'
}

ROWS="$DATA/rows.txt"
: >"$ROWS"
for WORK in "$XFS_WORK" "$HOST_WORK"; do
    use_port "$PORT"
    INSTALLED="$WORK/$UUID/$NICK/big.bin"
    # A run with nothing to update, on the original.
    cp "$DATA/v0.bin" "$GAME/big.bin"
    publish_big_version
    reset_installed "$WORK"
    run_portal -uuid "$UUID" -patch -start
    rm -f "$WORK/$UUID/started.txt"
    verify_ms=$MS
    md5ms=$(md5_ms "$INSTALLED")
    cp "$DATA/new.bin" "$GAME/big.bin"
    publish_big_version
    best="" all=""
    for _ in $(seq "$RUNS"); do
        reset_installed "$WORK"
        load=$(cut -d' ' -f1 /proc/loadavg)
        run_portal -uuid "$UUID" -patch -start
        rm -f "$WORK/$UUID/started.txt"
        cmp -s "$INSTALLED" "$DATA/new.bin" || die "the updated file in $WORK differs"
        best=$(min "$best" "$MS")
        all="$all $MS"
        wrote=$(written_mib)
    done
    if [ "$WORK" = "$XFS_WORK" ]; then where=xfs-reflink; else where=$(stat -f -c %T "$WORK"); fi
    echo "$where $best $md5ms $verify_ms $wrote $load$all" >>"$ROWS"
done
unmount_xfs
findmnt -rn "$MNT" >/dev/null 2>&1 && die "the image is still mounted"
losetup -a 2>/dev/null | grep -q "$DATA/xfs.img" && die "$LOOPDEV still holds the image"

awk -v mib="$BIG_MIB" '
BEGIN {
    printf "reflink: update of one %d MiB file with 1 byte changed in the middle, nginx on 127.0.0.1\n", mib
    printf "%-14s %10s %10s %7s %16s %12s %6s  %s\n", "launcher on", "update", "md5sum", "ratio",
        "nothing to do", "written", "load", "runs (ms)"
}
{
    runs = ""
    for (i = 7; i <= NF; i++) runs = runs " " $i
    printf "%-14s %7d ms %7d ms %6.2fx %8d ms %5.2fx %8.1f MiB %6s %s\n", $1, $2, $3, $2 / $3, $4,
        $4 / $3, $5, $6, runs
    if ($1 == "xfs-reflink") { ratio = $2 / $3 }
}
END { printf "target: the update on XFS <= 0.5x md5sum: %s (%.2fx)\n", ratio <= 0.5 ? "met" : "NOT met", ratio }
' "$ROWS"
