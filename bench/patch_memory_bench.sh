#!/bin/sh
# Patch memory benchmark: the launcher's peak resident memory
# (/usr/bin/time -v) while it updates a game of many files. The game is
# published with kel_publish (files of 8 MiB and more in chunks too) and
# served by nginx on 127.0.0.1; the launcher installs it (-download), then
# the publisher changes three files by one byte each (the largest, the
# median and the smallest of more than a byte) and adds a new file of
# 1 MiB, and the launcher's update (-uuid X -patch -start) brings the
# installed copy up to date. In the same run, for comparison: the peak of
# an update with nothing to fetch (verification only), and of rsync
# bringing a copy of the old folder up to date from the new one (its three
# processes' peaks are not summed: /usr/bin/time shows the largest child).
# Target: the update's peak <= 64 MiB.
#
# usage: bench/patch_memory_bench.sh [build dir]
# Environment: GAME_DIR (the game's files, e.g. SuperTuxKart's data unpacked
# from Debian's supertuxkart-data; default: SMALL_FILES random files of
# 1-64 KiB plus 4 of 24 MiB), SMALL_FILES (3000), BENCH_TMP.
set -eu
BENCH_NAME=patch_memory_bench
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

UUID="MEM-1"
NICK=mem
need_tools "$NGINX" curl sqlite3 md5sum /usr/bin/time shuf rsync
build_portal "${1:-}"
cmake --build "$BUILD" --target kel_publish >/dev/null 2>&1 || die "building kel_publish failed"
PUBLISH="$BUILD/tools/kel_publish"
make_scratch
SOURCE="$DATA/source"
FILES="$SOURCE/games/$NICK/files"
mkdir -p "$FILES" "$SOURCE/clients/client_linux_1_0"
printf '#!/bin/sh\npwd -P > started.txt\n' >"$SOURCE/clients/client_linux_1_0/kel_client"
printf '[game]\ntitle = Memory\nuuid = %s\nplatforms = linux\n' "$UUID" >"$SOURCE/games/$NICK/game.ini"

if [ -n "${GAME_DIR:-}" ]; then
    say "linking $GAME_DIR into the source"
    cp -al "$GAME_DIR/." "$FILES/"
    # Links into other packages (fonts) are not the game's own files.
    find "$FILES" -type l -delete
else
    say "writing ${SMALL_FILES:-3000} small files and 4 of 24 MiB"
    python3 - "$FILES" "${SMALL_FILES:-3000}" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, "d%d" % (i % 50))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%d.dat" % i), "wb") as out:
        out.write(os.urandom(random.randint(1024, 65536)))
PY
    for i in 1 2 3 4; do random_file "$FILES/big$i.pak" $((24 << 20)); done
fi
COUNT=$(find "$FILES" -type f | wc -l)
TOTAL=$(du -sb "$FILES" | cut -f1)

say "publishing $COUNT files"
"$PUBLISH" "$SOURCE" "$DATA/out" >/dev/null || die "kel_publish failed"
SERVED="$DATA/out/current"
start_nginx
use_port "$PORT"

say "installing"
run_portal -uuid "$UUID" -download -start
rm -f "$WORK/$UUID/started.txt"
INSTALL_KIB=$KIB

# A run with nothing to fetch: what verification alone costs.
run_portal -uuid "$UUID" -patch -start
rm -f "$WORK/$UUID/started.txt"
VERIFY_KIB=$KIB

# Three one-byte changes and a new file. A changed file is written anew,
# never through a link into GAME_DIR.
find "$FILES" -type f -size +0 -printf '%s %p\n' | sort -n >"$DATA/by_size"
cp -a "$FILES" "$DATA/old"
for pick in 1 $(((COUNT + 1) / 2)) "$COUNT"; do
    path=$(sed -n "${pick}p" "$DATA/by_size" | cut -d' ' -f2-)
    cp "$path" "$DATA/changed"
    rm "$path"
    size=$(size_of "$DATA/changed")
    printf 'x' | dd of="$DATA/changed" bs=1 seek="$((size / 2))" conv=notrunc status=none
    mv "$DATA/changed" "$path"
done
random_file "$FILES/added/new.pak" $((1 << 20))
"$PUBLISH" "$SOURCE" "$DATA/out" >/dev/null || die "kel_publish failed"

say "updating"
run_portal -uuid "$UUID" -patch -start
rm -f "$WORK/$UUID/started.txt"
PATCH_KIB=$KIB PATCH_MS=$MS
(cd "$WORK/$UUID/$NICK" && find . -type f ! -name game.kel ! -name patch.db | sort | xargs -d '\n' md5sum) >"$DATA/got.md5"
(cd "$FILES" && find . -type f | sort | xargs -d '\n' md5sum) >"$DATA/want.md5"
cmp -s "$DATA/got.md5" "$DATA/want.md5" || die "the updated game differs from the published one"

/usr/bin/time -v -o "$DATA/rsync.txt" rsync -a --delete "$FILES/" "$DATA/old/" >/dev/null
RSYNC_KIB=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$DATA/rsync.txt")

awk -v n="$COUNT" -v total="$TOTAL" -v inst="$INSTALL_KIB" -v ver="$VERIFY_KIB" \
    -v patch="$PATCH_KIB" -v ms="$PATCH_MS" -v rs="$RSYNC_KIB" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
    printf "patch memory: %d files, %.0f MiB; three 1-byte changes and a new 1 MiB file; load %s\n",
        n, total / 1048576, load
    printf "%-36s %10s %8s\n", "run", "peak", "target"
    printf "%-36s %6.1f MiB %8s\n", "install (-download)", inst / 1024, ""
    printf "%-36s %6.1f MiB %8s\n", "update, nothing to fetch", ver / 1024, ""
    printf "%-36s %6.1f MiB %8s  (%d ms)\n", "update (-patch)", patch / 1024, "<= 64", ms
    printf "%-36s %6.1f MiB %8s\n", "rsync -a of the same change", rs / 1024, ""
}'
