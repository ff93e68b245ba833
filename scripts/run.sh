#!/bin/sh
# Builds and starts the launcher on the demo library: see scripts/demo.sh.
# To use your own server instead, start build/kel_portal in a folder that
# holds your kel_portal.ini.
set -eu
exec "$(dirname "$0")/demo.sh" "$@"
