#!/bin/sh
# Installs the dependencies, builds the launcher and starts it in the
# folder "run/" against the server configured in run/kel_portal.ini.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target kel_portal
mkdir -p run
cd run
exec ../build/kel_portal "$@"
