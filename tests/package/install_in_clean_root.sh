#!/usr/bin/env bash
# Installs the package into a clean Debian 12 root (debootstrap's minbase from the
# mirror this machine's apt uses, nothing of the build machine in it) and checks it
# there: apt-get pulls every runtime library and nothing of the build, both programs
# answer, the window starts under Xvfb and its page runs the start-up clean-up, and
# apt-get remove leaves no file of the package behind.
#
# Usage: install_in_clean_root.sh PACKAGE.deb VERSION
# Exits 77 (skipped) with a one-line reason when this machine cannot make such a root.
# The bare root and the downloaded packages are kept in DEDERU_TEST_ROOT_CACHE
# (/var/cache/dederu-test-root by default), so later runs download nothing new.
set -euo pipefail

deb=$(realpath "$1")
version=$2
here=$(cd "$(dirname "$0")" && pwd)
cache=${DEDERU_TEST_ROOT_CACHE:-/var/cache/dederu-test-root}
work_prefix=/var/tmp/dederu-clean-root.

skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
step() { echo "[$(date +%T) +${SECONDS}s] $*"; }

((EUID == 0)) || skip "making and entering a Debian root needs root"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
unshare --mount --net true 2>/dev/null || skip "this machine allows no mounts or namespaces (a container without CAP_SYS_ADMIN)"
{ read -r mirror; read -r security_mirror; } < <(python3 "$here/apt_sources.py")
[[ -n $mirror ]] || skip "apt's sources name no Debian bookworm mirror"
curl -fsS --max-time 20 -o /dev/null "$mirror/dists/bookworm/InRelease" ||
  skip "the Debian mirror $mirror cannot be reached"

# Processes still running in a root (the program, its web processes, Xvfb) would keep
# its mounts busy: they end first, by the PIDs whose root is that folder.
stop_processes_in() {
  local root=$1 pid signal
  for signal in TERM KILL; do
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
      [[ $(readlink "/proc/$pid/root" 2>/dev/null) == "$root" ]] && kill "-$signal" "$pid" 2>/dev/null
    done
    sleep 1
  done
  return 0
}

# Unmounts everything below a work folder and removes it; a folder that still has a
# mount below it is left alone, since removing it would reach into what is mounted.
remove_work() {
  local work=$1 target
  [[ -d $work ]] || return 0
  stop_processes_in "$work/root"
  for target in $(findmnt -rn -o TARGET | grep -F "$work/" | sort -r); do
    umount -l "$target" || true
  done
  if findmnt -rn -o TARGET | grep -qF "$work/"; then
    echo "left $work in place: something is still mounted below it" >&2
    return 0
  fi
  rm -rf "$work"
}

mkdir -p "$cache/archives"
exec 9>"$cache/lock"
flock -w 1800 9 || fail "another install test has held $cache/lock for half an hour"

# A run that was killed (a test time-out) had no chance to clean up: its leftovers go now.
for old in "$work_prefix"*; do
  [[ -d $old ]] && remove_work "$old"
done

work=$(mktemp -d "${work_prefix}XXXXXX")
root=$work/root
trap 'remove_work "$work"' EXIT
trap 'exit 130' INT TERM HUP

tarball=$cache/bookworm-minbase.tar.zst
if [[ ! -s $tarball ]]; then
  step "making a Debian 12 root from $mirror (once; kept in $cache)"
  fresh=$work/fresh
  if ! timeout 1800 debootstrap --variant=minbase bookworm "$fresh" "$mirror" >"$work/debootstrap.log" 2>&1; then
    tail -n 20 "$work/debootstrap.log" >&2
    fail "debootstrap failed"
  fi
  {
    echo "deb $mirror bookworm main"
    echo "deb $mirror bookworm-updates main"
    [[ -n $security_mirror ]] && echo "deb $security_mirror bookworm-security main"
  } >"$fresh/etc/apt/sources.list"
  rm -f "$fresh"/var/cache/apt/archives/*.deb
  ! findmnt -rn -o TARGET | grep -qF "$fresh/" || fail "debootstrap left something mounted below $fresh"
  tar -C "$fresh" --one-file-system --numeric-owner --zstd -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
fi

step "unpacking the clean root"
# In memory: unpacking is quicker, and cleaning up is one unmount instead of deleting
# some 60,000 files.
mkdir "$root"
mount -t tmpfs -o size=4g,mode=755 dederu-clean-root "$root"
tar -C "$root" --numeric-owner --zstd -xpf "$tarball"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# No service of an installed package starts inside the root.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
# Packages downloaded by earlier runs.
cp -a "$cache/archives/." "$root/var/cache/apt/archives/"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"

in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
apt_in_root() {
  timeout 1500 chroot "$root" env -i --chdir=/tmp PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dpkg::Use-Pty=0 "$@"
}
keep_downloads() {
  cp -an "$root/var/cache/apt/archives/"*.deb "$cache/archives/" 2>/dev/null || true
}

step "apt-get update"
apt_in_root update >"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log" >&2; fail "apt-get update failed"; }
in_root dpkg-query -W -f '${Package}\n' | sort >"$work/before"

step "apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
if ! apt_in_root install --no-install-recommends "./$(basename "$deb")" >"$work/apt.log" 2>&1; then
  tail -n 30 "$work/apt.log" >&2
  fail "apt-get install of the package failed"
fi
keep_downloads
grep -E '^(Need to get|After this operation)' "$work/apt.log" || true
in_root dpkg-query -W -f '${Package}\n' | sort >"$work/after"
added=$(comm -13 "$work/before" "$work/after")
echo "apt-get installed $(wc -l <<<"$added") packages"
build_side=$(grep -E -- '-dev$|^(build-essential|gcc|g\+\+|cmake|ninja-build|googletest|libgtest|nodejs|npm)' <<<"$added" || true)
[[ -z $build_side ]] || fail "the package pulled build packages: $build_side"

step "tarvolin-dederu --version"
printed=$(in_root tarvolin-dederu --version)
[[ $printed == "tarvolin-dederu $version" ]] || fail "--version printed '$printed'"

step "tarvolin-invoke get_config"
answer=$(in_root XDG_DATA_HOME=/root/data tarvolin-invoke get_config)
[[ $answer == '{"ok":true,"value":{'* ]] || fail "get_config answered '$answer'"

step "the window under Xvfb runs its page's start-up clean-up"
apt_in_root install --no-install-recommends xvfb xauth >"$work/apt.log" 2>&1 ||
  { tail -n 20 "$work/apt.log" >&2; fail "installing Xvfb failed"; }
keep_downloads
mkdir -p "$root/root/data/TarvolinRiravu" "$root/root/history"
printf '{"historyDir":"/root/history","historyDays":1}' >"$root/root/data/TarvolinRiravu/config.json"
touch -d '3 days ago' "$root/root/history/old.zip"
touch "$root/root/history/new.zip"
mkdir -m 700 "$root/tmp/runtime"
# Xvfb and the window share a network namespace of their own: X's abstract socket
# cannot meet another test's screen of the same number, and the program reaches no
# network.
touch "$work/netns"
unshare --net="$work/netns" true
in_window_net() { nsenter --net="$work/netns" "$@"; }
in_window_net chroot "$root" env -i PATH=/usr/bin:/bin Xvfb :47 -nolisten tcp -screen 0 1280x800x24 \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -S $root/tmp/.X11-unix/X47 ]] && break
  sleep 0.1
done
[[ -S $root/tmp/.X11-unix/X47 ]] || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
in_window_net chroot "$root" env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 DISPLAY=:47 \
  XDG_DATA_HOME=/root/data XDG_RUNTIME_DIR=/tmp/runtime tarvolin-dederu >"$work/window.log" 2>&1 &
window_pid=$!
for _ in $(seq 600); do
  [[ -e $root/root/history/old.zip ]] || break
  kill -0 "$window_pid" 2>/dev/null || break
  sleep 0.1
done
running=yes
kill -0 "$window_pid" 2>/dev/null || running=no
kill "$window_pid" "$xvfb_pid" 2>/dev/null || true
wait "$window_pid" "$xvfb_pid" 2>/dev/null || true
if [[ $running == no || -e $root/root/history/old.zip ]]; then
  cat "$work/window.log" >&2
  [[ $running == no ]] && fail "the window ended before its page ran"
  fail "the page did not remove the history file older than its retention days"
fi
[[ -e $root/root/history/new.zip ]] || fail "the clean-up removed a file younger than its retention days"

step "apt-get remove tarvolin-dederu"
apt_in_root remove tarvolin-dederu >"$work/apt.log" 2>&1 ||
  { tail -n 20 "$work/apt.log" >&2; fail "apt-get remove failed"; }
left=()
checked=0
while read -r path; do
  path=${path#.}
  [[ -z $path || $path == / ]] && continue
  checked=$((checked + 1))
  if [[ -d $root$path && ! -L $root$path ]]; then
    # A folder may stay only while another package owns it.
    in_root dpkg-query -S "$path" >/dev/null 2>&1 || left+=("$path/")
  elif [[ -e $root$path || -L $root$path ]]; then
    left+=("$path")
  fi
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's#/$##')
((${#left[@]} == 0)) || fail "apt-get remove left behind: ${left[*]}"
echo "none of the package's $checked paths is left"

step "all checks passed"
