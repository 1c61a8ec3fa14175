#!/usr/bin/env bash
# Checks the .rpm and the tarball that scripts/package.sh made, beside the .deb: all three
# hold the same files with the same modes and bytes; the .rpm installs with `rpm --root` into
# an empty directory and, made of a static binary, requires no library; the tarball has its
# INSTALL text and root-owned entries. Run as root (rpm --root, chroot).
#
#   bash tests/package/rpm_tarball.sh DIST_DIR
#
# The only run of the tool is `--version`, in a network namespace of its own.
set -euo pipefail
export LC_ALL=C

dist=${1:?usage: rpm_tarball.sh DIST_DIR}
debs=("$dist"/traffic-guard_*.deb) rpms=("$dist"/traffic-guard-*.rpm)
tarballs=("$dist"/traffic-guard-*.tar.gz)
deb=${debs[0]} rpm=${rpms[0]} tarball=${tarballs[0]}
for f in "$deb" "$rpm" "$tarball"; do
  [ -f "$f" ] || { echo "rpm_tarball: no $f in $dist" >&2; exit 1; }
done

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

work=$(mktemp -d /var/tmp/traffic-guard-packages.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/deb" "$work/rpm" "$work/tgz"

dpkg-deb -x "$deb" "$work/deb"
tar -xzf "$tarball" -C "$work/tgz"
version=$(dpkg-deb -f "$deb" Version)

# Everything depends on whether the binary loads libraries: only one that loads none may
# install without them.
static=true
if readelf -d "$work/deb/usr/bin/traffic-guard" | grep -q '(NEEDED)'; then static=false; fi
echo "binary: $($static && echo static || echo dynamic)"

echo "== rpm =="
license=$(rpm -qp --qf '%{LICENSE}' "$rpm" 2>/dev/null)
if [ "$license" = Apache-2.0 ]; then
  pass "the .rpm's License is Apache-2.0"
else
  fail "the .rpm's License is '$license'"
fi

requires=$(rpm -qpR "$rpm" 2>/dev/null)
libraries=$(echo "$requires" | grep -E '\.so|^lib' || true)
nodeps=()
if ! $static; then
  echo "skip: a dynamic binary's .rpm names its libraries and installs only with --nodeps"
  nodeps=(--nodeps)
elif [ -z "$libraries" ]; then
  pass "rpm -qpR names no library"
else
  fail "rpm -qpR names libraries: $libraries"
fi

# An empty directory: no package database, no libc, nothing the package could lean on.
# Debian's rpm warns that it is not the system's package manager; that is expected here.
rpmdb=(--root "$work/rpm" --dbpath /var/lib/rpm)
if rpm "${rpmdb[@]}" -i "${nodeps[@]}" "$rpm" 2>"$work/rpm.log" &&
   rpm "${rpmdb[@]}" -V "${nodeps[@]}" traffic-guard >>"$work/rpm.log" 2>&1; then
  pass "the .rpm installs into an empty directory with rpm --root${nodeps:+ --nodeps} and verifies"
else
  fail "rpm --root"; grep -v 'Alien\|assuming you know' "$work/rpm.log" || true
fi

if $static; then
  out=$(unshare --net --fork chroot "$work/rpm" /usr/bin/traffic-guard --version 2>&1) || true
  if echo "$out" | grep -qx "traffic-guard $version" && echo "$out" | grep -qx 'License: Apache-2.0'; then
    pass "the installed tool prints --version in a root holding only the package"
  else
    fail "--version in the rpm root: $out"
  fi
fi

echo "== tarball =="
top=traffic-guard-$version-linux-$(uname -m)
tops=$(tar -tzf "$tarball" | cut -d/ -f1 | sort -u)
if [ "$tops" = "$top" ] && [ -f "$work/tgz/$top/INSTALL" ]; then
  pass "the tarball unpacks into $top/ with an INSTALL text"
else
  fail "the tarball's top level is '$tops', INSTALL: $(ls "$work/tgz/$top/INSTALL" 2>&1)"
fi

# Unpacked by root, an entry keeps its owner: one that is not root's would hand the tool to
# whoever built the tarball.
owners=$(tar --numeric-owner -tvzf "$tarball" | awk '{print $2}' | sort -u)
if [ "$owners" = 0/0 ]; then
  pass "every entry of the tarball is owned by 0/0"
else
  fail "the tarball's owners: $owners"
fi

stale=$(grep -oE 'usr/[A-Za-z0-9_./-]*[A-Za-z0-9_]' "$work/tgz/$top/INSTALL" | sort -u |
  while read -r path; do [ -e "$work/tgz/$top/$path" ] || echo "$path"; done)
if [ -z "$stale" ]; then
  pass "every path INSTALL names is in the tarball"
else
  fail "INSTALL names paths the tarball lacks: $stale"
fi

echo "== the same files in all three =="
# Mode, size and digest of every file and link under usr/, beside what only one format
# holds: the .deb's lintian overrides.
manifest() {
  (cd "$1" && find usr \( -type f -o -type l \) ! -path 'usr/share/lintian/*' -printf '%m %p\n' |
    sort -k2 | while read -r mode path; do
      echo "$mode $path $(sha256sum <"$path" | cut -c1-64)"
    done)
}
manifest "$work/deb" >"$work/deb.list"
manifest "$work/rpm" >"$work/rpm.list"
manifest "$work/tgz/$top" >"$work/tgz.list"
expected=(usr/bin/traffic-guard
  usr/lib/systemd/system/traffic-guard.service usr/lib/systemd/system/traffic-guard.timer
  usr/lib/systemd/system/traffic-guard-watch.service
  usr/share/man/man1/traffic-guard.1.gz
  usr/share/doc/traffic-guard/{LICENSE,README.md,changelog.gz,copyright,traffic-guard.toml.example}
  usr/share/doc/traffic-guard/traffic-guard-fleet.toml.example usr/share/doc/traffic-guard/README.zh-CN.md
  usr/share/doc/traffic-guard/docs/{configuration,fleet,forecast,operations,troubleshooting}.md
  usr/share/doc/traffic-guard/docs/zh-CN/{configuration,fleet,forecast,operations,troubleshooting}.md)
# The notices of the libraries a static binary holds go with it.
if $static; then expected+=(usr/share/doc/traffic-guard/THIRD-PARTY-NOTICES); fi
expected=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$(cut -d' ' -f2 "$work/deb.list")" = "$expected" ]; then
  pass "the .deb holds the binary, the units, the man page and the documentation"
else
  fail "the .deb's files:"; diff <(echo "$expected") <(cut -d' ' -f2 "$work/deb.list") || true
fi
for other in rpm tgz; do
  if diff "$work/deb.list" "$work/$other.list" >"$work/diff"; then
    pass "the $other holds the .deb's files, with the same modes and bytes"
  else
    fail "the $other differs from the .deb:"; cat "$work/diff"
  fi
done
if grep -q '^755 usr/bin/traffic-guard ' "$work/deb.list" &&
   [ "$(grep -vc '^644 ' "$work/deb.list")" -eq 1 ]; then
  pass "the tool is mode 755 and everything else 644"
else
  fail "modes:"; cat "$work/deb.list"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
