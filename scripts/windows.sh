# Steps of the Windows build and of its tests under wine, shared by scripts/build-windows and
# scripts/test. Source scripts/lib.sh first. Every step is idempotent and says what it does.

VELQA_WINDOWS_TOOLCHAIN=cmake/mingw-w64-x86_64.cmake
# libcurl for Windows as the client uses it: static, HTTP only, TLS through Schannel (no
# OpenSSL), UTF-8 file names, nothing else. MinGW's zlib gets installed with the compiler and
# would be picked up otherwise. The client uses cookies, MIME posts, proxies and the progress
# callback; it never asks for an authentication method, so libcurl only ever sends Basic
# (its default), and never reads alt-svc, HSTS or netrc files, resolves through DoH or lists
# options: those parts are left out. PICKY_COMPILER=OFF skips 60 checks of warning flags,
# 40 % of the configure's time; they only change the warnings shown while libcurl builds.
VELQA_WINDOWS_CURL_OPTIONS=(
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON -DENABLE_UNICODE=ON
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF
    -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
    -DCURL_USE_LIBPSL=OFF -DPICKY_COMPILER=OFF
    -DCURL_DISABLE_CRYPTO_AUTH=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_ALTSVC=ON
    -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_DOH=ON
    -DCURL_DISABLE_GETOPTIONS=ON -DCURL_DISABLE_LIBCURL_OPTION=ON
    -DCURL_DISABLE_PROGRESS_METER=ON -DENABLE_WEBSOCKETS=OFF
)

# Adds deb-src entries for the Debian archives this machine already installs from (the same
# addresses, suites and keys), unless source indices are there already, and updates the
# indices. Needed once, for `apt-get source`.
windows_deb_src() {
    if compgen -G '/var/lib/apt/lists/*_source_Sources*' >/dev/null; then
        return
    fi
    local target=/etc/apt/sources.list.d/velqa-deb-src.sources entries=
    if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
        # deb822 files: each stanza of type deb from a Debian archive, again as deb-src.
        entries=$(awk -v RS= '
            {
                n = split($0, line, "\n"); deb = 0; debian = 0; off = 0; out = ""
                for (i = 1; i <= n; i++) {
                    if (line[i] ~ /^#/) continue
                    if (line[i] ~ /^Types:/) {
                        m = split(substr(line[i], 7), type, " ")
                        for (j = 1; j <= m; j++) if (type[j] == "deb") deb = 1
                        out = out "Types: deb-src\n"
                        continue
                    }
                    if (line[i] ~ /^URIs:/ && line[i] ~ /debian/) debian = 1
                    if (line[i] ~ /^Enabled: *no/) off = 1
                    out = out line[i] "\n"
                }
                if (deb && debian && !off) printf "%s\n", out
            }' /etc/apt/sources.list.d/*.sources)
    fi
    if [ -z "$entries" ] && [ -f /etc/apt/sources.list ]; then
        target=/etc/apt/sources.list.d/velqa-deb-src.list
        entries=$(sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' /etc/apt/sources.list)
    fi
    if [ -z "$entries" ]; then
        say "no Debian archive found in the apt sources; cannot add deb-src"
        return 1
    fi
    say "adding deb-src for this machine's Debian archives ($target)"
    printf '%s\n' "$entries" | as_root tee "$target" >/dev/null
    run_step "updating apt's package lists with the source indices" \
        "$VELQA_LOG_DIR/apt-update-deb-src.log" as_root apt-get -o DPkg::Lock::Timeout=300 update -q
}

# windows_curl DEPS: libcurl for Windows, built from Debian's curl source package (with
# Debian's patches) into DEPS/curl (an absolute path). Kept there while the options stay the
# same.
windows_curl() {
    local deps=$1
    local prefix=$deps/curl stamp=$deps/curl/velqa-curl.stamp
    local key="options: ${VELQA_WINDOWS_CURL_OPTIONS[*]}"
    if [ -f "$stamp" ] && [ "$(sed -n 2p "$stamp")" = "$key" ] && [ -f "$prefix/lib/libcurl.a" ]; then
        say "libcurl for Windows: $(sed -n 1p "$stamp"), cached in $prefix"
        return
    fi
    windows_deb_src
    local src=$deps/curl-source
    rm -rf "$src" "$deps/curl-build" "$prefix"
    mkdir -p "$src"
    run_step "fetching Debian's curl source package" "$VELQA_LOG_DIR/windows-curl-source.log" \
        windows_curl_source "$src"
    local version
    version=$(cd "$src" && ls curl_*.dsc | head -n 1 | sed 's/^curl_//; s/\.dsc$//')
    local log=$VELQA_LOG_DIR/windows-curl.log
    run_step --progress "build_progress $log" \
        "building libcurl $version for Windows (static, Schannel, HTTP only)" "$log" \
        windows_curl_build "$src/curl" "$deps/curl-build" "$prefix"
    printf '%s\n%s\n' "$version" "$key" >"$stamp"
    rm -rf "$src" "$deps/curl-build"
}

# windows_curl_source DIR: Debian's curl source package, unpacked in DIR/curl.
windows_curl_source() {
    (cd "$1" && apt-get source --download-only -q curl &&
        dpkg-source -x --no-check "$(ls curl_*.dsc | head -n 1)" curl)
}

# windows_curl_build SOURCE BUILD PREFIX: configures, builds and installs libcurl for Windows.
windows_curl_build() {
    local launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/$VELQA_WINDOWS_TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$3" \
        "${launcher[@]}" "${VELQA_WINDOWS_CURL_OPTIONS[@]}" &&
        cmake --build "$2" -j "$(nproc)" &&
        cmake --install "$2"
}

# Fails when the program FILE imports a DLL that Windows does not ship (the C++ runtime,
# winpthreads, zlib, ...): velqa.exe must run from the card on any Windows PC.
windows_check_imports() {
    local exe=$1 dll bad=()
    while read -r dll; do
        case "${dll,,}" in
        kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | shell32.dll | ole32.dll | \
            crypt32.dll | bcrypt.dll | secur32.dll | ws2_32.dll | iphlpapi.dll | msvcrt.dll | \
            ntdll.dll | normaliz.dll | wldap32.dll | winhttp.dll | comctl32.dll | comdlg32.dll | \
            wintrust.dll | \
            api-ms-win-*) ;;
        *) bad+=("$dll") ;;
        esac
    done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
    if [ ${#bad[@]} -gt 0 ]; then
        say "$exe imports DLLs that Windows does not ship: ${bad[*]}"
        return 1
    fi
    say "$exe imports only Windows system DLLs"
}

# windows_sign EXE KEY CERT: signs the program EXE in place with Authenticode (SHA-256) by the
# PEM private key KEY and its PEM certificate CERT (the publisher's own, or one it issued,
# followed by the publisher's). Clients take a downloaded velqa.exe only when its signer is
# the certificate their TrustedPublisher setting names, or was issued by it.
windows_sign() {
    local exe=$1 key=$2 cert=$3
    local signed="$exe.signing"
    rm -f "$signed"
    say "signing $exe with $cert"
    if ! osslsigncode sign -h sha256 -certs "$cert" -key "$key" -n velqa -in "$exe" \
        -out "$signed" >/dev/null; then
        rm -f "$signed"
        say "could not sign $exe"
        return 1
    fi
    mv -f "$signed" "$exe"
}
