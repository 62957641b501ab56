# Shared steps of scripts/test and scripts/demo. Every step is idempotent and says what it does.

say() { printf '== %s\n' "$*"; }

# Debian packages the build, the tests and the demo need.
VELQA_PACKAGES=(
    build-essential cmake ninja-build pkg-config clang clang-tidy
    libcurl4-openssl-dev libssl-dev libsqlite3-dev libcpp-httplib-dev
    libproxy-dev libproxy1-plugin-gsettings libproxy1-plugin-webkit
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libwxgtk3.2-dev libxcb1-dev xvfb xauth x11-utils xdotool imagemagick fonts-ipafont-gothic fonts-dejavu-core
    curl sqlite3 openssl
    dpkg-dev file
)

# Debian packages the Windows build (scripts/build-windows) and its tests under wine need
# (wine finds the IPA font for the Japanese windows through fontconfig).
VELQA_WINDOWS_PACKAGES=(
    mingw-w64 g++-mingw-w64-x86-64-posix wine64 wine osslsigncode dpkg-dev googletest
    fonts-ipafont-gothic
)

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
    as_root apt-get -o DPkg::Lock::Timeout=300 update -q
    as_root apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "${missing[@]}"
}

# configure_and_build DIR [cmake options...] [-- targets...]
configure_and_build() {
    local dir=$1
    shift
    local options=() targets=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift
    targets=("$@")
    say "configuring $dir"
    local launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "${options[@]}" >/dev/null
    say "building $dir${targets:+ (${targets[*]})}"
    if [ ${#targets[@]} -gt 0 ]; then
        cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
    else
        cmake --build "$dir" -j "$(nproc)"
    fi
}

# Starts a virtual display for the GUI tests unless one is already there.
start_xvfb() {
    if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
        return
    fi
    local n=99
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    say "starting Xvfb on :$n"
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
    export DISPLAY=":$n"
    for _ in $(seq 1 100); do
        xdpyinfo >/dev/null 2>&1 && return
        sleep 0.1
    done
    say "Xvfb did not start"
    return 1
}
