#!/bin/sh
# The one-command demo: installs the dependencies, builds the launcher and
# its tools, publishes the sample library (demo/content) into
# demo-run/server, serves it with kel_serve on a free loopback port, and
# starts the launcher in demo-run/portal. The server stops when the
# launcher is closed. Arguments go to the launcher.
#
# Without a display, set KEL_DEMO_NO_WINDOW=1: everything runs on Qt's
# offscreen platform. The launcher then never gets closed by hand, so give
# it a command-line action that ends it, e.g.
#   KEL_DEMO_NO_WINDOW=1 scripts/demo.sh -uuid 6f1c2a4e-3b7d-4e59-9a1f-0c8d2e5b7a13 -download -start
set -eu
cd "$(dirname "$0")/.."
. scripts/demo-common.sh

if [ -n "${KEL_DEMO_NO_WINDOW:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
    # The demo client would otherwise wait for a window nobody sees.
    export KEL_CLIENT_REPORT="${KEL_CLIENT_REPORT:-$DEMO_RUN/portal/client-report.txt}"
elif [ -z "${QT_QPA_PLATFORM:-}" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "demo: no display found; set KEL_DEMO_NO_WINDOW=1 to run without one" >&2
    exit 1
fi

demo_build
demo_publish
demo_start_server
demo_prepare_portal

cd "$DEMO_RUN/portal"
status=0
"$DEMO_BUILD/kel_portal" "$@" || status=$?
exit "$status"
