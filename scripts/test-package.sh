#!/bin/sh
# Builds the Debian package (scripts/package.sh), installs it on this machine
# with dpkg -i and apt-get -f install, and plays it as a player would: the
# installed kel_publish publishes the sample library with the demo client,
# the installed kel_serve serves it on 127.0.0.1, the publisher's
# /etc/kel-vevide/kel_portal.ini names that server, and
#   kel-vevide -uuid <Star Hopper> -download -start
# runs offscreen with a temporary HOME. The game must land in the data folder
# and the client must run. The package is purged at the end, with every
# package apt-get pulled in for it, however the script ends.
#
# Needs root, and a machine without kel-vevide installed. CI runs it after
# the test suite.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "test-package: needs root (it installs and removes the package)" >&2
    exit 1
fi
if dpkg-query -W -f='${Status}' kel-vevide 2>/dev/null | grep -q "ok installed"; then
    echo "test-package: kel-vevide is installed already; not touching it" >&2
    exit 1
fi

fail() {
    echo "test-package: FAIL: $*" >&2
    exit 1
}

export BUILD_DIR="${BUILD_DIR:-build-deb}"
sh scripts/package.sh
deb=$(ls "$ROOT/$BUILD_DIR"/kel-vevide_*.deb)
client="$ROOT/$BUILD_DIR/tools/kel_client"

echo "test-package: lintian"
lintian --fail-on error "$deb" || fail "lintian reports errors"

work=$(mktemp -d /tmp/kel-package-test.XXXXXX)
serve_pid=""
before="$work/packages-before"
installed_packages() {
    dpkg-query -W -f='${db:Status-Abbrev} ${Package}:${Architecture}\n' |
        awk '$1 == "ii" { print $2 }' | sort
}
installed_packages > "$before"

cleanup() {
    status=$?
    set +e
    if [ -n "$serve_pid" ]; then
        kill "$serve_pid" 2>/dev/null
        wait "$serve_pid" 2>/dev/null
    fi
    dpkg --purge kel-vevide > "$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
    # What apt-get installed for the package goes too.
    added=$(installed_packages | comm -13 "$before" -)
    if [ -n "$added" ]; then
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $added > "$work/purge.log" 2>&1 ||
            cat "$work/purge.log" >&2
    fi
    [ -e /etc/kel-vevide ] && echo "test-package: /etc/kel-vevide is left over" >&2
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "test-package: installing $deb"
dpkg -i "$deb" > "$work/install.log" 2>&1 || true
DEBIAN_FRONTEND=noninteractive apt-get -f install -y -q --no-install-recommends \
    >> "$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get -f install"; }
dpkg-query -W -f='${Status}' kel-vevide | grep -q "install ok installed" ||
    { cat "$work/install.log" >&2; fail "the package is not installed"; }

for program in kel-vevide kel_portal kel_publish kel_serve; do
    [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "/usr/bin/$program is missing"
done
[ ! -e /usr/bin/kel_client ] || fail "the demo client is installed"
desktop-file-validate /usr/share/applications/org.kelvevide.KelVevide.desktop ||
    fail "desktop entry"
appstreamcli validate --no-net /usr/share/metainfo/org.kelvevide.KelVevide.metainfo.xml ||
    fail "AppStream metadata"
[ -f /usr/share/icons/hicolor/256x256/apps/kel-vevide.png ] || fail "icon"
grep -qx /etc/kel-vevide/kel_portal.ini /var/lib/dpkg/info/kel-vevide.conffiles ||
    fail "kel_portal.ini is not a conffile"

# The sample library, published and served by the installed tools.
mkdir -p "$work/stage/clients/client_linux_1_0"
cp -R demo/content/. "$work/stage/"
cp "$client" "$work/stage/clients/client_linux_1_0/"
kel_publish "$work/stage" "$work/server" > "$work/publish.log" 2>&1 ||
    { cat "$work/publish.log" >&2; fail "kel_publish"; }
kel_serve "$work/server" --port 0 > "$work/serve.log" 2>&1 &
serve_pid=$!
port=""
tries=0
while [ -z "$port" ]; do
    port=$(sed -n 's|^kel_serve: serving .* at http://127\.0\.0\.1:\([0-9][0-9]*\)/$|\1|p' "$work/serve.log")
    if [ -z "$port" ]; then
        tries=$((tries + 1))
        if ! kill -0 "$serve_pid" 2>/dev/null || [ "$tries" -gt 100 ]; then
            cat "$work/serve.log" >&2
            fail "kel_serve did not start"
        fi
        sleep 0.1
    fi
done

# The publisher names the server in the system's default settings; the
# first start copies them into the player's data folder.
printf '[web]\nurl = http://127.0.0.1\nport = %s\n' "$port" > /etc/kel-vevide/kel_portal.ini

uuid=6f1c2a4e-3b7d-4e59-9a1f-0c8d2e5b7a13
home="$work/home"
data="$home/.local/share/kel-vevide"
mkdir -p "$home"
echo "test-package: kel-vevide -uuid $uuid -download -start (server port $port)"
status=0
(
    cd "$work"
    env -u XDG_DATA_HOME HOME="$home" QT_QPA_PLATFORM=offscreen \
        KEL_CLIENT_REPORT="$work/client-report.txt" \
        timeout 120 kel-vevide -uuid "$uuid" -download -start > "$work/portal.log" 2>&1
) || status=$?
[ "$status" -eq 0 ] || { cat "$work/portal.log" >&2; fail "kel-vevide ended with $status"; }

cmp -s /etc/kel-vevide/kel_portal.ini "$data/kel_portal.ini" ||
    fail "the default settings were not copied into $data"
[ -f "$data/$uuid/starhopper/game.kel" ] || fail "the game is not in $data"
cmp -s demo/content/games/starhopper/files/config/player.cfg \
    "$data/$uuid/starhopper/config/player.cfg" || fail "a game file differs"
[ -x "$data/$uuid/kel_client" ] || fail "the client is not in $data"

# The client is started detached; give it a few seconds to write its report.
tries=0
while [ ! -s "$work/client-report.txt" ] && [ "$tries" -lt 100 ]; do
    tries=$((tries + 1))
    sleep 0.1
done
[ -s "$work/client-report.txt" ] || { cat "$work/portal.log" >&2; fail "the client did not run"; }
for line in "K/E/L demo client running Star Hopper" "Game folder: starhopper" \
    "Started from: $data/$uuid"; do
    if ! grep -qxF "$line" "$work/client-report.txt"; then
        cat "$work/client-report.txt" >&2
        fail "the client's report lacks: $line"
    fi
done

echo "test-package: OK"
