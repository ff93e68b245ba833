#!/bin/sh
# Installs everything the launcher and its tests need, from Debian 12 packages.
# Works as root, or as a normal user where sudo exists.
set -eu

PACKAGES="
  build-essential cmake ninja-build pkg-config clang-format
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libqt6opengl6-dev libgl-dev
  qt6-qpa-plugins
  libiniparser-dev libboost-filesystem-dev
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  nginx-light openssl sqlite3 curl time xvfb xauth imagemagick python3
"

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
elif command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
else
    echo "install-deps: run as root or install sudo" >&2
    exit 1
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -q --no-install-recommends $missing
fi
