# Sourced by guest.sh (scripts/powercut --dots): names that a card's file system rewrites. Linux's
# vfat drops the dots that end a name as it creates the file, so a list record
# "velqa-publisher.pem." would plant the trusted publisher on a card that has none yet, and
# "new_velqa./x" would make a folder "new_velqa"; exFAT (here exfat-fuse, which keeps them, as
# Windows reaches such a file by the shorter name) is tried too. For each card, each spelling
# is offered alone in the list by a service of its own: the run refuses it ("Cannot create
# file") and nothing of the tool's appears on the card. Then the service offers a client signed
# by the attacker's own certificate, which no longer has a way onto the card: it is refused and
# the card's program stays as it was. One line per card in $RESULTS.
#
# Uses guest.sh's helpers and settings: attach, detach, mount_card, unmount_card, options_of,
# fsck_card, log, note, $W, $IMG, $CARD, $CARD_MIB, $VELQA, $SERVICE, $SERIAL, $PASSWORD.

DOT_SPELLINGS=(velqa-publisher.pem. VELQA-PUBLISHER.PEM. Velqa-Publisher.Pem. velqa-publisher.pem...
    velqa.exe. new_velqa.exe. old_velqa. new_velqa./x WINHTTP.dll. velqa.com.)
# What none of them may leave on the card, compared without case.
DOT_TARGETS=(velqa-publisher.pem velqa.exe new_velqa.exe new_velqa old_velqa old_velqa.exe
    winhttp.dll velqa.com)

# dots_service DIR: a fresh service for one card in DIR; sets DOTS_URL and DOTS_PID.
dots_service() {
    local svc=$1
    rm -rf "$svc"
    "$SERVICE" init "$svc" >/dev/null &&
        printf '%s\n' "$PASSWORD" | "$SERVICE" add-unit "$svc" "$SERIAL" >/dev/null || return 1
    cp -a "$svc/catalog" "$svc.catalog"
    "$SERVICE" serve "$svc" >"$svc.out" 2>"$svc.err" &
    DOTS_PID=$!
    DOTS_URL=
    for _ in $(seq 1 200); do
        DOTS_URL=$(sed -n 's/^listening on //p' "$svc.out")
        [ -n "$DOTS_URL" ] && return 0
        sleep 0.1
    done
    return 1
}

# dots_card FS SET: one card of file system FS mounted with the option set SET.
dots_card() {
    local fs=$1 set=$2 opts fails="" spelling target rc svc=$W/svc-dots loader
    opts=$(options_of "$set" "$fs")
    loader=$(readelf -l "$VELQA" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
    dots_service "$svc" || { log "trailing dots $fs $set: FAIL service"; return; }
    rm -f "$IMG"
    truncate -s "${CARD_MIB}M" "$IMG"
    if [ "$fs" = fat32 ]; then mkfs.vfat -F 32 -s 2 -n VELQA "$IMG" >/dev/null; else mkfs.exfat -L VELQA "$IMG" >/dev/null; fi
    attach && mount_card "$fs" "$opts" || { log "trailing dots $fs $set: FAIL mount"; kill "$DOTS_PID"; return; }
    cp "$VELQA" "$CARD/velqa"
    printf 'ServerBaseUrl=%s\r\nProxy=direct\r\n' "$DOTS_URL" >"$CARD/velqa.ini"
    printf 'serial=%s\r\npass=%s\r\n' "$SERIAL" "$PASSWORD" >"$CARD/pass.ini"
    for spelling in "${DOT_SPELLINGS[@]}"; do
        rm -rf "$svc/catalog"
        cp -a "$svc.catalog" "$svc/catalog"
        mkdir -p "$(dirname "$svc/catalog/$spelling")"
        cp "$W/dots-keys/attacker.pem" "$svc/catalog/$spelling"
        # Through the loader, as a desktop starts it from a card mounted "showexec".
        (cd "$CARD" && "$loader" ./velqa b) >"$W/dots.out" 2>&1
        rc=$?
        [ "$rc" = 1 ] || fails="$fails $spelling:exit-$rc"
        grep -q 'Cannot create file' "$W/dots.out" || fails="$fails $spelling:no-refusal"
        for target in "${DOT_TARGETS[@]}"; do
            if ls -a "$CARD" | grep -qix "$target"; then
                fails="$fails $spelling:made-$target"
                rm -rf "${CARD:?}/$(ls -a "$CARD" | grep -ix "$target")"
            fi
        done
    done
    # The attacker's signed client: with no publisher certificate on the card, nothing trusts it.
    rm -rf "$svc/catalog"
    cp -a "$svc.catalog" "$svc/catalog"
    "$SERVICE" publish-client "$svc" 311 "$W/dots-keys/velqa-311.signed" --platform linux >/dev/null 2>&1 ||
        fails="$fails publish"
    (cd "$CARD" && "$loader" ./velqa b) >"$W/dots.out" 2>&1
    grep -q 'Error downloading data' "$W/dots.out" || fails="$fails client:$(tail -2 "$W/dots.out" | tr '\n' ' ')"
    cmp -s "$VELQA" "$CARD/velqa" || fails="$fails client-replaced"
    # No new client on the card: none can have been started either.
    for target in new_velqa old_velqa velqa-publisher.pem; do
        ls -a "$CARD" | grep -qix "$target" && fails="$fails client:made-$target"
    done
    kill "$DOTS_PID" 2>/dev/null
    wait "$DOTS_PID" 2>/dev/null
    unmount_card
    detach
    local check
    check=$(fsck_card "$fs" "$W/fsck-dots")
    [ "$check" = clean ] || fails="$fails fsck:$check"
    if [ -z "$fails" ]; then
        log "trailing dots $fs $set: ok (${#DOT_SPELLINGS[@]} spellings refused, attacker's client refused)"
    else
        log "trailing dots $fs $set: FAIL$fails"
    fi
}

trailing_dots_check() {
    local keys=$W/dots-keys
    mkdir -p "$keys"
    # The attacker's own code-signing certificate, and the real program as client 3.1.1 signed
    # with it.
    openssl req -x509 -newkey rsa:3072 -sha256 -nodes -days 30 -subj "/CN=Not The Publisher" \
        -addext basicConstraints=critical,CA:FALSE -addext keyUsage=critical,digitalSignature \
        -addext extendedKeyUsage=codeSigning \
        -keyout "$keys/attacker.key" -out "$keys/attacker.pem" 2>/dev/null
    perl -0777 -pe 's/velqa-client-version:310/velqa-client-version:311/' "$VELQA" >"$keys/velqa-311"
    "$SERVICE" sign-client "$keys/attacker.key" "$keys/attacker.pem" "$keys/velqa-311" \
        "$keys/velqa-311.signed" >/dev/null 2>&1 || { log "trailing dots: FAIL sign"; return; }
    dots_card fat32 utf8
    dots_card fat32 udisks
    dots_card exfat udisks
}
