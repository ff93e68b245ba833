#!/bin/sh
# Verify benchmark: what checking a game's files costs the launcher against
# one plain SHA-256 of the same bytes. In one run, page cache warm, best of
# RUNS, it times
#   reference  openssl dgst -sha256 over the files, one after another
#   intact     bench/verify_bench: the launcher's check of each file as a
#              repair run makes it for a file published in chunks, by the
#              file's chunk index (as a run that has the server's index
#              checks a big file) and by its plain digest (without one)
#   changed    the same checks of the largest file with one byte flipped
#              (by the index: found to differ in one chunk, which alone is
#              cut again; plainly: hashed, then cut whole), against openssl
#              over that file
# and prints wall-clock and processor milliseconds and the ratios. Target:
# intact <= 1.1 x the reference; a changed file may cost a second read.
#
# usage: bench/verify_bench.sh [build dir] [runs]
# Environment: GAME_DIR (a folder whose files are checked, e.g. a game's
# data unpacked from its Debian package; default: FILES random files of
# FILE_MIB MiB), FILES (4), FILE_MIB (256), BENCH_TMP.
set -eu
BENCH_NAME=verify_bench
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

RUNS=${2:-3}
need_tools openssl sha256sum /usr/bin/time
BUILD=$(cd "${1:-$ROOT/build}" && pwd) || die "no build folder"
cmake --build "$BUILD" --target verify_bench >/dev/null 2>&1 || die "building verify_bench failed"
HELPER="$BUILD/bench/verify_bench"
make_scratch

if [ -n "${GAME_DIR:-}" ]; then
    find "$GAME_DIR" -type f | sort >"$DATA/files"
else
    i=1
    while [ "$i" -le "${FILES:-4}" ]; do
        random_file "$DATA/game/part$i.pak" "$((${FILE_MIB:-256} * 1024 * 1024))"
        echo "$DATA/game/part$i.pak" >>"$DATA/files"
        i=$((i + 1))
    done
fi
COUNT=$(wc -l <"$DATA/files")
TOTAL=$(tr '\n' '\0' <"$DATA/files" | xargs -0 stat -c %s | awk '{ s += $1 } END { print s }')
say "$COUNT files, $TOTAL bytes: hashing them for the list"
tr '\n' '\0' <"$DATA/files" | xargs -0 sha256sum >"$DATA/list"
LARGEST=$(tr '\n' '\0' <"$DATA/files" | xargs -0 stat -c '%s %n' | sort -n | tail -1 | cut -d' ' -f2-)
cp "$LARGEST" "$DATA/changed.bin"
printf 'x' | dd of="$DATA/changed.bin" bs=1 seek="$(($(size_of "$LARGEST") / 2))" conv=notrunc status=none
printf '%s  %s\n' "$(sha256sum "$LARGEST" | cut -d' ' -f1)" "$DATA/changed.bin" >"$DATA/changed.list"
# The versions the files should be, for their chunk indexes.
cp "$DATA/files" "$DATA/versions"
echo "$LARGEST" >"$DATA/changed.versions"

warm() { tr '\n' '\0' <"$DATA/files" | xargs -0 cat >/dev/null; cat "$DATA/changed.bin" >/dev/null; }

# openssl over the files of a list: sets WALL and CPU (ms).
openssl_ms() { # list
    cut -c67- "$1" | tr '\n' '\0' >"$DATA/names"
    start=$(now_ns)
    xargs -0 /usr/bin/time -f '%U %S' -o "$DATA/time.txt" openssl dgst -sha256 <"$DATA/names" >/dev/null
    WALL=$((($(now_ns) - start) / 1000000))
    CPU=$(awk '{ printf "%d\n", ($1 + $2) * 1000 }' "$DATA/time.txt")
}

# The launcher's check over a list: sets WALL, CPU and GOOD.
launcher_ms() { # list [versions]
    set -- $("$HELPER" "$@")
    WALL=$1 CPU=$2 GOOD=$3
}

ow="" oc="" lw="" lc="" cow="" coc="" clw="" clc="" iw="" ic="" ciw="" cic=""
run=1
while [ "$run" -le "$RUNS" ]; do
    say "run $run of $RUNS"
    warm
    openssl_ms "$DATA/list"
    ow=$(min "$ow" "$WALL") oc=$(min "$oc" "$CPU")
    launcher_ms "$DATA/list"
    [ "$GOOD" -eq "$COUNT" ] || die "only $GOOD of $COUNT files were found intact"
    lw=$(min "$lw" "$WALL") lc=$(min "$lc" "$CPU")
    launcher_ms "$DATA/list" "$DATA/versions"
    [ "$GOOD" -eq "$COUNT" ] || die "only $GOOD of $COUNT files were found intact by their index"
    iw=$(min "$iw" "$WALL") ic=$(min "$ic" "$CPU")
    openssl_ms "$DATA/changed.list"
    cow=$(min "$cow" "$WALL") coc=$(min "$coc" "$CPU")
    launcher_ms "$DATA/changed.list"
    [ "$GOOD" -eq 0 ] || die "the changed file was found intact"
    clw=$(min "$clw" "$WALL") clc=$(min "$clc" "$CPU")
    launcher_ms "$DATA/changed.list" "$DATA/changed.versions"
    [ "$GOOD" -eq 0 ] || die "the changed file was found intact by its index"
    ciw=$(min "$ciw" "$WALL") cic=$(min "$cic" "$CPU")
    run=$((run + 1))
done

awk -v n="$COUNT" -v total="$TOTAL" -v big="$(size_of "$LARGEST")" -v runs="$RUNS" \
    -v ow="$ow" -v oc="$oc" -v lw="$lw" -v lc="$lc" -v cow="$cow" -v coc="$coc" \
    -v clw="$clw" -v clc="$clc" -v iw="$iw" -v ic="$ic" -v ciw="$ciw" -v cic="$cic" 'BEGIN {
    printf "verify: %d files, %.0f MiB, page cache warm, best of %d; openssl dgst -sha256 as reference\n",
        n, total / 1048576, runs
    printf "%-34s %9s %9s %9s %9s %7s %7s %8s\n", "measure", "wall", "ref wall", "cpu", "ref cpu",
        "wall x", "cpu x", "target"
    printf "%-34s %6d ms %6d ms %6d ms %6d ms %7.2f %7.2f %8s\n", "intact files, by index", iw, ow,
        ic, oc, iw / ow, ic / oc, "<= 1.10"
    printf "%-34s %6d ms %6d ms %6d ms %6d ms %7.2f %7.2f %8s\n", "intact files, plain digest", lw,
        ow, lc, oc, lw / ow, lc / oc, "<= 1.10"
    printf "%-34s %6d ms %6d ms %6d ms %6d ms %7.2f %7.2f %8s\n",
        sprintf("largest (%.0f MiB), 1 byte, index", big / 1048576), ciw, cow, cic, coc,
        ciw / cow, cic / coc, "1 read"
    printf "%-34s %6d ms %6d ms %6d ms %6d ms %7.2f %7.2f %8s\n",
        sprintf("largest (%.0f MiB), 1 byte, plain", big / 1048576), clw, cow, clc, coc,
        clw / cow, clc / coc, "2 reads"
    printf "SHA-256 throughput: launcher %.0f MiB/s, openssl %.0f MiB/s\n",
        total / 1048576 * 1000 / lw, total / 1048576 * 1000 / ow
}'
