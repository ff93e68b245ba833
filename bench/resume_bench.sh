#!/bin/sh
# Resume benchmark: a game of one 512 MiB file on nginx (127.0.0.1) with
# limit_rate, so that the moment is reachable. The launcher's unattended
# download (-uuid X -download -start) is killed with SIGKILL once about 90%
# of the file is on disk, then run again to the end. nginx's access log
# ($bytes_sent per request) tells how much of the file the second run
# fetched. Target: <= 15% of the file.
#
# How much is on disk: the partial bytes live in some file beside the
# target, whatever its name, so the watcher takes the newest file under the
# game's folder, and also any file under it the launcher holds open (an
# unnamed temporary file has no name to find). A file allocated ahead of its
# content is not taken for content: the figure is at most the file's
# allocated blocks and at most what the launcher has written (/proc/PID/io).
#
# usage: bench/resume_bench.sh [build dir] [runs]
# Environment: BIG_MIB (512), RATE (nginx limit_rate, 32m), KILL_AT (0.9),
# CONNECTIONS ([web] connections in kel_portal.ini, unset = the default),
# BENCH_TMP (parent of the scratch folder).
set -eu
BENCH_NAME=resume_bench
# shellcheck source=bench/bench_common.sh
. "$(dirname "$0")/bench_common.sh"

RUNS=${2:-1}
BIG_MIB=${BIG_MIB:-512}
RATE=${RATE:-32m}
KILL_AT=${KILL_AT:-0.9}
UUID="RESUME-1"
NICK=resume
BIG=$((BIG_MIB * 1024 * 1024))

need_tools "$NGINX" curl sqlite3 md5sum /usr/bin/time shuf /usr/bin/python3
build_portal "${1:-}"
make_scratch

say "writing $BIG_MIB MiB to $DATA"
random_file "$SERVED/$NICK/big.bin" "$BIG"
publish_game "$NICK" "$UUID"
write_library
LOG="$DATA/nginx/access.log"
NGINX_HTTP_EXTRA="  log_format bench '\$request_uri \$status \$bytes_sent';
  access_log $LOG bench;
  limit_rate $RATE;"
start_nginx
use_port "$PORT"

# Kills pid with SIGKILL once the partial file holds at least the given
# bytes; prints how many it held. Fails when the process ends first.
kill_when_partial() { # pid folder bytes
    /usr/bin/python3 - "$@" <<'EOF'
import os, signal, sys, time
pid, folder, target = int(sys.argv[1]), os.path.realpath(sys.argv[2]), int(sys.argv[3])

def held(st):
    # A file sized ahead (truncate) holds no blocks for what has not come.
    return min(st.st_size, st.st_blocks * 512)

def newest_file_size():
    best = (0.0, 0)
    for parent, _, names in os.walk(folder):
        for name in names:
            try:
                st = os.stat(os.path.join(parent, name))
            except OSError:
                continue
            best = max(best, (st.st_mtime, held(st)))
    return best[1]

def written():
    # Bytes the process wrote at all: bounds a file allocated ahead.
    try:
        with open(f"/proc/{pid}/io") as io:
            for line in io:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0

def open_file_size():
    size = 0
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return 0
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(folder + "/"):
                size = max(size, held(os.stat(f"/proc/{pid}/fd/{fd}")))
        except OSError:
            pass
    return size

while True:
    size = min(max(newest_file_size(), open_file_size()), written())
    if size >= target:
        os.kill(pid, signal.SIGKILL)
        print(size)
        sys.exit(0)
    try:
        ended = open(f"/proc/{pid}/stat").read().split()[2] == "Z"
    except OSError:
        ended = True
    if ended:
        sys.exit("the launcher ended before the file was far enough")
    time.sleep(0.01)
EOF
}

# Sum of $bytes_sent for the big file in the access log after byte offset.
bytes_sent_after() { # offset
    tail -c +"$(($1 + 1))" "$LOG" | awk -v uri="/$NICK/big.bin" '$1 == uri { s += $3 } END { print s + 0 }'
}

worst="" killed_at=""
run=1
while [ "$run" -le "$RUNS" ]; do
    say "run $run of $RUNS: download, killed at ${KILL_AT} of the file"
    forget_game "$UUID"
    before=$(wc -l <"$LOG")
    (cd "$WORK" && QT_QPA_PLATFORM=offscreen exec "$PORTAL" -uuid "$UUID" -download -start \
        >"$DATA/portal1.out" 2>&1) &
    pid=$!
    limit_portal "$pid"
    target=$(awk -v b="$BIG" -v f="$KILL_AT" 'BEGIN { printf "%d", b * f }')
    held=$(kill_when_partial "$pid" "$WORK/$UUID" "$target") || {
        cat "$DATA/portal1.out" >&2
        die "could not interrupt the launcher"
    }
    wait "$pid" 2>/dev/null || true
    killed_at=$held
    # nginx logs the cut request once it notices the closed connection.
    waited=0
    while [ "$(awk -v uri="/$NICK/big.bin" -v b="$before" 'NR > b && $1 == uri' "$LOG" | wc -l)" -eq 0 ] &&
        [ $waited -lt 100 ]; do
        sleep 0.05
        waited=$((waited + 1))
    done
    offset=$(size_of "$LOG")
    say "run $run of $RUNS: killed with $held bytes on disk; running again"
    run_portal -uuid "$UUID" -download -start
    check_installed "$NICK" "$UUID"
    sent=$(bytes_sent_after "$offset")
    if [ -z "$worst" ] || [ "$sent" -gt "$worst" ]; then worst=$sent; fi
    run=$((run + 1))
done

awk -v big="$BIG" -v mib="$BIG_MIB" -v held="$killed_at" -v sent="$worst" -v rate="$RATE" \
    -v runs="$RUNS" 'BEGIN {
    printf "resume: one %d MiB file, nginx limit_rate %s, killed with %.0f%% on disk, worst of %d\n",
        mib, rate, 100 * held / big, runs
    printf "%-38s %12s %10s %8s\n", "measure", "launcher", "fraction", "target"
    printf "%-38s %8.1f MiB %9.1f%% %8s\n", "second run fetched of that file", sent / 1048576,
        100 * sent / big, "<= 15%"
}'
