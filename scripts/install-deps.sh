#!/bin/sh
# Installs everything the launcher and its tests need, from Debian 12 packages.
# Asks for root rights (directly or through sudo) only when something is
# missing.
set -eu

PACKAGES="
  build-essential cmake ninja-build pkg-config clang-format
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libqt6opengl6-dev libgl-dev
  qt6-qpa-plugins libsqlite3-dev
  libiniparser-dev libboost-filesystem-dev
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  nginx-light libnginx-mod-http-dav-ext rclone sqlite3 curl time xvfb xauth imagemagick python3 openssl
  aria2 python3-xlib zsync eatmydata
  dpkg-dev lintian desktop-file-utils appstream
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

# Nothing to install: no rights are needed, whoever runs this.
[ -n "$missing" ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
elif command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
else
    echo "install-deps: these packages are missing:$missing" >&2
    echo "install-deps: run as root or install sudo to install them" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
