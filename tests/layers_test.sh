#!/usr/bin/env bash
# The house's layers: each folder of the program includes only folders of a lower rank, and no
# header takes part in a loop of includes.
#
#   tests/layers_test.sh [SOURCE_DIR]
#
# Prints every include that runs up or sideways, and every loop, and exits 1 when there is one.
# Reads the sources only; builds nothing.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# The ranks, lowest first: a folder may include the folders of a lower rank, and itself.
# service/, the reference update service, stands on its own beside the program: it uses net/
# and platform/ and nothing of the program above them.
rank() {
    case $1 in
        platform) echo 0 ;;
        ui | net | card) echo 1 ;;
        res | texts | logs | service) echo 2 ;;
        channel) echo 3 ;;
        update | wifi) echo 4 ;;
        account) echo 5 ;;
        app) echo 6 ;;
        *) echo "unknown folder: $1" >&2; echo 99 ;;
    esac
}

failed=0
pairs=$(mktemp)
trap 'rm -f "$pairs"' EXIT
while IFS= read -r file; do
    from=${file%%/*}
    while IFS= read -r included; do
        to=${included%%/*}
        echo "$file $included" >>"$pairs"
        if [ "$to" != "$from" ] && [ "$(rank "$to")" -ge "$(rank "$from")" ]; then
            echo "$file includes $included: $to/ is not below $from/"
            failed=1
        fi
    done < <(sed -n 's/^#include "\([a-z_]*\/[^"]*\)".*/\1/p' "$file")
done < <(find platform ui net card res texts logs service channel update wifi account app \
    -name '*.cpp' -o -name '*.h' | sort)

if ! tsort "$pairs" >/dev/null 2>"$pairs.err"; then
    echo "includes that form a loop:"
    cat "$pairs.err"
    failed=1
fi
rm -f "$pairs.err"
exit "$failed"
