#!/usr/bin/env bash
# Package test: builds the .deb, the .rpm and the tarball with scripts/package.sh, lints the
# .deb and the man page, installs the .deb with apt-get into a clean Debian 12 root and checks
# the installed tool and units there, follows the tarball's INSTALL text in the same root
# (after removing the .deb), then checks the .rpm and the tarball against the .deb
# (tests/package/rpm_tarball.sh). Run as root.
#
#   bash tests/package/run.sh [--binary FILE]
#
# Without --binary the packages carry the portable binary (scripts/build-portable.sh); with
# it, any other build of the tool, e.g. build/release/traffic-guard, whose .deb then pulls in
# the libraries it loads. The packages are left in build/package/dist.
#
# The root is made by mmdebstrap and cached (tests/package/root.sh), so a warm run needs no
# network.
#
# Inside the root the tool only ever runs with --version, --help or a configuration file it
# must refuse, in a network namespace of its own and with the root's /sbin/shutdown replaced
# by a recorder: no run there can reach a decision to halt.
set -euo pipefail
cd "$(dirname "$0")/../.."

binary=()
case ${1:-} in
  --binary) binary=(--binary "${2:?--binary needs a file}") ;;
  "") ;;
  *) echo "usage: tests/package/run.sh [--binary FILE]" >&2; exit 2 ;;
esac
dist=build/package/dist
started=$SECONDS

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: needs root (mmdebstrap, chroot, namespaces)" >&2
  exit 1
fi

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

echo "== package: build =="
bash scripts/package.sh "${binary[@]}" "$dist"
debs=("$dist"/traffic-guard_*.deb)
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
echo "built $deb"
echo "Depends: $depends"

# lintian takes a while and needs nothing from the root: it runs meanwhile.
lint_log=$(mktemp)
lintian --tag-display-limit 0 --fail-on error "$deb" >"$lint_log" 2>&1 &
lint_pid=$!

echo "== package: lint =="
if mandoc -T lint -W warning packaging/traffic-guard.1; then
  pass "mandoc -T lint finds no warnings in the man page"
else
  fail "mandoc -T lint: the man page has warnings or errors"
fi
# A binary that loads no library is what lets the package install on any release.
packaged=$(mktemp)
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/traffic-guard >"$packaged"
if readelf -d "$packaged" | grep -q '(NEEDED)'; then
  echo "skip: the binary loads shared libraries, so the Depends name them"
elif ! echo "$depends" | grep -qE '(^|[ ,])lib'; then
  pass "the static binary's package names no library in its Depends"
else
  fail "the static binary's package depends on libraries: $depends"
fi
rm -f "$packaged"
# Installing must enable and start nothing: the configuration does not exist yet.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'inst$|rm$' || true)
if [ -z "$scripts" ]; then
  pass "the package has no maintainer scripts"
else
  fail "the package has maintainer scripts: $scripts"
fi

echo "== package: clean Debian 12 root =="
. tests/package/root.sh

cp "$deb" "$root/tmp/traffic-guard.deb"
apt_log=$(mktemp)
install_package() {
  ARCHIVES="$cache/apt-archives" in_root apt-get install -y -q --no-install-recommends \
    /tmp/traffic-guard.deb >>"$apt_log" 2>&1
}
# A root several days old may name versions the mirror no longer has.
if install_package ||
   { ARCHIVES="$cache/apt-archives" in_root apt-get update -q >>"$apt_log" 2>&1 && install_package; }; then
  pass "apt-get installs the package and its Depends in a clean root"
else
  cat "$apt_log"
  fail "apt-get could not install the package in a clean root"
fi
rm -f "$apt_log"
ARCHIVES="$cache/apt-archives" in_root apt-get autoclean -q >/dev/null || true
rm -f "$root/tmp/traffic-guard.deb"

in_root sh -c 'rm -f /usr/sbin/shutdown
  printf "#!/bin/sh\necho \"\$0 \$*\" >>/halt-attempted\nexit 1\n" >/usr/sbin/shutdown
  chmod 755 /usr/sbin/shutdown'

echo "== package: checks inside the root =="
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"; cleanup' EXIT
# Runs the installed tool offline; its status goes to $status, its streams to $out and $err.
tool() {
  status=0
  in_root --offline /usr/bin/traffic-guard "$@" >"$out" 2>"$err" || status=$?
}
show() { echo "  status $status; stdout: $(head -c 400 "$out"); stderr: $(head -c 400 "$err")"; }

tool --version
if [ "$status" -eq 0 ] && grep -qF "$version" "$out" && grep -qi curl "$out" &&
   grep -qi openssl "$out" && grep -qx "License: Apache-2.0" "$out"; then
  pass "--version names $version, the licence, libcurl and OpenSSL"
else
  fail "--version"; show
fi

tool --help
if [ "$status" -eq 0 ] && grep -qF -- --config "$out" && grep -qF -- --dry-run "$out" && [ ! -s "$err" ]; then
  pass "--help prints the usage on standard output"
else
  fail "--help"; show
fi

# A complete file, so that only its mode can be the reason to refuse it.
in_root sh -c 'cat >/etc/traffic-guard.toml <<EOF
access_key_id = "LTAI5tExampleKeyId"
access_key_secret = "ExampleSecret"
endpoint = "127.0.0.1"

[[instance]]
region = "cn-hongkong"
id = "0123456789abcdef0123456789abcdef"
threshold = "10 GiB"
action = "halt"
EOF
chmod 644 /etc/traffic-guard.toml'
tool --config /etc/traffic-guard.toml --dry-run
if [ "$status" -eq 2 ] && grep -qF "chmod 600" "$err" && [ ! -s "$out" ]; then
  pass "a configuration file with mode 644 is refused with exit 2 and the chmod 600 fix"
else
  fail "a configuration file with mode 644 was not refused as it should be"; show
fi

if in_root --offline systemd-analyze verify --man=no \
     /usr/lib/systemd/system/traffic-guard.service /usr/lib/systemd/system/traffic-guard.timer \
     >"$out" 2>&1 && [ ! -s "$out" ]; then
  pass "systemd-analyze verify accepts the installed units"
else
  fail "systemd-analyze verify"; cat "$out"
fi

enabled=$(in_root --offline systemctl is-enabled traffic-guard.timer traffic-guard.service 2>&1 || true)
if [ "$(echo $enabled)" = "disabled static" ]; then
  pass "installing enabled nothing"
else
  fail "after installing, is-enabled says: $enabled"
fi

missing=$(in_root --offline sh -c 'for f in /usr/share/man/man1/traffic-guard.1.gz \
    /usr/share/doc/traffic-guard/README.md /usr/share/doc/traffic-guard/traffic-guard.toml.example \
    /usr/share/doc/traffic-guard/traffic-guard-fleet.toml.example /usr/share/doc/traffic-guard/copyright /usr/share/doc/traffic-guard/changelog.gz \
    /usr/share/doc/traffic-guard/LICENSE /usr/share/doc/traffic-guard/README.zh-CN.md \
    /usr/share/doc/traffic-guard/docs/configuration.md /usr/share/doc/traffic-guard/docs/zh-CN/configuration.md; do
  [ -s "$f" ] || echo "$f"; done')
if [ -z "$missing" ]; then
  pass "the man page and the documentation are installed"
else
  fail "missing from the installed package: $missing"
fi

echo "== package: the tarball's INSTALL steps, in the same root =="
# The commands INSTALL gives are run as written: those of the indented block after the line
# that ends with $1. No systemd runs in the root to reload, start or stop units, so there
# systemctl only acts on unit files: daemon-reload is left out and --now dropped.
install_steps() {
  awk -v start="$1" 'index($0, start) {f = 1; next}
    f && /^  / {print substr($0, 3); seen = 1; next}
    f && seen {exit}' "$root/tmp/unpacked/INSTALL"
}
tarballs=("$dist"/traffic-guard-*.tar.gz)
in_root dpkg --purge traffic-guard >/dev/null
mkdir "$root/tmp/unpacked"
tar -xzf "${tarballs[0]}" -C "$root/tmp/unpacked" --strip-components=1
steps=$(install_steps "directory this file is in:")
no_manager='systemctl() {
  [ "$1" = daemon-reload ] && return 0
  if [ "$2" = --now ]; then verb=$1; shift 2; set -- "$verb" "$@"; fi
  command systemctl "$@"
}'
if in_root --offline sh -ec "$no_manager; cd /tmp/unpacked; $steps" >"$out" 2>&1 &&
   in_root --offline systemd-analyze verify --man=no /etc/systemd/system/traffic-guard.service \
     /etc/systemd/system/traffic-guard.timer >>"$out" 2>&1 &&
   [ -s "$root/usr/share/man/man1/traffic-guard.1.gz" ] && tool --version && [ "$status" -eq 0 ]; then
  pass "INSTALL's steps put the tool, the man page and units systemd accepts in place"
else
  fail "INSTALL's steps"; echo "$steps"; cat "$out"
fi
steps=$(install_steps "To remove it:")
if in_root --offline sh -ec "$no_manager; $steps" >"$out" 2>&1; then
  left=$(cd "$root" && ls -d usr/bin/traffic-guard etc/systemd/system/traffic-guard.* \
    usr/share/doc/traffic-guard usr/share/man/man1/traffic-guard.1.gz 2>/dev/null || true)
else
  left="(the steps failed)"
fi
if [ -z "$left" ] && [ -n "$steps" ]; then
  pass "INSTALL's removal steps leave none of its files behind"
else
  fail "INSTALL's removal steps left: $left"; cat "$out"
fi
rm -rf "$root/tmp/unpacked"

if [ ! -e "$root/halt-attempted" ]; then
  pass "the halt program never ran"
else
  fail "the halt program ran: $(cat "$root/halt-attempted")"
fi

echo "== package: lintian =="
lint_status=0
wait "$lint_pid" || lint_status=$?
grep -v 'root privileges is not recommended' "$lint_log" || true
rm -f "$lint_log"
if [ "$lint_status" -eq 0 ]; then
  pass "lintian reports no errors"
else
  fail "lintian reports errors"
fi

echo "== package: the .rpm and the tarball =="
if bash tests/package/rpm_tarball.sh "$dist"; then
  pass "the .rpm and the tarball"
else
  fail "the .rpm and the tarball"
fi

echo "package test took $((SECONDS - started)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
