# Sourced by the package and release tests, as root: a clean Debian 12 root in memory, from
# a tarball made by mmdebstrap and cached in /var/cache/traffic-guard/tests (TG_CACHE moves
# the parent), one per ISO week, so its package lists stay close to the mirror; the packages
# apt-get fetches into it are cached there too. Holds the cache's lock until the caller exits.
#
# Sets $root and $cache; defines cleanup (already the EXIT trap; a caller that sets its own
# trap calls it) and in_root.
cache=${TG_CACHE:-/var/cache/traffic-guard}/tests
mkdir -p "$cache/apt-archives"
exec 9>"$cache/lock"
flock 9
key="bookworm-minbase-systemd-2-$(date -u +%G-W%V)"
tarball="$cache/root-$key.tar"
if [ ! -f "$tarball" ]; then
  rm -f "$cache"/root-*.tar "$cache"/partial-root-*.tar
  # systemd is there for systemd-analyze; the lists are kept so apt-get can resolve the
  # package's Depends without downloading them again.
  # From the mirror this system uses, which may be the only one it can reach.
  python3 scripts/debian-sources.py --type deb |
    mmdebstrap --quiet --variant=minbase --include=systemd --skip=cleanup/apt/lists \
      bookworm "$cache/partial-root-$key.tar" -
  mv "$cache/partial-root-$key.tar" "$tarball"
fi

# The root lives in memory: unpacking it and throwing it away then costs no disk writes.
root=$(mktemp -d /var/tmp/traffic-guard-root.XXXXXX)
cleanup() {
  # The mounts made inside the root live in private mount namespaces that are gone by now;
  # should one be left, keep everything rather than unmount or delete through it.
  if grep -qF " $root/" /proc/self/mountinfo; then
    echo "${0##*/}: $root still has mounts, left in place" >&2
  else
    umount "$root" 2>/dev/null || true
    rmdir "$root" 2>/dev/null || echo "${0##*/}: $root is left over" >&2
  fi
}
trap cleanup EXIT
mount -t tmpfs -o size=2g,mode=755 traffic-guard-test-root "$root"
tar -xf "$tarball" -C "$root"

# Runs a command inside the root, with /proc mounted in a private mount namespace and a clean
# environment. With --offline it also gets a network namespace of its own, with no interface
# up.
in_root() {
  local net=()
  if [ "$1" = --offline ]; then net=(--net); shift; fi
  unshare --mount --pid --fork --kill-child "${net[@]}" \
    sh -c 'root=$1; shift
           mount -t proc proc "$root/proc"
           if [ -n "${ARCHIVES:-}" ]; then mount --bind "$ARCHIVES" "$root/var/cache/apt/archives"; fi
           exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
             DEBIAN_FRONTEND=noninteractive "$@"' sh "$root" "$@"
}
