#!/usr/bin/env python3
"""Runs a command and prints the bytes it read (rchar of /proc/<pid>/io:
every read from a file, page cache or disk), taken after it ended and
before it is reaped, on standard error as "read_bytes <n>". Exits with the
command's status."""
import os
import sys

pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
rchar = 0
with open(f"/proc/{pid}/io") as io:
    for line in io:
        if line.startswith("rchar:"):
            rchar = int(line.split()[1])
_, status = os.waitpid(pid, 0)
print(f"read_bytes {rchar}", file=sys.stderr)
sys.exit(os.waitstatus_to_exitcode(status))
