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
#   docs/screenshot-downloads.png    downloads in the background: a run paused
#                                    at a known percent, one failed (Retry),
#                                    one downloading with its speed, one
#                                    queued, and the downloads panel open
#   docs/screenshot-dark.png,        the first and the last again under a dark
#   docs/screenshot-downloads-dark.png  desktop palette (qt6ct's "darker"
#                                    scheme), which the launcher follows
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

# A desktop with a dark palette: qt6ct as the platform theme, with its
# "darker" colour scheme, in a configuration folder of its own.
DARK_CONFIG="$DEMO_RUN/dark-config"
mkdir -p "$DARK_CONFIG/qt6ct"
printf '[Appearance]\ncolor_scheme_path=/usr/share/qt6ct/colors/darker.conf\ncustom_palette=true\nstyle=Fusion\n' \
    >"$DARK_CONFIG/qt6ct/qt6ct.conf"
# Runs the launcher with the rest of the line, under the dark palette when
# KEL_DARK is 1. Started with "&" only: the background shell becomes the
# launcher (exec), so $! is the launcher's own process.
portal() {
    if [ "${KEL_DARK:-0}" = 1 ]; then
        QT_QPA_PLATFORMTHEME=qt6ct XDG_CONFIG_HOME="$DARK_CONFIG" exec "$DEMO_BUILD/kel_portal" "$@"
    fi
    exec "$DEMO_BUILD/kel_portal" "$@"
}

# Takes a picture of the launcher started in the current folder.
shoot() { # file
    portal &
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
rm -f kel_window.ini
KEL_DARK=1 shoot screenshot-dark.png

# A first start: no settings file, and nothing listens where the launcher
# looks by default.
mkdir -p "$DEMO_RUN/first-start"
cd "$DEMO_RUN/first-start"
shoot screenshot-first-start.png

# Runs in the background. Four more games: two with a large file, which
# scripts/holding_proxy.py (between the launcher and kel_serve) sends up to
# 40% at once and then at 2.5 MiB/s, so a run stays near a known percent with a
# speed; one the proxy answers 404 for, so its run fails; one that waits.
cd "$DEMO_ROOT"
add_big_game() { # folder title uuid
    add_game "$1" "$2" "$3"
    head -c $((48 * 1024 * 1024)) /dev/zero | tr '\0' 'k' >"$DEMO_RUN/stage/games/$1/files/world.pak"
}
GLACIER=3d2c1b0a-9e8f-4a7b-8c6d-5e4f3a2b1c0d
NEBULA=7b6a5c4d-3e2f-4019-8a7b-6c5d4e3f2a1b
EMBER=e1d2c3b4-a5f6-4789-9abc-def012345678
HARBOR=5f4e3d2c-1b0a-4c9d-8e7f-6a5b4c3d2e1f
add_big_game glacierpass "Glacier Pass" "$GLACIER"
add_big_game nebuladrift "Nebula Drift" "$NEBULA"
add_game emberfalls "Ember Falls" "$EMBER"
add_game quietharbor "Quiet Harbor" "$HARBOR"
"$DEMO_BUILD/tools/kel_publish" "$DEMO_RUN/stage" "$DEMO_RUN/server" >/dev/null
# Ember Falls' manifest is missing: by its name and as an object.
ember_manifest=$(sha256sum "$DEMO_RUN/server/current/emberfalls/patch.db" | cut -d' ' -f1)
cd "$DEMO_RUN/portal"
rm -f "$COMET/kel_run.incomplete" "$TIDES/kel_run.incomplete"

# The scene of downloads in the background, taken into docs/$1.
shoot_downloads() { # file
    cd "$DEMO_ROOT"
    rm -f "$DEMO_RUN/proxy.log"
    /usr/bin/python3 "$DEMO_ROOT/scripts/holding_proxy.py" --upstream "$DEMO_PORT" \
        --missing "emberfalls/,$ember_manifest" >"$DEMO_RUN/proxy.log" 2>&1 &
    proxy=$!
    waited=0
    until grep -q '^holding_proxy: port' "$DEMO_RUN/proxy.log" 2>/dev/null; do
        [ $waited -lt 100 ] || { cat "$DEMO_RUN/proxy.log" >&2; kill "$proxy"; exit 1; }
        sleep 0.1
        waited=$((waited + 1))
    done
    proxy_port=$(sed -n 's/^holding_proxy: port //p' "$DEMO_RUN/proxy.log")

    cd "$DEMO_RUN/portal"
    # Each scene starts from nothing fetched, so both show the same.
    rm -rf "$GLACIER" "$NEBULA" "$EMBER" "$HARBOR" kel_window.ini
    printf '[web]\nurl = http://127.0.0.1\nport = %s\n' "$proxy_port" >kel_portal.ini
    # What a session that closed with runs waiting leaves: the start offers to
    # resume them, in this order.
    printf 'kel-queue 1\ndownload queued %s\ndownload queued %s\ndownload queued %s\ndownload queued %s\n' \
        "$GLACIER" "$EMBER" "$NEBULA" "$HARBOR" >kel_queue.txt
    portal &
    launcher=$!
    # Resume: Return on the question.
    /usr/bin/python3 "$DEMO_ROOT/bench/gui_drive.py" --pid "$launcher" --accept-only
    wait_held 1
    sleep 2
    # Glacier Pass, first in the queue, is paused: a click on its row of the
    # downloads panel (at the window's right), then Space.
    /usr/bin/python3 "$DEMO_ROOT/bench/gui_drive.py" --pid "$launcher" --click-key -120 36 space
    # Ember Falls fails at once; Nebula Drift runs up to the hold and goes on
    # slowly, long enough for its speed to settle.
    wait_held 2
    sleep 6
    import -window root "$DEMO_RUN/screen.png"
    kill "$launcher" "$proxy" 2>/dev/null || true
    wait "$launcher" 2>/dev/null || true
    wait "$proxy" 2>/dev/null || true
    convert "$DEMO_RUN/screen.png" -trim +repage -strip "$DEMO_ROOT/docs/$1"
    echo "screenshot: docs/$1"
}
# Counts the runs the proxy holds; waits (at most 60 s) until there are $1.
wait_held() {
    waited=0
    while [ "$(grep -c '^held ' "$DEMO_RUN/proxy.log")" -lt "$1" ]; do
        if [ $waited -ge 600 ]; then
            import -window root "$DEMO_RUN/stuck.png"
            echo "screenshot: no run reached the proxy's hold (the screen: $DEMO_RUN/stuck.png)" >&2
            kill "$launcher" "$proxy" 2>/dev/null || true
            exit 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}
shoot_downloads screenshot-downloads.png
KEL_DARK=1 shoot_downloads screenshot-downloads-dark.png
