#!/usr/bin/python3
"""Plays a player at the launcher's window while a download runs behind it.

    DISPLAY=:N bench/gui_drive.py --pid PID [--seconds 10] [--accept-after-s 2]
    DISPLAY=:N bench/gui_drive.py --pid PID --accept-only [--accept-after-s 2]
    DISPLAY=:N bench/gui_drive.py --pid PID --click-key DX DY KEY

Through the XTEST extension (real key and button events, as a keyboard and
a mouse give them): waits for the window of process PID, presses Return to
accept the question shown at start (the offer to resume the interrupted
download), then for the given time types filter texts into the filter
field (click at its place, keys, Backspace) and scrolls the game lists
with the wheel (no click there: a click on a tile asks a question). Finally ends the process (SIGTERM).
Prints one line: "typed=N scrolled=M".

--accept-only stops after the question (the launcher goes on);
--click-key clicks at DX, DY in the main window (a negative DX counts from
its right edge) and presses the key KEY (an X keysym name such as
"space"), for scripts that put the launcher into a state to picture it.
"""

import argparse
import os
import signal
import sys
import time

from Xlib import X, XK, display
from Xlib.ext import xtest


def windows_of(dpy, pid):
    atom = dpy.intern_atom("_NET_WM_PID")
    found = []
    for window in dpy.screen().root.query_tree().children:
        try:
            prop = window.get_full_property(atom, X.AnyPropertyType)
            attrs = window.get_attributes()
        except Exception:
            continue
        if prop and prop.value and prop.value[0] == pid and attrs.map_state == X.IsViewable:
            found.append(window)
    return found


def largest(dpy, windows):
    best, area = None, 0
    for window in windows:
        g = window.get_geometry()
        if g.width * g.height > area:
            best, area = window, g.width * g.height
    return best


def key(dpy, name):
    code = dpy.keysym_to_keycode(XK.string_to_keysym(name))
    xtest.fake_input(dpy, X.KeyPress, code)
    xtest.fake_input(dpy, X.KeyRelease, code)
    dpy.sync()


def click(dpy, x, y, button=1):
    xtest.fake_input(dpy, X.MotionNotify, x=x, y=y)
    xtest.fake_input(dpy, X.ButtonPress, button)
    xtest.fake_input(dpy, X.ButtonRelease, button)
    dpy.sync()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--accept-after-s", type=float, default=2)
    parser.add_argument("--accept-only", action="store_true")
    parser.add_argument("--click-key", nargs=3, metavar=("DX", "DY", "KEY"))
    args = parser.parse_args()
    dpy = display.Display()
    if not dpy.has_extension("XTEST"):
        sys.exit("the display has no XTEST extension")

    deadline = time.monotonic() + 30
    main_window = None
    while time.monotonic() < deadline and main_window is None:
        main_window = largest(dpy, windows_of(dpy, args.pid))
        time.sleep(0.1)
    if main_window is None:
        sys.exit("no window of the launcher seen")
    if args.click_key:
        g = main_window.get_geometry()
        at = main_window.translate_coords(dpy.screen().root, 0, 0)
        dx, dy = int(args.click_key[0]), int(args.click_key[1])
        x = -at.x + (dx if dx >= 0 else g.width + dx)
        click(dpy, x, -at.y + dy)
        time.sleep(0.3)
        key(dpy, args.click_key[2])
        return
    time.sleep(args.accept_after_s)
    # The question is the window shown last; Return takes its default.
    question = [w for w in windows_of(dpy, args.pid) if w != main_window]
    if question:
        g = question[-1].get_geometry()
        at = question[-1].translate_coords(dpy.screen().root, 0, 0)
        xtest.fake_input(dpy, X.MotionNotify, x=-at.x + g.width // 2, y=-at.y + g.height // 2)
        dpy.sync()
        time.sleep(0.2)
        key(dpy, "Return")
        time.sleep(0.5)
    if args.accept_only:
        return

    g = main_window.get_geometry()
    at = main_window.translate_coords(dpy.screen().root, 0, 0)
    left, top = -at.x, -at.y
    filter_at = (left + g.width // 2, top + 20)          # the filter field, at the top
    lists_at = (left + g.width // 3, top + g.height // 2)  # over the game lists
    typed = scrolled = 0
    texts = ["benchmark 1", "game 42", "9", "zz"]
    end = time.monotonic() + args.seconds
    turn = 0
    while time.monotonic() < end:
        click(dpy, *filter_at)
        for ch in texts[turn % len(texts)]:
            key(dpy, "space" if ch == " " else ch)
            typed += 1
            time.sleep(0.03)
        for _ in texts[turn % len(texts)]:
            key(dpy, "BackSpace")
            typed += 1
            time.sleep(0.03)
        xtest.fake_input(dpy, X.MotionNotify, x=lists_at[0], y=lists_at[1])
        dpy.sync()
        for i in range(20):
            button = 5 if (turn % 2 == 0) else 4
            xtest.fake_input(dpy, X.ButtonPress, button)
            xtest.fake_input(dpy, X.ButtonRelease, button)
            dpy.sync()
            scrolled += 1
            time.sleep(0.02)
        turn += 1
    print(f"typed={typed} scrolled={scrolled}")
    sys.stdout.flush()
    os.kill(args.pid, signal.SIGTERM)


if __name__ == "__main__":
    main()
