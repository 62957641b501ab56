# Shared steps of scripts/test, scripts/quick and scripts/demo. Every step is idempotent and says
# what it does; a long one says every 30 s that it still runs, keeps its output in a log under
# build/logs (VELQA_LOG_DIR) and shows the log's last 40 lines when it fails.

# Lines this script prints start with the time since the outermost script started.
export VELQA_START=${VELQA_START:-$(date +%s)}
VELQA_LOG_DIR=${VELQA_LOG_DIR:-build/logs}
VELQA_STEP_TIMES=()

duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
say() { printf '== [%s] %s\n' "$(duration $(($(date +%s) - VELQA_START)))" "$*"; }

# heartbeat WHAT START [PROGRESS]: says every 30 s that WHAT (started at START, in seconds
# since the epoch) still runs, with the output of the command PROGRESS if given. Ends by
# itself when the script that started it ends.
heartbeat() {
    local what=$1 start=$2 progress=${3:-} extra
    while sleep 30 </dev/null >/dev/null 2>&1 && kill -0 $$ 2>/dev/null; do
        extra=
        [ -n "$progress" ] && extra=": $($progress 2>/dev/null || true)"
        say "... still $what, $(duration $(($(date +%s) - start)))$extra"
    done
}

# run_step [--progress CMD] WHAT LOG COMMAND...: runs COMMAND with its output in the file LOG
# ("-": output stays on the terminal). Says WHAT as it starts, every 30 s while it runs (with
# the output of CMD), and how long it took; on failure shows LOG's last 40 lines. Returns
# COMMAND's status. Steps that end are listed by step_times.
run_step() {
    local progress=
    if [ "$1" = --progress ]; then
        progress=$2
        shift 2
    fi
    local what=$1 log=$2
    shift 2
    local start status=0 beat took
    start=$(date +%s)
    if [ "$log" = - ]; then
        say "$what"
    else
        mkdir -p "$(dirname "$log")"
        say "$what (log: $log)"
    fi
    heartbeat "$what" "$start" "$progress" &
    beat=$!
    if [ "$log" = - ]; then
        "$@" || status=$?
    else
        "$@" >"$log" 2>&1 || status=$?
    fi
    kill "$beat" 2>/dev/null || true
    wait "$beat" 2>/dev/null || true
    took=$(duration $(($(date +%s) - start)))
    VELQA_STEP_TIMES+=("$what: $took")
    if [ "$status" -ne 0 ]; then
        say "$what: FAILED after $took (exit status $status)"
        if [ "$log" != - ]; then
            say "the last 40 lines of $log:"
            tail -n 40 "$log"
        fi
        return "$status"
    fi
    say "$what: done in $took"
}

# step_times: how long each step of this script took.
step_times() {
    local t
    say "steps:"
    for t in "${VELQA_STEP_TIMES[@]}"; do
        printf '     %s\n' "$t"
    done
}

# Debian packages, in three lists: what the programs need to run (and the demo beside them),
# what building them needs, and what the tests need besides. scripts/demo installs the first
# two, scripts/test all three (VELQA_PACKAGES).
VELQA_RUN_PACKAGES=(
    libproxy1-plugin-gsettings libproxy1-plugin-webkit ca-certificates openssl
    fonts-ipafont-gothic fonts-dejavu-core
)
VELQA_BUILD_PACKAGES=(
    build-essential cmake ninja-build pkg-config
    libcurl4-openssl-dev libssl-dev libsqlite3-dev libcpp-httplib-dev libproxy-dev
    libwxgtk3.2-dev dpkg-dev file
)
VELQA_TEST_PACKAGES=(
    clang clang-tidy libgtest-dev libgmock-dev googletest libbenchmark-dev
    libxcb1-dev xvfb xauth x11-utils xdotool imagemagick curl sqlite3
)
VELQA_PACKAGES=("${VELQA_RUN_PACKAGES[@]}" "${VELQA_BUILD_PACKAGES[@]}" "${VELQA_TEST_PACKAGES[@]}")

# Debian packages the Windows build (scripts/build-windows) and its tests under wine need
# (wine finds the IPA font for the Japanese windows through fontconfig). Only the 64-bit
# POSIX-threads compiler: the mingw-w64 metapackage would add the 32-bit and win32-threads
# compilers as well, 170 MB that the build never uses.
VELQA_WINDOWS_PACKAGES=(
    g++-mingw-w64-x86-64-posix wine64 wine osslsigncode dpkg-dev googletest
    fonts-ipafont-gothic
)

# Debian packages the power-cut rounds (scripts/powercut) and the FAT end-to-end tests need: a
# user-mode Linux kernel with loop, vfat and dm-flakey, the FAT and exFAT tools, exfat-fuse.
VELQA_POWERCUT_PACKAGES=(
    user-mode-linux dmsetup dosfstools exfatprogs exfat-fuse fuse3 kmod iproute2 util-linux psmisc
)

# Debian packages the network benchmark (bench/network_bench, docs/PERFORMANCE.md) needs: a VDE
# hub and its wirefilter delay the link between its two namespaces, since this kernel has no
# netem. Not needed by the build or the tests.
VELQA_NETBENCH_PACKAGES=(vde-switch vde-wirefilter iproute2 curl)

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# install_packages [packages...]: the packages given, else VELQA_PACKAGES, that are missing.
install_packages() {
    local wanted=("$@") missing=()
    [ ${#wanted[@]} -gt 0 ] || wanted=("${VELQA_PACKAGES[@]}")
    for p in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        say "all packages present"
        return
    fi
    say "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    run_step "updating apt's package lists" "$VELQA_LOG_DIR/apt-update.log" \
        as_root apt-get -o DPkg::Lock::Timeout=300 update -q
    run_step "installing ${#missing[@]} packages" "$VELQA_LOG_DIR/apt-install.log" \
        as_root apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "${missing[@]}"
}

# upgrade_packages packages...: brings the packages given, and every installed package they
# depend on (the compilers, the C library and its headers among them), to the versions the
# archive has now, so that this machine builds with what a fresh one gets. Installs nothing
# new.
upgrade_packages() {
    local closure
    export DEBIAN_FRONTEND=noninteractive
    run_step "updating apt's package lists" "$VELQA_LOG_DIR/apt-update.log" \
        as_root apt-get -o DPkg::Lock::Timeout=300 update -q
    closure=$(apt-cache depends --recurse --installed --no-recommends --no-suggests \
        --no-conflicts --no-breaks --no-replaces --no-enhances "$@" 2>/dev/null |
        grep -v '^[ <]' | sort -u)
    # shellcheck disable=SC2086 # one package a word
    run_step "upgrading the $(wc -w <<<"$closure") packages the build uses to the archive's versions" \
        "$VELQA_LOG_DIR/apt-upgrade.log" as_root apt-get -o DPkg::Lock::Timeout=300 install -y \
        --only-upgrade --no-install-recommends $closure
    local upgraded
    upgraded=$(grep -c '^Unpacking ' "$VELQA_LOG_DIR/apt-upgrade.log" || true)
    if [ "$upgraded" != 0 ]; then
        say "upgraded $upgraded packages: $(sed -n 's/^Unpacking \([^ ]*\) (\([^)]*\)) over (\([^)]*\)).*/\1 \3 -> \2/p' \
            "$VELQA_LOG_DIR/apt-upgrade.log" | paste -sd, - | sed 's/,/, /g')"
    fi
}

# configure_preset PRESET DIR [cmake options...] [-- targets...]: configures DIR from the
# configure preset PRESET of CMakePresets.json (ccache as the compiler launcher when present)
# with the options given (the values of one call: -D settings, never a preset's), and builds
# the targets, or everything. The output goes to build/logs/build-<DIR's name>.log; the
# compiler's warnings are counted at the end.
configure_preset() {
    local preset=$1 dir=$2
    local log
    log=$VELQA_LOG_DIR/build-$(basename "$dir").log
    local what="building $dir"
    local args=("$@")
    local i
    for ((i = 2; i < ${#args[@]}; i++)); do
        if [ "${args[i]}" = -- ]; then
            what+=" (${args[*]:i+1})"
            break
        fi
    done
    local status=0
    run_step --progress "build_progress $log" "$what" "$log" cmake_preset_build "$@" ||
        status=$?
    local warnings
    warnings=$(grep -c ': warning: ' "$log" || true)
    [ "$warnings" = 0 ] || say "$warnings compiler warnings in $log"
    return "$status"
}

# cmake_preset_build PRESET DIR [cmake options...] [-- targets...]: the step above.
cmake_preset_build() {
    local preset=$1 dir=$2
    shift 2
    local options=() targets=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift
    targets=("$@")
    cmake_preset "$preset" "$dir" "${options[@]}"
    if [ ${#targets[@]} -gt 0 ]; then
        cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
    else
        cmake --build "$dir" -j "$(nproc)"
    fi
}

# cmake_preset PRESET DIR [cmake options...]: configures DIR from PRESET, and builds nothing.
# ccache comes in through CMake's CMAKE_<LANG>_COMPILER_LAUNCHER variables of the environment,
# which a build folder takes when it is configured the first time.
cmake_preset() {
    local preset=$1 dir=$2
    shift 2
    local launcher=()
    command -v ccache >/dev/null &&
        launcher=(CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache)
    env "${launcher[@]}" cmake --preset "$preset" -B "$dir" "$@"
}

# build_progress LOG: the last step count Ninja wrote to LOG ("[123/456]"), or that CMake is
# still configuring.
build_progress() {
    local step
    step=$(grep -o '^\[[0-9]*/[0-9]*\]' "$1" | tail -n 1)
    echo "${step:-configuring}"
}

# on_exit COMMAND: runs COMMAND (with eval) when the script ends, after those given before.
VELQA_ON_EXIT=()
on_exit() {
    VELQA_ON_EXIT+=("$1")
    trap 'for c in "${VELQA_ON_EXIT[@]}"; do eval "$c"; done' EXIT
    trap 'exit 130' INT TERM
}

# sanitizer_environment: the sanitizers' options for test runs. LeakSanitizer is on; the tests
# give it the suppressions of tests/lsan.supp themselves (tests/CMakeLists.txt). UBSan stops
# at the first finding, with a stack.
sanitizer_environment() {
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
}

# start_xvfb: starts a virtual display of this script's own for the GUI tests and sets DISPLAY
# to it. Xvfb picks the display number itself (-displayfd: the first one whose sockets it can
# take, so never one that another server holds), and this script writes that display's lock
# with the server's pid, so that servers and scripts started later leave the number alone. The
# tests therefore never draw on a display that another program owns. The server and its lock
# go when the script ends; a second call keeps the display.
start_xvfb() {
    if [ -n "${VELQA_XVFB_PID:-}" ] && kill -0 "$VELQA_XVFB_PID" 2>/dev/null; then
        return
    fi
    local fifo n=
    fifo=$(mktemp -u /tmp/velqa-xvfb-XXXXXX)
    mkfifo -m 600 "$fifo"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    VELQA_XVFB_PID=$!
    on_exit 'kill $VELQA_XVFB_PID 2>/dev/null || true'
    read -r -t 60 n <"$fifo" || true
    rm -f "$fifo"
    if [ -z "$n" ] || ! kill -0 "$VELQA_XVFB_PID" 2>/dev/null; then
        say "Xvfb did not start"
        return 1
    fi
    VELQA_XVFB_LOCK=/tmp/.X$n-lock
    if ! (set -o noclobber && printf '%10d\n' "$VELQA_XVFB_PID" >"$VELQA_XVFB_LOCK") 2>/dev/null &&
        [ "$(tr -d ' \n' <"$VELQA_XVFB_LOCK")" != "$VELQA_XVFB_PID" ]; then
        say "display :$n is locked by another server"
        return 1
    fi
    on_exit 'rm -f "$VELQA_XVFB_LOCK"'
    export DISPLAY=":$n"
    say "started Xvfb on :$n (pid $VELQA_XVFB_PID)"
}
