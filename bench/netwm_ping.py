#!/usr/bin/python3
"""How long a program's GUI thread leaves the window manager's ping unanswered.

    DISPLAY=:N bench/netwm_ping.py --pid PID [--interval-ms 5] [--settle-s 1]

Finds the top-level windows of process PID (_NET_WM_PID) on the display
and sends each of them _NET_WM_PING every interval, as a window manager
does to tell a hung program: a ClientMessage of type WM_PROTOCOLS sent to
the window itself. The toolkit answers it from its event loop on the GUI
thread by sending the message back to the root window, so a ping's round
trip is how long that thread was busy with something else.

The answer goes to the root window "with SubstructureNotify |
SubstructureRedirect"; the X server hands such an event only to the
client that holds SubstructureRedirect on the root, that is the window
manager. So the display must have no window manager (Xvfb alone): this
helper takes that role, as little as possible (it maps and configures
windows as they ask, and nothing else).

Runs until the process ends, then prints one line:
    largest_ms=X at_s=T startup_ms=S after_ms=A after_at_s=U pings=N answered=M windows=W
    lost=L lost_longest_ms=Y
where X is the largest round trip of an answered ping and T when (seconds
after the first ping) that ping was sent; S is the largest of those sent in
the first settle seconds (A and U: the largest of the others, and when),
while the program builds and shows its first
window, so that a reader can tell a start-up freeze from a later one. Pings still unanswered when
their window went away or the process ended are counted as lost, with
the longest time they had waited (a freeze just before the end shows
there). Exits with status 2 when no window of the process was seen.
"""

import argparse
import select
import sys
import time

from Xlib import X, Xatom, display, error, protocol


def process_ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def ignore(*_):
    pass


def configure(request):
    """Grants a window's ConfigureRequest as asked."""
    fields = {
        X.CWX: "x",
        X.CWY: "y",
        X.CWWidth: "width",
        X.CWHeight: "height",
        X.CWBorderWidth: "border_width",
        X.CWSibling: "sibling",
        X.CWStackMode: "stack_mode",
    }
    changes = {}
    for bit, name in fields.items():
        if request.value_mask & bit:
            changes[name] = getattr(request, name)
    request.window.configure(**changes)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--interval-ms", type=float, default=5.0)
    parser.add_argument("--settle-s", type=float, default=1.0)
    args = parser.parse_args()
    interval = args.interval_ms / 1000.0

    d = display.Display()
    root = d.screen().root
    catcher = error.CatchError(error.BadAccess)
    root.change_attributes(
        event_mask=X.SubstructureNotifyMask | X.SubstructureRedirectMask, onerror=catcher
    )
    d.sync()
    if catcher.get_error():
        sys.exit("another client manages the windows of this display; use a bare Xvfb")
    wm_protocols = d.intern_atom("WM_PROTOCOLS")
    net_wm_ping = d.intern_atom("_NET_WM_PING")
    net_wm_pid = d.intern_atom("_NET_WM_PID")

    targets = {}  # window id -> window
    seen = set()
    sent = {}  # (window id, sequence) -> time sent
    largest, largest_at, startup, answered, count = 0.0, 0.0, 0.0, 0, 0
    after, after_at = 0.0, 0.0  # the largest once the first settle seconds are over
    lost, lost_longest = 0, 0.0
    first = None
    sequence = 0

    def drop(window_id, now):
        nonlocal lost, lost_longest
        targets.pop(window_id, None)
        for key in [k for k in sent if k[0] == window_id]:
            lost += 1
            lost_longest = max(lost_longest, now - sent.pop(key))

    def find_windows():
        try:
            children = root.query_tree().children
        except error.XError:
            return
        for window in children:
            if window.id in targets:
                continue
            try:
                owner = window.get_full_property(net_wm_pid, Xatom.CARDINAL)
                if not owner or owner.value[0] != args.pid:
                    continue
                if window.get_attributes().map_state != X.IsViewable:
                    continue
            except error.XError:
                continue  # gone meanwhile
            targets[window.id] = window
            seen.add(window.id)

    next_ping = time.monotonic()
    next_scan = next_ping
    while not process_ended(args.pid):
        now = time.monotonic()
        if now >= next_scan:
            find_windows()
            next_scan = now + 0.05
        if now >= next_ping:
            for window_id, window in list(targets.items()):
                sequence += 1
                message = protocol.event.ClientMessage(
                    window=window,
                    client_type=wm_protocols,
                    data=(32, [net_wm_ping, X.CurrentTime, window_id, sequence, 0]),
                )
                # A window destroyed meanwhile makes the server answer with an
                # error later; its DestroyNotify drops it from the targets.
                window.send_event(message, event_mask=X.NoEventMask, onerror=ignore)
                sent[(window_id, sequence)] = now
                count += 1
                if first is None:
                    first = now
            d.flush()
            next_ping = now + interval
        timeout = max(0.0, min(next_ping, next_scan) - time.monotonic())
        if d.pending_events() == 0:
            select.select([d.fileno()], [], [], timeout)
        while d.pending_events():
            event = d.next_event()
            now = time.monotonic()
            kind = event.type & 0x7F  # without the bit set on sent events
            if kind == X.ClientMessage and event.client_type == wm_protocols:
                fmt, data = event.data
                if fmt == 32 and data[0] == net_wm_ping:
                    key = (data[2], data[3])
                    if key in sent:
                        trip = now - sent.pop(key)
                        answered += 1
                        at = now - trip - first
                        if at < args.settle_s:
                            startup = max(startup, trip)
                        elif trip > after:
                            after, after_at = trip, at
                        if trip > largest:
                            largest, largest_at = trip, at
            elif kind in (X.DestroyNotify, X.UnmapNotify):
                drop(event.window.id, now)
            elif kind == X.MapRequest:
                event.window.map()
            elif kind == X.ConfigureRequest:
                configure(event)
            elif kind == X.CirculateRequest:
                event.window.circulate(event.place)

    now = time.monotonic()
    for window_id in list(targets):
        drop(window_id, now)
    print(
        f"largest_ms={largest * 1000:.1f} at_s={largest_at:.2f} "
        f"startup_ms={startup * 1000:.1f} after_ms={after * 1000:.1f} "
        f"after_at_s={after_at:.2f} pings={count} "
        f"answered={answered} windows={len(seen)} lost={lost} "
        f"lost_longest_ms={lost_longest * 1000:.1f}",
        flush=True,
    )
    return 0 if seen else 2


if __name__ == "__main__":
    sys.exit(main())
