#!/bin/bash
# The inside of scripts/powercut: runs as init of a user-mode Linux kernel whose root is the
# host's own file system (hostfs). Makes FAT32 and exFAT card images whose free space holds old
# bytes, serves each as a slow card (bench/slow_card: a network block device that answers one
# request at a time, write-through or with a write cache), runs the real `velqa b` on them
# against the reference service, cuts the power (write-through: every write answered before the
# cut reaches the image, none after; with the cache: a random subset of those since the last
# flush is lost as well) and checks the card. Reads its settings from $1 (a file of shell assignments written by scripts/powercut)
# and writes one line per round to $RESULTS, then halts the kernel.
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
CONFIG=$1
# shellcheck disable=SC1090
source "$CONFIG"

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs -o size=${GUEST_TMP_SIZE:-1200m} tmp /tmp
mount -t devtmpfs dev /dev 2>/dev/null
mkdir -p /dev/shm /tmp/lib/modules
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
mount -t tmpfs shm /dev/shm
ln -s "/usr/lib/uml/modules/$(uname -r)" /tmp/lib/modules/
for m in loop dm-mod dm-flakey fat vfat nls_cp437 nls_iso8859-1 nls_utf8 fuse; do
    modprobe -d /tmp "$m" || echo "guest: module $m missing"
done
modprobe -d /tmp nbd nbds_max=64 || echo "guest: module nbd missing"
ip link set lo up
ulimit -c 0

# TRACE=1 in the config traces every command into OUT_DIR/trace.log.
if [ -n "${TRACE:-}" ]; then
    exec 9>"$OUT_DIR/trace.log"
    BASH_XTRACEFD=9
    PS4='+ $(date +%T) '
    set -x
fi

log() { printf '%s\n' "$*" >>"$RESULTS"; }
note() { printf 'guest: %s\n' "$*" >&2; }

halt_now() {
    sync
    echo o >/proc/sysrq-trigger 2>/dev/null
    halt -f
}
trap halt_now EXIT

W=/tmp/w
mkdir -p "$W" "$W/home/share"
export HOME=$W/home XDG_DATA_HOME=$W/home/share
export ASAN_OPTIONS=detect_leaks=0
unset DISPLAY WAYLAND_DISPLAY

RANDOM=$SEED

# --- the service and its two catalogues -----------------------------------------------------
SVC=$W/svc
"$SERVICE" init "$SVC" >/dev/null || { log "FATAL service init"; exit 1; }
printf '%s\n' "$PASSWORD" | "$SERVICE" add-unit "$SVC" "$SERIAL" >/dev/null ||
    { log "FATAL add-unit"; exit 1; }

# make_catalogue DIR TAG: the sample catalogue plus FILES files of 1-96 KiB in four folders,
# each with content that depends on TAG, so that the second catalogue replaces every file.
# The second (B) also has new files: in the folders of the first, in new folders (two deep),
# and enough with long names in "Grow" (which has some already) and in the new "Fresh" that
# both folders must grow past their first cluster (1 KiB: 32 entries, 4 a long name).
make_catalogue() {
    local dir=$1 tag=$2 i size
    rm -rf "$dir"
    cp -a "$SVC/catalog" "$dir"
    for f in $(cd "$dir" && find . -type f); do
        printf '%s %s\n' "$tag" "$f" >>"$dir/$f"
    done
    for i in $(seq 1 "$FILES"); do
        mkdir -p "$dir/Data$((i % 4))"
        size=$(( (i * 7919 % 96) + 1 ))
        head -c $((size * 1024)) /dev/urandom >"$dir/Data$((i % 4))/file$i.bin"
        printf '%s %d\n' "$tag" "$i" >>"$dir/Data$((i % 4))/file$i.bin"
    done
    mkdir -p "$dir/Grow"
    for i in $(seq 1 6); do
        head -c $(( (i % 5 + 1) * 1024 )) /dev/urandom >"$dir/Grow/a long name for grown folders $i.dat"
        printf '%s grow %d\n' "$tag" "$i" >>"$dir/Grow/a long name for grown folders $i.dat"
    done
    if [ "$tag" = B ]; then
        for i in $(seq 1 "$((FILES / 6 + 2))"); do
            head -c $(( (i % 7 + 1) * 1024 )) /dev/urandom >"$dir/Data$((i % 4))/new$i.bin"
        done
        mkdir -p "$dir/NewDir/Sub"
        head -c 3000 /dev/urandom >"$dir/NewDir/first.bin"
        head -c 5000 /dev/urandom >"$dir/NewDir/Sub/second file with a long name.bin"
        for i in $(seq 7 16); do
            head -c $(( (i % 5 + 1) * 1024 )) /dev/urandom >"$dir/Grow/a long name for grown folders $i.dat"
        done
        mkdir -p "$dir/Fresh"
        for i in $(seq 1 10); do
            head -c $(( (i % 3 + 1) * 700 )) /dev/urandom >"$dir/Fresh/a new folder that must grow $i.dat"
        done
    fi
    if [ "${CASE_TWINS:-0}" = 1 ]; then
        mkdir -p "$dir/Case"
        printf 'lower %s\n' "$tag" >"$dir/Case/readme.txt"
        printf 'UPPER %s\n' "$tag" >"$dir/Case/README.txt"
    fi
}
make_catalogue "$W/catA" A
make_catalogue "$W/catB" B
SUMS_A=$W/catA.sums
SUMS_B=$W/catB.sums
(cd "$W/catA" && find . -type f -printf '%P\0' | xargs -0 md5sum --) >"$SUMS_A"
(cd "$W/catB" && find . -type f -printf '%P\0' | xargs -0 md5sum --) >"$SUMS_B"
STYLE_A=$(md5sum <"$W/catA/Reports/table.css" | cut -c1-32)
STYLE_B=$(md5sum <"$W/catB/Reports/table.css" | cut -c1-32)
use_catalogue() { rm -rf "$SVC/catalog"; cp -a "$W/cat$1" "$SVC/catalog"; }
use_catalogue A

"$SERVICE" serve "$SVC" >"$W/service.out" 2>"$W/service.err" &
SERVICE_PID=$!
for _ in $(seq 1 200); do
    URL=$(sed -n 's/^listening on //p' "$W/service.out")
    [ -n "$URL" ] && break
    sleep 0.1
done
[ -n "$URL" ] || { log "FATAL service did not start"; exit 1; }

prepare_card() {  # the files a person puts on a card: settings and credentials
    printf 'ServerBaseUrl=%s\r\nProxy=direct\r\n' "$URL" >"$1/velqa.ini"
    printf 'serial=%s\r\npass=%s\r\n' "$SERIAL" "$PASSWORD" >"$1/pass.ini"
}

run_velqa() {  # run_velqa CARD: the program in batch mode on the card, as `velqa b` there
    (cd "$1" && exec "$VELQA" b) >"$W/velqa.out" 2>&1
}

# --- the reference: what a complete run leaves ---------------------------------------------
REF=$W/ref
mkdir -p "$REF"
mount -t tmpfs ref "$REF"
prepare_card "$REF"
use_catalogue A
run_velqa "$REF" || { log "FATAL reference run A: $(tail -3 "$W/velqa.out")"; exit 1; }
cp "$REF/ver.dat" "$W/verA"
use_catalogue B
start=$(date +%s%N)
run_velqa "$REF" || { log "FATAL reference run B: $(tail -3 "$W/velqa.out")"; exit 1; }
REF_MS=$(( ($(date +%s%N) - start) / 1000000 ))
cp "$REF/ver.dat" "$W/verB"
umount "$REF"
note "reference run of $FILES files: ${REF_MS} ms"

# --- one round ------------------------------------------------------------------------------
IMG=$W/card.img
CARD=$W/card
mkdir -p "$CARD"

options_of() {  # the mount options of a named set, for a file system
    local set=$1 fs=$2
    case $set in
        utf8) [ "$fs" = fat32 ] && echo "utf8" || echo "" ;;
        flush) [ "$fs" = fat32 ] && echo "utf8,flush" || echo "" ;;
        sync) echo "sync" ;;
        # what udisks gives a desktop's card (FAT: and exFAT through FUSE alike)
        udisks)
            if [ "$fs" = fat32 ]; then
                echo "nosuid,nodev,relatime,uid=0,gid=0,fmask=0022,dmask=0022,codepage=437,iocharset=utf8,shortname=mixed,showexec,utf8,flush,errors=remount-ro"
            else
                echo "nosuid,nodev,relatime,uid=0,gid=0,fmask=0022,dmask=0022,iocharset=utf8,errors=remount-ro"
            fi
            ;;
    esac
}

# The card is a slow card (bench/slow_card) on /dev/nbdN, a new N each time (so that a device
# still busy cannot hold up the next rounds). DEVICE is "through" (write-through: a cut keeps
# every write answered before it) or "cache" (a write cache: a cut also loses a random subset of
# the writes since the last flush); the device costs nothing, so that rounds stay quick.
DEVICE=through
NBD_COUNT=0
DEV=
CARD_PID=
CUT_AT_FLUSH=0
attach() {
    NBD_COUNT=$((NBD_COUNT + 1))
    DEV=/dev/nbd$((NBD_COUNT % 64))
    local cache=()
    [ "$DEVICE" = cache ] && cache=(--cache)
    rm -f "$W/cut" "$W/stats"
    "$SLOW_CARD" "$DEV" "$IMG" --model none "${cache[@]}" --seed "$RANDOM" --cut-file "$W/cut" \
        --stats "$W/stats" --cut-at-flush "$CUT_AT_FLUSH" 2>>"$W/slow_card.err" &
    CARD_PID=$!
    local i
    for i in $(seq 1 200); do
        [ -e "/sys/block/${DEV#/dev/}/pid" ] && break
        kill -0 "$CARD_PID" 2>/dev/null || return 1
        sleep 0.02
    done
    # A USB reader takes at most 120 KiB a request.
    echo 120 >"/sys/block/${DEV#/dev/}/queue/max_sectors_kb" 2>/dev/null
    [ -e "/sys/block/${DEV#/dev/}/pid" ]
}
detach() {
    kill -TERM "$CARD_PID" 2>/dev/null
    wait "$CARD_PID" 2>/dev/null
    CUT_AT_FLUSH=0
}
cut_power() {  # from now on every write to the card is dropped
    kill -USR1 "$CARD_PID" 2>/dev/null
    local i
    for i in $(seq 1 500); do
        [ -s "$W/cut" ] && return 0
        sleep 0.01
    done
    note "the card did not report its cut"
}
mount_card() {  # mount_card FS OPTIONS
    local fs=$1 opts=$2
    if [ "$fs" = fat32 ]; then
        mount -t vfat ${opts:+-o "$opts"} "$DEV" "$CARD"
    else
        mount.exfat-fuse ${opts:+-o "$opts"} "$DEV" "$CARD" >/dev/null 2>&1
    fi
}
unmount_card() {
    local i
    for i in $(seq 1 20); do
        umount "$CARD" 2>/dev/null && break
        sleep 0.5
    done
    mountpoint -q "$CARD" && umount -l "$CARD"
    # exfat-fuse writes through its own process: wait until it has let go of the device (the
    # slow card's server holds it too, for good)
    for _ in $(seq 1 100); do
        pgrep -f "exfat-fuse.* $DEV " >/dev/null 2>&1 || pgrep -f "exfat-fuse.* $DEV\$" >/dev/null 2>&1 || break
        sleep 0.1
    done
}
# fsck_card FS OUTFILE: prints "clean", "lost:N" (N clusters allocated but in no file: a cut
# while a file's clusters were being allocated; fsck gives them back, nothing is lost) or
# "damaged" (anything else: a file on free clusters, shared clusters, a broken entry).
fsck_card() {
    local fs=$1 out=$2 lost
    if [ "$fs" = fat32 ]; then
        fsck.fat -n "$IMG" >"$out" 2>&1
        # After a power cut the volume is marked dirty (byte 65 of the boot sector, which then
        # differs from its backup) and the free-cluster count (a hint that the driver writes at
        # unmount) may be stale; both are expected, neither loses data.
        # "FATs differ but appear to be intact": the driver writes each changed sector of the
        # allocation table to the first FAT and then the same to its mirror, as two writes, and
        # a cut between them (or a cache that kept only one) leaves the mirror a step behind or
        # ahead. Both are well formed; the first is the one in use (by the driver, Windows and
        # fsck, whose whole check below reads it), so a file on clusters that only the mirror
        # allocates is still found as damage; the next write of that sector evens them out.
        if grep -v -E '^ *(fsck\.fat [0-9.]+|Checking|Starting|Reclaimed [0-9]+ unused clusters? \([0-9]+ bytes\)\.|/tmp/w/card\.img: [0-9]+ files|0x41: Dirty bit is set|Dirty bit is set|  Fs was not properly unmounted|Automatically removing dirty bit|Free cluster summary wrong|  Auto-correcting|  [0-9]+ vs\. really|Leaving filesystem unchanged|Leaving file system unchanged|There are differences between boot sector and its backup\.|This is mostly harmless\. Differences: \(offset:original/backup\)|  65:0[01]/0[01]|  Not automatically fixing this\.|FATs differ but appear to be intact\.|  Using first FAT\.)' "$out" | grep -q .; then
            echo damaged
            return
        fi
        lost=$(sed -n 's/^Reclaimed \([0-9]*\) unused cluster.*/\1/p' "$out")
    else
        fsck.exfat -n "$IMG" >"$out" 2>&1
        if ! grep -q ': clean\.' "$out"; then
            echo damaged
            return
        fi
    fi
    if [ -n "${lost:-}" ]; then echo "lost:$lost"; else echo clean; fi
}

# check_files: every file of both catalogues on the card is A's or B's (a file that only B has
# may be absent, or whole); prints "old new broken missing absent": files holding A, files
# holding B, files that hold neither (a 0-byte file, another file's or the free space's bytes),
# files of A that are gone, files of B alone that are not there yet.
check_files() {
    # One md5sum over the card (starting a program per file is slow in the user-mode kernel),
    # joined with the catalogues' sums (SUMS_A, SUMS_B: "sum  path" lines).
    local card_sums=$W/card.sums
    (cd "$CARD" && find . -type f -printf '%P\0' | xargs -0 -r md5sum --) >"$card_sums" 2>/dev/null
    : >"$W/broken.txt"
    awk -v sumsA="$SUMS_A" -v sumsB="$SUMS_B" -v stylesA="$STYLE_A" -v stylesB="$STYLE_B" '
        function path(line) { return substr(line, 35) }
        BEGIN {
            while ((getline l < sumsA) > 0) { a[path(l)] = substr(l, 1, 32); all[path(l)] = 1 }
            while ((getline l < sumsB) > 0) { b[path(l)] = substr(l, 1, 32); all[path(l)] = 1 }
        }
        { card[path($0)] = substr($0, 1, 32) }
        END {
            for (f in all) {
                if (f ~ /^Case\//) continue
                if (!(f in card)) {
                    if (f in a) { missing++; print "guest: missing: " f > "/dev/stderr" } else absent++
                    continue
                }
                s = card[f]
                # a copy that the stylesheet distribution writes: any catalogue stylesheet, whole
                if (f ~ /^Reports\/.*\/table\.css$/) {
                    if (s == stylesB || s == b[f]) nb++
                    else if (s == stylesA || s == a[f]) na++
                    else { bad++; print "broken\t" f > broken }
                    continue
                }
                if ((f in b) && s == b[f]) nb++
                else if ((f in a) && s == a[f]) na++
                else { bad++; print ((f in a) ? "broken" : "broken new file") "\t" f > broken }
            }
            printf "%d %d %d %d %d\n", na, nb, bad, missing, absent
        }' broken="$W/broken.txt" "$card_sums"
    local kind f
    while IFS=$'\t' read -r kind f; do
        note "$kind: $f ($(stat -c %s "$CARD/$f" 2>/dev/null) bytes, $(md5sum <"$CARD/$f" | cut -c1-8))"
    done <"$W/broken.txt"
    rm -f "$W/broken.txt"
}

# leftovers: the names safe writes give their temporary files and placeholders, anywhere on
# the card.
leftovers() {
    find "$CARD" \( -name '.velqa-tmp-*' -o -name '.velqa-pad-*' -o -iname '~vq?????.tmp' \) \
        -printf '%P ' 2>/dev/null
}

# new_card FS: a card image whose free space holds old bytes (what a used card holds where
# files were), made with FS.
OLD_BYTES=$W/old-bytes.img
head -c "${CARD_MIB}M" /dev/urandom >"$OLD_BYTES"
new_card() {
    rm -f "$IMG"
    cp "$OLD_BYTES" "$IMG"
    if [ "$1" = fat32 ]; then
        mkfs.vfat -F 32 -s 2 -n VELQA "$IMG" >/dev/null
    else
        mkfs.exfat -L VELQA "$IMG" >/dev/null
    fi
}

# census FS: runs B once on a card of FS, uncut, under strace, and keeps how many times it made
# each call the flush mode chooses among (CENSUS_<call>) and how many flushes reached the card
# (CENSUS_flushes).
CALLS_fat32="sync_file_range fsync syncfs renameat unlinkat"
CALLS_exfat="fsync renameat"
census() {
    local fs=$1 opts c n
    opts=$(options_of utf8 "$fs")
    DEVICE=cache
    new_card "$fs"
    attach && mount_card "$fs" "$opts" || { log "FATAL census attach $fs"; exit 1; }
    prepare_card "$CARD"
    use_catalogue A
    run_velqa "$CARD" || { log "FATAL census first run $fs"; exit 1; }
    sync
    use_catalogue B
    local calls_var=CALLS_$fs
    local before
    before=$(sed -n 's/.*flushes=\([0-9]*\).*/\1/p' "$W/stats")
    (cd "$CARD" && exec strace -f -qq -y -o "$W/census.strace" -e trace="$(echo ${!calls_var} | tr ' ' ,)" \
        "$VELQA" b) >"$W/velqa.out" 2>&1
    # Which of the flushes were of a file new in B, under its final name (for "newfile").
    grep -E "^[0-9]+ +fsync\(" "$W/census.strace" | awk -v card="$CARD/" '
        { n++; p = $0; sub(/^[^<]*</, "", p); sub(/>.*$/, "", p)
          if (index(p, card) == 1) print n, substr(p, length(card) + 1) }' >"$W/census.fsync.$fs"
    awk 'NR == FNR { inA[$0] = 1; next } { k = $1; $1 = ""; sub(/^ /, ""); if (!($0 in inA)) print k }' \
        <(cd "$W/catA" && find . -type f | sed 's|^\./||') "$W/census.fsync.$fs" >"$W/census.newfile.$fs"
    local after
    after=$(sed -n 's/.*flushes=\([0-9]*\).*/\1/p' "$W/stats")
    eval "CENSUS_${fs}_flushes=$((after - before))"
    local line="census $fs:"
    for c in ${!calls_var}; do
        n=$(grep -c -E "^[0-9]+ +$c\(" "$W/census.strace")
        eval "CENSUS_${fs}_$c=$n"
        line="$line $c=$n"
    done
    unmount_card
    detach
    log "$line flushes=$((after - before))"
}

pick() {  # pick N: one of 1..N, at random (1 when N is 0)
    echo $((RANDOM % ($1 > 0 ? $1 : 1) + 1))
}

round() {  # round N FS SET MODE DEVICE
    note "round $1 $2 $3 $4 $5 starts at $(date +%T)"
    local n=$1 fs=$2 set=$3 mode=$4 opts delay=0 verdict=ok why="" counts
    local device=$5
    DEVICE=$device
    opts=$(options_of "$set" "$fs")
    new_card "$fs"
    local step=""
    if [ "$mode" = devflush ]; then
        # The card itself cuts the power at the k-th flush it is sent during the run, instead of
        # flushing: with the cache it loses a subset of what came since the flush before.
        local most_var=CENSUS_${fs}_flushes
        step="flush#$(pick "${!most_var:-0}")"
        CUT_AT_FLUSH=${step#*#}
    fi
    attach || { log "round $n $fs $set $mode $device: FAIL attach"; return; }
    mount_card "$fs" "$opts" || { log "round $n $fs $set $mode $device: FAIL mount -o $opts"; detach; return; }
    prepare_card "$CARD"
    use_catalogue A
    if ! run_velqa "$CARD"; then
        log "round $n $fs $set $mode $device: FAIL first run: $(tail -2 "$W/velqa.out" | tr '\n' ' ')"
        unmount_card; detach; return
    fi
    sync
    use_catalogue B
    # Started so that $! is the program itself (the subshell execs it): the cut kills it. Its
    # output starts empty before it starts, so that the first run's lines are not counted.
    : >"$W/velqa.out"
    if [ "$mode" = newfile ]; then
        # Right after a file new in B was given its name and its folder flushed, before the
        # file's own flush, where an order that flushes the folder first shows it empty: the
        # program stops as the flush before a new file's own one returns (from the census; a
        # random flush where the order flushes no file under its final name).
        local k
        local count
        count=$(wc -l <"$W/census.newfile.$fs" 2>/dev/null || echo 0)
        [ "$count" -gt 0 ] && k=$(sed -n "$((RANDOM % count + 1))p" "$W/census.newfile.$fs")
        [ -n "$k" ] && k=$((k > 1 ? k - 1 : 1))
        local most_var=CENSUS_${fs}_fsync
        [ -n "$k" ] || k=$(pick "${!most_var:-0}")
        step="fsync#$k"
        : >"$W/strace.out"
        (cd "$CARD" && exec strace -f -qq -o "$W/strace.out" -e trace=fsync \
            -e inject="fsync:signal=SIGSTOP:when=$k" "$VELQA" b) >>"$W/velqa.out" 2>&1 &
    elif [ "$mode" = flush ]; then
        # A chosen step of the commits: strace stops the program (SIGSTOP as the call returns,
        # before it can make another) right after the k-th call of one kind that the commits
        # make: a file's content written or waited for, a flush, a rename, a placeholder's
        # removal.
        local calls_var=CALLS_$fs kinds c
        kinds=(${!calls_var})
        c=${kinds[RANDOM % ${#kinds[@]}]}
        local most_var=CENSUS_${fs}_$c
        step="$c#$(pick "${!most_var:-0}")"
        : >"$W/strace.out"
        (cd "$CARD" && exec strace -f -qq -o "$W/strace.out" -e trace="$c" \
            -e inject="$c:signal=SIGSTOP:when=${step#*#}" "$VELQA" b) >>"$W/velqa.out" 2>&1 &
    else
        # devflush: the card counts its flushes from here (it was told which one to cut at).
        [ "$mode" = devflush ] && kill -USR2 "$CARD_PID"
        (cd "$CARD" && exec "$VELQA" b) >>"$W/velqa.out" 2>&1 &
    fi
    local pid=$!
    case $mode in
        during)
            delay=$(( RANDOM % (REF_MS + 1) ))
            sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
            ;;
        file)  # a chosen moment: right after the k-th file of the run was written
            delay=$(( RANDOM % (FILES - 1) + 1 ))
            while kill -0 $pid 2>/dev/null && [ "$(grep -c ' OK' "$W/velqa.out")" -lt "$delay" ]; do
                sleep 0.02
            done
            ;;
        flush|newfile)
            delay=$step
            while kill -0 $pid 2>/dev/null && ! grep -q 'stopped by SIGSTOP' "$W/strace.out"; do
                sleep 0.02
            done
            kill -0 $pid 2>/dev/null || delay="$step(run-ended-first)"
            ;;
        devflush)
            delay=$step
            while kill -0 $pid 2>/dev/null && [ ! -s "$W/cut" ]; do
                sleep 0.02
            done
            [ -s "$W/cut" ] || delay="$step(run-ended-first)"
            ;;
        after) wait $pid ;;
        after1s) wait $pid; sleep 1 ;;
    esac
    cut_power
    pkill -9 -P $pid 2>/dev/null  # the program under strace
    kill -9 $pid 2>/dev/null
    wait $pid 2>/dev/null
    unmount_card
    detach
    note "round $n: $(cat "$W/cut" 2>/dev/null)"
    DEVICE=through  # what the card holds now is checked without a cache of its own

    # What the card holds after the cut.
    local check1 check2
    check1=$(fsck_card "$fs" "$W/fsck1")
    # Clusters allocated but in no file are possible only while a run writes: after the run,
    # the card is clean.
    if [ "$check1" = damaged ] || { [ "$mode" != during ] && [ "$mode" != file ] &&
        [ "$mode" != flush ] && [ "$mode" != newfile ] && [ "$mode" != devflush ] &&
        [ "$check1" != clean ]; }; then
        verdict=FAIL
        why="$why fsck-after-cut[$(grep -v -E '^(fsck|Checking|Starting)' "$W/fsck1" | head -6 | tr '\n' '|')]"
        cp "$W/fsck1" "$OUT_DIR/fsck-round$n.txt"
    fi
    attach && mount_card "$fs" "$opts" || { log "round $n: FAIL remount"; return; }
    counts=$(check_files)
    read -r a b bad missing absent <<<"$counts"
    if [ "$bad" != 0 ]; then verdict=FAIL; why="$why broken=$bad"; fi
    if [ "$missing" != 0 ]; then verdict=FAIL; why="$why missing=$missing"; fi
    if ! head -1 "$CARD/pass.ini" 2>/dev/null | grep -q "^serial=$SERIAL"; then
        verdict=FAIL; why="$why pass.ini-unreadable"
    fi
    local verdict_ver=none
    if cmp -s "$CARD/ver.dat" "$W/verB"; then
        verdict_ver=B
        if [ "$a" != 0 ] || [ "$missing" != 0 ] || [ "$absent" != 0 ]; then
            verdict=FAIL; why="$why ver.dat-claims-B-with-$a-old-$absent-absent"
        fi
    elif cmp -s "$CARD/ver.dat" "$W/verA"; then
        verdict_ver=A
    else
        verdict=FAIL; why="$why ver.dat-unreadable"
    fi
    # The next run completes, leaves B everywhere, sweeps what a cut left behind, and the card
    # holds its files whole even once its free space is filled (a file whose entry points at
    # clusters the allocation table calls free would then hold the filler's bytes).
    if ! run_velqa "$CARD"; then
        verdict=FAIL; why="$why next-run-failed"
    fi
    counts=$(check_files)
    read -r a2 b2 bad2 missing2 absent2 <<<"$counts"
    if [ "$a2" != 0 ] || [ "$bad2" != 0 ] || [ "$missing2" != 0 ] || [ "$absent2" != 0 ]; then
        verdict=FAIL; why="$why after-next-run:$counts"
    fi
    local left
    left=$(leftovers)
    [ -z "$left" ] || { verdict=FAIL; why="$why leftovers:$left"; }
    dd if=/dev/zero of="$CARD/filler.bin" bs=4M 2>/dev/null
    sync
    counts=$(check_files)
    read -r a3 b3 bad3 missing3 absent3 <<<"$counts"
    if [ "$a3" != 0 ] || [ "$bad3" != 0 ] || [ "$missing3" != 0 ] || [ "$absent3" != 0 ]; then
        verdict=FAIL; why="$why after-filling-free-space:$counts"
    fi
    rm -f "$CARD/filler.bin"
    unmount_card
    detach
    check2=$(fsck_card "$fs" "$W/fsck2")
    if [ "$check2" = damaged ] || { [ "$check2" != clean ] && [ "$check2" != "$check1" ]; }; then
        verdict=FAIL
        why="$why fsck-after-next-run[$(grep -v -E '^(fsck|Checking|Starting)' "$W/fsck2" | head -6 | tr '\n' '|')]"
        cp "$W/fsck2" "$OUT_DIR/fsck2-round$n.txt"
    fi
    [ "$verdict" = ok ] || cp "$W/velqa.out" "$OUT_DIR/velqa-round$n.out"
    log "round $n $fs $set $mode $device delay_ms=$delay files_old=$a files_new=$b new_absent=$absent broken=$bad ver=$verdict_ver fsck=$check1: $verdict$why"
}

# --- a card as a desktop mounts it: started through the loader, and a self-update ----------
# udisks mounts FAT with "showexec": no file without .exe/.com/.bat may be executed, so
# `./velqa b` is refused. The program is started through the dynamic loader instead, must
# still find its own card (it takes the card's logs from there), and a self-update on such a
# card must complete: the new client is started through the loader too.
showexec_check() {
    local loader fails="" opts
    opts=$(options_of udisks fat32)
    loader=$(readelf -l "$VELQA" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
    rm -f "$IMG"
    truncate -s "${CARD_MIB}M" "$IMG"
    mkfs.vfat -F 32 -s 2 -n VELQA "$IMG" >/dev/null
    attach && mount_card fat32 "$opts" || { log "showexec: FAIL mount"; return; }
    use_catalogue A
    cp "$VELQA" "$CARD/velqa"
    prepare_card "$CARD"
    mkdir -p "$CARD/logs"
    echo "device log" >"$CARD/logs/run1.log"
    if (cd "$CARD" && ./velqa b) >/dev/null 2>&1; then
        fails="$fails ./velqa-ran-on-showexec"
    fi
    if ! (cd "$CARD" && "$loader" ./velqa b) >"$W/velqa.out" 2>&1; then
        fails="$fails loader-start:$(tail -2 "$W/velqa.out" | tr '\n' ' ')"
    fi
    [ -e "$CARD/logs" ] && fails="$fails logs-not-taken-from-the-card"
    [ "$(check_files | cut -d' ' -f1)" = "$(cd "$W/catA" && find . -type f | grep -v -c '^./Case/')" ] ||
        fails="$fails files:$(check_files)"

    # A signed client 3.1.1 on the service, the publisher's certificate on the card.
    local keys=$W/keys
    mkdir -p "$keys"
    openssl req -x509 -newkey rsa:3072 -sha256 -nodes -days 30 -subj "/CN=Powercut Publisher" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        -keyout "$keys/publisher.key" -out "$keys/publisher.pem" 2>/dev/null
    openssl req -new -newkey rsa:3072 -nodes -subj "/CN=Powercut Signing" \
        -keyout "$keys/signing.key" -out "$keys/signing.csr" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$keys/signing.ext"
    openssl x509 -req -sha256 -days 30 -in "$keys/signing.csr" -CA "$keys/publisher.pem" \
        -CAkey "$keys/publisher.key" -CAcreateserial -extfile "$keys/signing.ext" \
        -out "$keys/signing.pem" 2>/dev/null
    perl -0777 -pe 's/velqa-client-version:310/velqa-client-version:311/' "$VELQA" >"$keys/velqa-311"
    "$SERVICE" sign-client "$keys/signing.key" "$keys/signing.pem" "$keys/velqa-311" "$keys/velqa-311.signed" &&
        "$SERVICE" publish-client "$SVC" 311 "$keys/velqa-311.signed" --platform linux >/dev/null 2>&1 ||
        fails="$fails publish"
    cp "$keys/publisher.pem" "$CARD/velqa-publisher.pem"
    use_catalogue B
    (cd "$CARD" && "$loader" ./velqa b) >"$W/velqa.out" 2>&1
    # The new client runs on by itself ("e"): it takes the name velqa and brings the card up
    # to date. Wait for that, within a generous budget.
    local waited=0
    while [ $waited -lt 600 ]; do
        if [ ! -e "$CARD/new_velqa" ] && [ ! -e "$CARD/old_velqa" ] &&
            grep -q 'velqa-client-version:311' "$CARD/velqa" 2>/dev/null &&
            [ "$(check_files | cut -d' ' -f2)" = "$(cd "$W/catB" && find . -type f | grep -v -c '^./Case/')" ] &&
            ! pgrep -f new_velqa >/dev/null; then
            break
        fi
        sleep 0.5
        waited=$((waited + 1))
    done
    if [ $waited -ge 600 ]; then
        fails="$fails self-update:$(ls "$CARD" | tr '\n' ' ') files:$(check_files)"
        fails="$fails client-311:$(grep -c 'velqa-client-version:311' "$CARD/velqa")"
        fails="$fails running:$(pgrep -af velqa | tr '\n' ' ')"
        fails="$fails output:$(tail -5 "$W/velqa.out" | tr '\n' ' ')"
        cp "$W/velqa.out" "$OUT_DIR/showexec-velqa.out"
        cp "$W/service.err" "$OUT_DIR/showexec-service.err"
    fi
    unmount_card
    detach
    if [ -z "$fails" ]; then log "showexec: ok"; else log "showexec: FAIL$fails"; fi
}

# --- the kill test with its card on FAT32 ----------------------------------------------------
kill_test_on_fat() {
    local out=$OUT_DIR/kill_test_fat.txt
    (cd "$W" && VELQA_TEST_CARD=vfat:utf8 "$KILL_TEST" --gtest_brief=1) >"$out" 2>&1
    local rc=$?
    local figures
    figures=$(grep -E 'kills|killed|seed' "$out" | head -3 | tr '\n' ' ')
    if [ $rc = 0 ] && grep -q 'PASSED' "$out" && ! grep -q 'SKIPPED' "$out"; then
        log "kill test on FAT32: ok $figures"
    else
        log "kill test on FAT32: FAIL rc=$rc $(grep -E 'Failure|SKIPPED|FAILED' "$out" | head -3 | tr '\n' ' ')"
    fi
}

n=0
[ "$ROUNDS" = 0 ] && FILE_SYSTEMS=
for fs in $FILE_SYSTEMS; do
    case " $MODES " in *" flush "*|*" devflush "*|*" newfile "*) census "$fs" ;; esac
    for set in $OPTION_SETS; do
        # exFAT through FUSE has no "utf8" or "flush" option: those sets are one there.
        [ "$fs" = exfat ] && [ "$set" = flush ] && continue
        for mode in $MODES; do
            for device in $DEVICES; do
                for _ in $(seq 1 "$ROUNDS"); do
                    n=$((n + 1))
                    round "$n" "$fs" "$set" "$mode" "$device"
                done
            done
        done
    done
done

# --- the speed of a FAT card: bench/fresh_card and bench/changed_card next to curl, a sync -----
# after each, and bench/current_card (nothing to download), on each model of slow card
# ("none": a loop device on memory)
if [ -n "${BENCH:-}" ]; then
    for model in $BENCH_MODELS; do
        for set in $BENCH_SETS; do
            for bench in "$BENCH" "$BENCH_CHANGED" "$BENCH_CURRENT"; do
                name=$(basename "$bench")
                out=$OUT_DIR/bench-$name-$model-$set.txt
                device=$model
                [ "$model" = none ] && device=
                if [ "$set" = tmpfs ]; then  # the same machine without FAT, for comparison
                    (cd "$W" && VELQA_BENCH_PROXY=direct "$bench" $BENCH_ARGS) >"$out" 2>&1
                else
                    (cd "$W" && VELQA_BENCH_CARD="vfat:$(options_of "$set" fat32)" VELQA_BENCH_PROXY=direct \
                        VELQA_BENCH_DEVICE="$device" VELQA_SLOW_CARD="$SLOW_CARD" \
                        "$bench" $BENCH_ARGS) >"$out" 2>&1
                fi
                log "bench $name $model $set: $(grep -E '_card:|ratio_vs|curl_K_s|md5sum_s|velqa_b_s|_card_|comparison_s' "$out" | tr -s ' ' | tr '\n' ' ')"
            done
        done
    done
fi

[ "${DOTS:-0}" = 1 ] && { source "${0%/*}/trailing_dots.sh"; trailing_dots_check; }
# Last: the self-update check leaves a newer client published.
[ -n "${KILL_TEST:-}" ] && kill_test_on_fat
[ "${SHOWEXEC:-0}" = 1 ] && showexec_check

kill "$SERVICE_PID" 2>/dev/null
wait "$SERVICE_PID" 2>/dev/null
log "done"
