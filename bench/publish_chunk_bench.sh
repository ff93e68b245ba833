#!/bin/sh
# Publishing benchmark: the cost of cutting a big file into chunks while
# hashing it. On one file of random bytes (1 GiB by default), with a warm
# cache, it times in the same run:
#   reference  sha256sum FILE
#   raw pass   bench/chunk_bench: one read feeding MD5, SHA-256 and the
#              chunker, as kel_publish does for a changed big file
#   publish    kel_publish of a game holding the file into an empty OUTPUT
#              (scan, copy, chunks and index written as objects, databases)
# and prints each time (best of RUNS) with its ratio to the reference. The
# target for the raw pass is at most 2x the reference. A publish also reads
# the file once more (the scan) and writes it twice (the file and its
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

FILE="$DATA/source/games/big/files/pack.bin"
mkdir -p "$(dirname "$FILE")"
printf '[game]\ntitle = Big\nuuid = U-big\nplatforms = linux\n' >"$DATA/source/games/big/game.ini"
say "writing $MB MiB of random bytes"
head -c "$((MB * 1024 * 1024))" /dev/urandom >"$FILE"
cat "$FILE" >/dev/null # warm the cache

now_ns() { date +%s%N; }
best() { if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }
seconds() { echo "$1" | awk '{ printf "%.3f", $1 / 1e9 }'; }
ratio() { echo "$1 $2" | awk '{ printf "%.2f", $1 / $2 }'; }

ref=""
raw=""
pub=""
run=0
while [ "$run" -lt "$RUNS" ]; do
    run=$((run + 1))
    start=$(now_ns)
    expected=$(sha256sum "$FILE" | cut -d' ' -f1)
    ref=$(best "$ref" $(($(now_ns) - start)))

    start=$(now_ns)
    got=$("$RAW" "$FILE")
    raw=$(best "$raw" $(($(now_ns) - start)))
    [ "$(echo "$got" | cut -d' ' -f3)" = "$expected" ] || { say "chunk_bench: wrong SHA-256"; exit 1; }
    chunks=$(echo "$got" | cut -d' ' -f2)

    rm -rf "$DATA/output"
    sync
    start=$(now_ns)
    "$PUBLISH" "$DATA/source" "$DATA/output" >/dev/null
    pub=$(best "$pub" $(($(now_ns) - start)))
    [ -f "$DATA/output/current/objects/$(echo "$expected" | cut -c1-2)/$expected" ] ||
        { say "the published file is no object"; exit 1; }
done

echo "file: $MB MiB of random bytes, $chunks chunks; best of $RUNS runs, warm cache"
echo "reference (sha256sum):             $(seconds "$ref") s"
echo "raw pass (MD5+SHA-256+chunker):    $(seconds "$raw") s  ratio $(ratio "$raw" "$ref")"
echo "kel_publish (scan, copy, chunks):  $(seconds "$pub") s  ratio $(ratio "$pub" "$ref")"
