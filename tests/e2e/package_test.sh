#!/usr/bin/env bash
# The Debian package, installed on this machine as a user installs it: packs the build folder
# BUILD (its install rules and CPack; CI's own build, so no second build is needed) or takes
# the package file given (scripts/release's), installs it with apt-get, then runs the
# installed velqa-service and, from a card folder, the installed "velqa b" against it. The
# package is removed again at the end.
#   tests/e2e/package_test.sh BUILD | PACKAGE.deb
# Exit 77 (skipped): not root, no apt-get, or a velqa package of another origin installed.
set -euo pipefail
given=$(realpath "$1")
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
    echo "skipped: installing a package needs root and apt-get"
    exit 77
fi
if dpkg-query -W -f='${Status}' velqa 2>/dev/null | grep -q 'install ok installed'; then
    echo "skipped: a velqa package is installed already; this test leaves it alone"
    exit 77
fi

work=$(mktemp -d /tmp/velqa-package-XXXXXX)
service_pid=
cleanup() {
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
    if dpkg-query -W -f='${Status}' velqa 2>/dev/null | grep -q 'install ok installed'; then
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 purge -y -q velqa \
            >"$work/purge.log" 2>&1 || cat "$work/purge.log"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*"
    exit 1
}

if [ "${given%.deb}" != "$given" ]; then
    deb=$given
else
    echo "== packing $given"
    (cd "$given" && cpack -G DEB -B "$work/pack" >"$work/cpack.log" 2>&1) ||
        { cat "$work/cpack.log"; fail cpack; }
    deb=$(ls "$work"/pack/velqa_*.deb)
fi
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\|Recommends\):/  &/p'
depends=$(dpkg-deb --field "$deb" Depends)
for library in libc6 libcurl4 libsqlite3-0 libproxy1v5 libssl3; do
    case ", $depends" in *", $library "* | *", $library,"* | *", $library") ;; *) fail "Depends lacks $library: $depends" ;; esac
done

echo "== apt-get install $deb"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -q "$deb" \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install"; }
[ "$(command -v velqa)" = /usr/bin/velqa ] || fail "velqa is not /usr/bin/velqa"
[ "$(command -v velqa-service)" = /usr/bin/velqa-service ] || fail "no /usr/bin/velqa-service"
velqa --version
[ -f /usr/share/doc/velqa/examples/velqa.ini ] || fail "no sample velqa.ini"

echo "== the installed velqa b, from a card, against the installed velqa-service"
velqa-service init "$work/service" >"$work/init.txt"
serial=$(sed -n 's/^serial=//p' "$work/init.txt")
password=$(sed -n 's/^password=//p' "$work/init.txt")
velqa-service serve "$work/service" >"$work/serve.txt" 2>"$work/serve.err" &
service_pid=$!
for _ in $(seq 1 600); do
    grep -q '^listening on ' "$work/serve.txt" && break
    kill -0 "$service_pid" 2>/dev/null || { cat "$work/serve.err"; fail "velqa-service serve ended"; }
    sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$work/serve.txt")
[ -n "$url" ] || fail "velqa-service did not say where it listens"
mkdir -p "$work/card"
printf 'ServerBaseUrl=%s\n' "$url" >"$work/card/velqa.ini"
printf 'serial=%s\r\npass=%s\r\n' "$serial" "$password" >"$work/card/pass.ini"
(cd "$work/card" && VELQA_UI=console XDG_DATA_HOME="$work/xdg" velqa b) || fail "velqa b: status $?"
(cd "$work/service/catalog" && find . -type f) | while read -r f; do
    cmp -s "$work/service/catalog/$f" "$work/card/$f" || fail "$f differs on the card"
done
grep -q '^sealed=' "$work/card/pass.ini" || fail "pass.ini holds no sealed password"
echo "== the card is up to date"
