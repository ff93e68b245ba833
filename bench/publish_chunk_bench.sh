#!/bin/sh
# Publishing benchmark: the cost of cutting a big file into chunks while
# hashing it. On one file of random bytes (1 GiB by default), with a warm
# cache, it times in the same run:
#   reference  sha256sum FILE
#   raw pass   bench/chunk_bench: all the hashing and cutting a changed big
#              file needs (MD5, SHA-256 and the chunker) over one read
#              without writes
#   publish    kel_publish of a game holding the file into an empty OUTPUT
#              (scan, copy, chunks and index written as objects, databases)
# and prints each one's wall time and CPU time (user + system), best of
# RUNS, with its ratios to the reference. On a busy machine the CPU times
# say more than the wall times. The target is at most 2x the reference.
# kel_publish reads the file twice (the scan: MD5 and SHA-256; the copy:
# the SHA-256 check and the chunker) and writes it twice (the file and its
# chunks), so its ratio shows what the whole tool costs.
#
# usage: bench/publish_chunk_bench.sh [build dir] [runs]
# BENCH_MB sets the file's size in MiB (default 1024).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
RUNS=${2:-3}
MB=${BENCH_MB:-1024}

say() { echo "publish_chunk_bench: $*" >&2; }
cmake --build "$BUILD" --target kel_publish chunk_bench >/dev/null ||
    { say "building kel_publish and chunk_bench in $BUILD failed"; exit 1; }
PUBLISH="$BUILD/tools/kel_publish"
RAW="$BUILD/bench/chunk_bench"

DATA=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/publish_chunk_bench.XXXXXX")
trap 'rm -rf "$DATA"' EXIT
trap 'exit 1' INT TERM

[ -x /usr/bin/time ] || { say "/usr/bin/time is needed (scripts/install-deps.sh)"; exit 1; }

FILE="$DATA/source/games/big/files/pack.bin"
mkdir -p "$(dirname "$FILE")" "$DATA/source/clients/client_linux_1_0"
printf 'client\n' >"$DATA/source/clients/client_linux_1_0/kel_client"
printf '[game]\ntitle = Big\nuuid = U-big\nplatforms = linux\n' >"$DATA/source/games/big/game.ini"
say "writing $MB MiB of random bytes"
head -c "$((MB * 1024 * 1024))" /dev/urandom >"$FILE"
cat "$FILE" >/dev/null # warm the cache

# timed NAME COMMAND...: runs it, keeps its output in $DATA/out, and its
# best wall and CPU milliseconds so far in $NAME_wall and $NAME_cpu.
timed() {
    name=$1
    shift
    /usr/bin/time -f '%e %U %S' -o "$DATA/time" "$@" >"$DATA/out"
    wall=$(awk '{ printf "%d", $1 * 1000 }' "$DATA/time")
    cpu=$(awk '{ printf "%d", ($2 + $3) * 1000 }' "$DATA/time")
    eval "old_wall=\${${name}_wall:-}; old_cpu=\${${name}_cpu:-}"
    eval "${name}_wall=$(best "$old_wall" "$wall"); ${name}_cpu=$(best "$old_cpu" "$cpu")"
}
best() { if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }
seconds() { echo "$1" | awk '{ printf "%.3f", $1 / 1000 }'; }
ratio() { echo "$1 $2" | awk '{ printf "%.2f", $1 / $2 }'; }
line() { # label name
    eval "wall=\$${2}_wall; cpu=\$${2}_cpu"
    printf '%-36s wall %8s s (ratio %s)   cpu %8s s (ratio %s)\n' "$1" "$(seconds "$wall")" \
        "$(ratio "$wall" "$ref_wall")" "$(seconds "$cpu")" "$(ratio "$cpu" "$ref_cpu")"
}

run=0
while [ "$run" -lt "$RUNS" ]; do
    run=$((run + 1))
    timed ref sha256sum "$FILE"
    expected=$(cut -d' ' -f1 "$DATA/out")

    timed raw "$RAW" "$FILE"
    [ "$(cut -d' ' -f3 "$DATA/out")" = "$expected" ] || { say "chunk_bench: wrong SHA-256"; exit 1; }
    chunks=$(cut -d' ' -f2 "$DATA/out")

    rm -rf "$DATA/output"
    sync
    timed pub "$PUBLISH" "$DATA/source" "$DATA/output"
    [ -f "$DATA/output/current/objects/$(echo "$expected" | cut -c1-2)/$expected" ] ||
        { say "the published file is no object"; exit 1; }
done

echo "file: $MB MiB of random bytes, $chunks chunks; best of $RUNS runs, warm cache"
line "reference (sha256sum)" ref
line "raw pass (MD5+SHA-256+chunker)" raw
line "kel_publish (scan, copy, chunks)" pub
