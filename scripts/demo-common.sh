# Shared by demo.sh and screenshot.sh (sourced, not run): building, staging
# and publishing the sample library, and kel_serve on a free loopback port.
# Expects to run from the project folder.

DEMO_ROOT=$(pwd)
DEMO_RUN="$DEMO_ROOT/demo-run"
# BUILD_DIR picks another build folder, as for scripts/test.sh.
DEMO_BUILD="$DEMO_ROOT/${BUILD_DIR:-build}"
DEMO_SERVE_PID=""

# The same flags as scripts/test.sh, so that one build serves both.
demo_build() {
    sh scripts/install-deps.sh
    . scripts/build-flags.sh
    # shellcheck disable=SC2086
    cmake -S . -B "$DEMO_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=None \
        -DCMAKE_CXX_FLAGS="$KEL_CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$KEL_LDFLAGS" $KEL_LAUNCHER
    cmake --build "$DEMO_BUILD" --target kel_portal kel_publish kel_serve kel_client
}

# The sample games come from the repository; the client build is the demo
# client just built, for the platform this machine is.
demo_publish() {
    case "$(uname -s)" in
        Darwin) platform=mac ;;
        *) platform=linux ;;
    esac
    rm -rf "$DEMO_RUN/stage"
    mkdir -p "$DEMO_RUN/stage/clients/client_${platform}_1_0"
    cp -R demo/content/. "$DEMO_RUN/stage/"
    cp "$DEMO_BUILD/tools/kel_client" "$DEMO_RUN/stage/clients/client_${platform}_1_0/"
    "$DEMO_BUILD/tools/kel_publish" "$DEMO_RUN/stage" "$DEMO_RUN/server"
}

demo_stop_server() {
    if [ -n "$DEMO_SERVE_PID" ]; then
        kill "$DEMO_SERVE_PID" 2>/dev/null || true
        wait "$DEMO_SERVE_PID" 2>/dev/null || true
        DEMO_SERVE_PID=""
    fi
}

# Starts kel_serve in the background on a port the system picks, waits for
# the line naming it, and sets DEMO_PORT. The server stops when the calling
# script ends, however it ends.
demo_start_server() {
    log="$DEMO_RUN/serve.log"
    : > "$log"
    "$DEMO_BUILD/tools/kel_serve" "$DEMO_RUN/server" --port 0 >> "$log" 2>&1 &
    DEMO_SERVE_PID=$!
    trap demo_stop_server EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    DEMO_PORT=""
    tries=0
    while [ -z "$DEMO_PORT" ]; do
        DEMO_PORT=$(sed -n 's|^kel_serve: serving .* at http://127\.0\.0\.1:\([0-9][0-9]*\)/$|\1|p' "$log")
        if [ -z "$DEMO_PORT" ]; then
            tries=$((tries + 1))
            if ! kill -0 "$DEMO_SERVE_PID" 2>/dev/null || [ "$tries" -gt 100 ]; then
                echo "demo: kel_serve did not start:" >&2
                cat "$log" >&2
                exit 1
            fi
            sleep 0.1
        fi
    done
    echo "demo: serving the sample library at http://127.0.0.1:$DEMO_PORT/ (log: $log)"
}

# The launcher's working folder with its configuration; games it installs
# stay there between runs.
demo_prepare_portal() {
    mkdir -p "$DEMO_RUN/portal"
    printf '[web]\nurl = http://127.0.0.1\nport = %s\n' "$DEMO_PORT" > "$DEMO_RUN/portal/kel_portal.ini"
}
