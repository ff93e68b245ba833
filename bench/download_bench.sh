#!/bin/sh
# Near-link download and verify benchmark, served by nginx on 127.0.0.1
# with a small client build. In one run it times
#   - download: the launcher's unattended download (-uuid X -download
#     -start) of a game of one 512 MiB file, into an empty folder, against
#     curl | tee | md5sum fetching, storing and hashing the same files
#     (library, client, manifest, game files) one after another;
#   - verify: the launcher's repair run (-uuid X -repair -start) over an
#     installed game of 8 files of 128 MiB, page cache warm, against md5sum
#     checking the same files;
# and reports the launcher's peak memory in both (/usr/bin/time -v). Each
# figure is the best of RUNS runs. Targets: download <= 0.8 x curl, verify
# <= 0.6 x md5sum (which uses one core; the machine has two), peak memory
# <= 64 MiB.
#
# usage: bench/download_bench.sh [build dir] [runs]
# Environment: BIG_MIB (512), VERIFY_COUNT (8), VERIFY_MIB (128),
# CONNECTIONS ([web] connections in kel_portal.ini, unset = the default),
# BENCH_TMP (parent of the scratch folder, default $TMPDIR or /tmp).
set -eu
BENCH_NAME=download_bench
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

RUNS=${2:-2}
BIG_MIB=${BIG_MIB:-512}
VERIFY_COUNT=${VERIFY_COUNT:-8}
VERIFY_MIB=${VERIFY_MIB:-128}
NEAR_UUID="NEAR-1"
NEAR=near
VERIFY_UUID="VERIFY-1"
VERIFY=verify

need_tools "$NGINX" curl sqlite3 md5sum /usr/bin/time shuf
build_portal "${1:-}"
make_scratch

say "writing $BIG_MIB MiB + $VERIFY_COUNT x $VERIFY_MIB MiB to $DATA"
random_file "$SERVED/$NEAR/big.bin" "$((BIG_MIB * 1024 * 1024))"
i=1
while [ "$i" -le "$VERIFY_COUNT" ]; do
    random_file "$SERVED/$VERIFY/$(printf 'part%02d.pak' "$i")" "$((VERIFY_MIB * 1024 * 1024))"
    i=$((i + 1))
done
publish_game "$NEAR" "$NEAR_UUID"
publish_game "$VERIFY" "$VERIFY_UUID"
write_library
start_nginx
use_port "$PORT"
BASE="http://127.0.0.1:$PORT"

# Fetches every file of the near game's run with curl | tee | md5sum.
run_curl() {
    rm -rf "$DATA/curl"
    mkdir -p "$DATA/curl/$NEAR"
    fetch() { curl -sS --fail "$BASE/$1" | tee "$DATA/curl/$2" | md5sum >/dev/null; }
    start=$(now_ns)
    fetch library.db library.db
    fetch "$CLIENT/kel_client" kel_client
    fetch "$NEAR/patch.db" "$NEAR/patch.db"
    while read -r f; do fetch "$NEAR/$f" "$NEAR/$f"; done <"$DATA/$NEAR.files"
    MS=$((($(now_ns) - start) / 1000000))
    (cd "$DATA/curl" && md5sum -c --quiet "$DATA/$NEAR.sums") || die "curl's copy differs"
}

# Reads the installed verify game once, so that both sides find it cached.
warm_cache() { cat "$WORK/$VERIFY_UUID/$VERIFY"/* >/dev/null; }

run_md5sum() {
    start=$(now_ns)
    (cd "$WORK/$VERIFY_UUID" && md5sum -c --quiet "$DATA/$VERIFY.sums")
    MS=$((($(now_ns) - start) / 1000000))
}

say "installing the verify game"
forget_game "$VERIFY_UUID"
run_portal -uuid "$VERIFY_UUID" -download -start
check_installed "$VERIFY" "$VERIFY_UUID"

dl_ms="" dl_kib="" curl_ms="" rep_ms="" rep_kib="" sum_ms=""
run=1
while [ "$run" -le "$RUNS" ]; do
    say "run $run of $RUNS"
    forget_game "$NEAR_UUID"
    run_portal -uuid "$NEAR_UUID" -download -start
    check_installed "$NEAR" "$NEAR_UUID"
    dl_ms=$(min "$dl_ms" "$MS")
    dl_kib=$(min "$dl_kib" "$KIB")
    run_curl
    curl_ms=$(min "$curl_ms" "$MS")
    warm_cache
    run_portal -uuid "$VERIFY_UUID" -repair -start
    check_installed "$VERIFY" "$VERIFY_UUID"
    rep_ms=$(min "$rep_ms" "$MS")
    rep_kib=$(min "$rep_kib" "$KIB")
    warm_cache
    run_md5sum
    sum_ms=$(min "$sum_ms" "$MS")
    run=$((run + 1))
done

awk -v big="$BIG_MIB" -v n="$VERIFY_COUNT" -v k="$VERIFY_MIB" -v runs="$RUNS" \
    -v dl="$dl_ms" -v curl="$curl_ms" -v rep="$rep_ms" -v sum="$sum_ms" \
    -v dlk="$dl_kib" -v repk="$rep_kib" 'BEGIN {
    printf "near link: download of one %d MiB file; verify of %d x %d MiB, cache warm; best of %d\n",
        big, n, k, runs
    printf "%-30s %10s %10s %8s %8s\n", "measure", "launcher", "reference", "ratio", "target"
    printf "%-30s %8d ms %8d ms %8.2f %8s\n", "download vs curl|tee|md5sum", dl, curl, dl / curl, "<= 0.80"
    printf "%-30s %8d ms %8d ms %8.2f %8s\n", "verify (repair) vs md5sum", rep, sum, rep / sum, "<= 0.60"
    printf "%-30s %7.1f MiB %10s %8s %8s\n", "peak memory, download", dlk / 1024, "", "", "<= 64"
    printf "%-30s %7.1f MiB %10s %8s %8s\n", "peak memory, verify", repk / 1024, "", "", "<= 64"
    printf "throughput: download %.0f MiB/s, curl %.0f MiB/s, verify %.0f MiB/s, md5sum %.0f MiB/s\n",
        big * 1000 / dl, big * 1000 / curl, n * k * 1000 / rep, n * k * 1000 / sum
}'
