#!/bin/sh
# Installs everything the launcher and its tests need, from Debian 12 packages,
# and the push tests' local S3 stand-in from npm (tests/s3, pinned by its
# package-lock.json). Asks for root rights (directly or through sudo) only
# when a Debian package is missing.
set -eu

PACKAGES="
  build-essential cmake ninja-build mold pkg-config clang-format
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libqt6opengl6-dev libgl-dev
  qt6-qpa-plugins libsqlite3-dev
  libiniparser-dev libboost-filesystem-dev
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev libzstd-dev
  nginx-light libnginx-mod-http-dav-ext rclone sqlite3 curl time xvfb xauth imagemagick python3 openssl
  qt6ct
  aria2 python3-xlib zsync eatmydata rsync xfsprogs
  dpkg-dev lintian desktop-file-utils appstream
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

# Node.js and npm for the S3 stand-in: the machine's own when it has them.
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"

# The S3 stand-in (s3rver), into tests/s3/node_modules, when it is not there
# yet. It has no install scripts to run.
install_s3_stand_in() {
    s3_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/s3"
    [ -x "$s3_dir/node_modules/.bin/s3rver" ] && return 0
    # Only the push tests need it: without the npm registry they skip their
    # S3 cases, and the launcher and the rest of the tests are still set up.
    (cd "$s3_dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error) ||
        echo "install-deps: s3rver could not be installed from npm; the S3 push tests will be skipped" >&2
}

# No Debian package to install: no rights are needed, whoever runs this.
if [ -z "$missing" ]; then
    install_s3_stand_in
    exit 0
fi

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
install_s3_stand_in
