#!/bin/sh
# Saves the README's pictures, drawn on a virtual X display (Xvfb) of a
# 1366 x 768 screen:
#   docs/screenshot.png              the launcher with the sample library and a
#                                    tile in each state it can be in between
#                                    starts: installed, not installed, a
#                                    download cut off, an update cut off
#   docs/screenshot-first-start.png  a first start with no server configured:
#                                    the status line, the settings file's
#                                    path, Retry and Settings
set -eu
cd "$(dirname "$0")/.."

# Run again inside a fresh virtual display of our own.
if [ -z "${KEL_SCREENSHOT_DISPLAY:-}" ]; then
    sh scripts/install-deps.sh
    KEL_SCREENSHOT_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1366x768x24" sh "$0" "$@"
fi

. scripts/demo-common.sh
demo_build
demo_publish

# Two more games beside the samples, made from one of them, so every state
# of a tile has a game to show it.
add_game() { # folder title uuid
    rm -rf "$DEMO_RUN/stage/games/$1"
    cp -R demo/content/games/mossgarden "$DEMO_RUN/stage/games/$1"
    sed -i -e "s/^title .*/title       = $2/" -e "s/^uuid .*/uuid        = $3/" \
        "$DEMO_RUN/stage/games/$1/game.ini"
}
COMET=0c3e5a71-6d2b-4f8e-b1a9-7e4d2c9f0a36
TIDES=9a7f1e2d-3c4b-4d5e-8f6a-1b2c3d4e5f60
add_game cometrun "Comet Run" "$COMET"
add_game tidepools "Tide Pools" "$TIDES"
"$DEMO_BUILD/tools/kel_publish" "$DEMO_RUN/stage" "$DEMO_RUN/server"

# A fresh launcher folder, so the picture is the same every time.
rm -rf "$DEMO_RUN/portal" "$DEMO_RUN/first-start"
demo_start_server
demo_prepare_portal
cd "$DEMO_RUN/portal"

# Install Star Hopper and Tide Pools without a window; the demo client
# writes its report and ends instead of opening a window.
for uuid in 6f1c2a4e-3b7d-4e59-9a1f-0c8d2e5b7a13 "$TIDES"; do
    KEL_CLIENT_REPORT="$DEMO_RUN/portal/client-report.txt" QT_QPA_PLATFORM=offscreen \
        "$DEMO_BUILD/kel_portal" -uuid "$uuid" -download -start
done
# What a run cut off leaves behind: Comet Run's download and Tide Pools'
# update did not finish.
mkdir -p "$COMET"
: > "$COMET/kel_run.incomplete"
: > "$TIDES/kel_run.incomplete"

# Takes a picture of the launcher started in the current folder.
shoot() { # file
    "$DEMO_BUILD/kel_portal" &
    launcher=$!
    # Let it fetch the library and draw its tiles.
    sleep 4
    import -window root "$DEMO_RUN/screen.png"
    kill "$launcher" 2>/dev/null || true
    wait "$launcher" 2>/dev/null || true
    # No window manager draws a frame; the window is the part that is not
    # the black background. No time stamps, so an unchanged picture gives
    # the same file.
    mkdir -p "$DEMO_ROOT/docs"
    convert "$DEMO_RUN/screen.png" -trim +repage -strip "$DEMO_ROOT/docs/$1"
    echo "screenshot: docs/$1"
}
# The same size every time, whatever the last run left.
rm -f kel_window.ini
shoot screenshot.png

# A first start: no settings file, and nothing listens where the launcher
# looks by default.
mkdir -p "$DEMO_RUN/first-start"
cd "$DEMO_RUN/first-start"
shoot screenshot-first-start.png
