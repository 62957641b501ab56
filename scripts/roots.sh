# Pristine Debian 12 roots for scripts/fresh-machine: made with debootstrap from the Debian
# archives this machine installs from, entered with chroot. Source scripts/lib.sh first.

# debian_archives: "URI SUITE COMPONENTS" for every Debian archive of type deb that apt on this
# machine installs bookworm from (the main archive, its updates, the security archive).
debian_archives() {
    apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(TARGET_OF)' 2>/dev/null |
        awk '$4 == "deb" && $2 ~ /^bookworm(-updates|-security)?$/ { print $1, $2, $3 }' | sort -u
}

# make_debian_root ROOT: debootstrap of bookworm into ROOT with git added, apt's sources set to
# this machine's Debian archives, name resolution and localhost as on the machine.
make_debian_root() {
    local root=$1 archives mirror
    archives=$(debian_archives)
    mirror=$(awk '$2 == "bookworm" { print $1; exit }' <<<"$archives")
    if [ -z "$mirror" ]; then
        echo "no Debian bookworm archive in this machine's apt sources" >&2
        return 1
    fi
    echo "archives:"
    echo "$archives"
    mkdir -p "$root"
    debootstrap --include=git bookworm "$root" "$mirror"
    awk '{ a[$1 " " $2] = a[$1 " " $2] " " $3 }
        END { for (k in a) { split(k, p, " "); print "deb " p[1] " " p[2] a[k] } }' \
        <<<"$archives" | sort >"$root/etc/apt/sources.list"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    printf '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
    chmod 1777 "$root/tmp"
}

# root_mount ROOT: the kernel's file systems that programs in ROOT need: /proc, /sys, the
# machine's /dev and /dev/pts, and a /dev/shm and /run of the root's own.
root_mount() {
    local root=$1
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --bind /dev "$root/dev"
    mount --bind /dev/pts "$root/dev/pts"
    mkdir -p "$root/dev/shm"
    mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
    mount -t tmpfs -o mode=0755 run "$root/run"
    mkdir -p "$root/run/lock"
}

# root_mounts ROOT: the mount points at or below ROOT, deepest first.
root_mounts() {
    local root=$1
    awk -v root="$root" '{
            p = $5; gsub(/\\040/, " ", p)
            if (p == root || index(p, root "/") == 1) print length(p), p
        }' /proc/self/mountinfo | sort -rn | cut -d' ' -f2-
}

# root_unmount ROOT: ends the processes that run inside ROOT (a server a test left, wineserver)
# and undoes every mount at or below ROOT, also those that programs in it made.
root_unmount() {
    local root=$1 pid m tries
    for pid in /proc/[0-9]*; do
        [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && kill -9 "${pid#/proc/}" 2>/dev/null
    done
    for tries in 1 2 3; do
        [ -n "$(root_mounts "$root")" ] || return 0
        while read -r m; do
            umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
        done < <(root_mounts "$root")
    done
    [ -z "$(root_mounts "$root")" ] || { say "still mounted below $root:"; root_mounts "$root"; return 1; }
}

# root_remove ROOT: removes ROOT, but never while anything is mounted below it.
root_remove() {
    local root=$1
    if [ -n "$(root_mounts "$root")" ]; then
        say "not removing $root: something is still mounted below it"
        return 1
    fi
    rm -rf --one-file-system "$root"
}

# in_root ROOT COMMAND: runs the shell command COMMAND in ROOT as root, with the environment
# of a fresh login (plus DISPLAY and VELQA_FRESH_PACKAGE when set) and no standard input.
in_root() {
    local root=$1 command=$2
    chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        ${DISPLAY:+DISPLAY="$DISPLAY"} ${VELQA_FRESH_PACKAGE:+VELQA_FRESH_PACKAGE="$VELQA_FRESH_PACKAGE"} \
        /bin/bash -c "$command" </dev/null
}

# package_window ROOT PNG: starts the installed velqa in ROOT with a Japanese locale on this
# script's own display, waits for its main window and saves a picture of it in PNG.
package_window() {
    local root=$1 png=$2 pid window=
    mkdir -p "$root/root/card"
    # The program's own process (exec all the way down), so that its end can be waited for.
    chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/bin:/bin DISPLAY="$DISPLAY" \
        LANG=ja_JP.UTF-8 GSETTINGS_BACKEND=memory XDG_DATA_HOME=/root/xdg \
        /bin/sh -c 'cd /root/card && exec velqa' </dev/null >"$root/root/velqa-window.out" 2>&1 &
    pid=$!
    # The display is this script's own: the only window of class velqa is the program's.
    window=$(timeout 60 xdotool search --sync --onlyvisible --class velqa 2>/dev/null | head -n 1) || true
    if [ -z "$window" ]; then
        echo "no window of velqa appeared; its output:"
        cat "$root/root/velqa-window.out"
        kill "$pid" 2>/dev/null || true
        return 1
    fi
    echo "window $window: $(xdotool getwindowname "$window")"
    # Drawn once two pictures taken a moment apart are the same.
    local previous= current= _
    for _ in $(seq 1 100); do
        import -window "$window" "png:$png.new" 2>/dev/null || true
        current=$(md5sum <"$png.new" 2>/dev/null)
        [ -n "$previous" ] && [ "$current" = "$previous" ] && break
        previous=$current
        sleep 0.2
    done
    mv "$png.new" "$png"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    cat "$root/root/velqa-window.out"
}
