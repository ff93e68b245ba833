#!/bin/sh
# Saves docs/screenshot.png: the launcher with the sample library, one game
# installed and one to download, drawn on a virtual X display (Xvfb).
set -eu
cd "$(dirname "$0")/.."

# Run again inside a fresh virtual display of our own.
if [ -z "${KEL_SCREENSHOT_DISPLAY:-}" ]; then
    sh scripts/install-deps.sh
    KEL_SCREENSHOT_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1024x768x24" sh "$0" "$@"
fi

. scripts/demo-common.sh
demo_build
demo_publish
# A fresh launcher folder, so the picture is the same every time.
rm -rf "$DEMO_RUN/portal"
demo_start_server
demo_prepare_portal
cd "$DEMO_RUN/portal"

# Install Star Hopper without a window; the demo client writes its report
# and ends instead of opening a window.
KEL_CLIENT_REPORT="$DEMO_RUN/portal/client-report.txt" QT_QPA_PLATFORM=offscreen \
    "$DEMO_BUILD/kel_portal" -uuid 6f1c2a4e-3b7d-4e59-9a1f-0c8d2e5b7a13 -download -start

"$DEMO_BUILD/kel_portal" &
launcher=$!
# Let it fetch the library and draw its tiles.
sleep 4
mkdir -p "$DEMO_ROOT/docs"
import -window root "$DEMO_RUN/screen.png"
kill "$launcher" 2>/dev/null || true
wait "$launcher" 2>/dev/null || true
# No window manager draws a frame; the window is the part that is not the
# black background. No time stamps, so an unchanged picture gives the same file.
convert "$DEMO_RUN/screen.png" -trim +repage -strip "$DEMO_ROOT/docs/screenshot.png"
echo "screenshot: docs/screenshot.png"
