#!/usr/bin/env bash
# Release test: makes two releases with scripts/release.sh (this tree's version, and the one
# before it from a copy of the tree with only the version lowered), serves them on 127.0.0.1
# and installs from them as the README tells users to:
#   - the release directory's layout, SHA256SUMS and its signature, the signed .rpm, its
#     payload compression and the repodata's compression;
#   - apt, in a clean Debian 12 root that knows only this repository: install the previous
#     version, upgrade to this one, and a changed byte in Packages failing apt-get update;
#   - dnf with --installroot into an empty directory, gpgcheck=1 and repo_gpgcheck=1, and a
#     changed repomd.xml failing it;
#   - the relink kit: relink against the default glibc and a named one, run --version;
#   - the notices: glibc, its licence and version, and where the kit and source are.
# Run as root (the portable build, chroot, namespaces, dnf --installroot).
#
#   bash tests/release/run.sh
#
# The tool runs only with --version (which never halts), offline, and in the Debian root with
# a recorder in place of /sbin/shutdown. All traffic goes to 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS

if [ "$(id -u)" -ne 0 ]; then
  echo "release test: needs root (portable build, chroot, namespaces, dnf)" >&2
  exit 1
fi
for tool in dnf createrepo_c apt-ftparchive; do
  command -v "$tool" >/dev/null || bash scripts/setup.sh
done

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

work=$(mktemp -d /var/tmp/traffic-guard-release-test.XXXXXX)
server=
finish() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
  if declare -F cleanup >/dev/null; then cleanup; fi
  rm -rf "$work"
}
trap finish EXIT

version=$(sed -n 's/^project(traffic_guard VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
IFS=. read -r major minor patch <<<"$version"
if [ "$patch" -gt 0 ]; then previous=$major.$minor.$((patch - 1))
elif [ "$minor" -gt 0 ]; then previous=$major.$((minor - 1)).99
else previous=$((major - 1)).99.99; fi

# The server comes first: the releases name its address.
site=$work/site
mkdir -p "$site"
python3 -u -m http.server --bind 127.0.0.1 --directory "$site" 0 >"$work/server.log" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/server.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "release test: the HTTP server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
base=http://127.0.0.1:$port
url=$base/repo

# One key for both releases, as a project keeps its key from release to release; given as a
# file to one and through the environment to the other.
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key 'release test <test@traffic-guard.invalid>' rsa3072 sign 1d
gpg --batch --armor --export-secret-keys >"$work/key.asc"

echo "== release: $previous, from a copy of this tree =="
copy=$work/previous-tree
mkdir "$copy"
git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$copy"
sed -i "s/^project(traffic_guard VERSION $version/project(traffic_guard VERSION $previous/" "$copy/CMakeLists.txt"
sed -i "1s/($version)/($previous)/" "$copy/packaging/changelog"
bash "$copy/scripts/release.sh" --key "$work/key.asc" --url "$url" --out "$work/previous" "$previous" \
  >"$work/previous.log" 2>&1 || { cat "$work/previous.log"; exit 1; }
rm -rf "$copy"

echo "== release: $version =="
TG_SIGNING_KEY=$(cat "$work/key.asc") bash scripts/release.sh --url "$url" --out "$work/current" "$version" \
  >"$work/current.log" 2>&1 || { cat "$work/current.log"; exit 1; }
rel=$work/current
ln -s "$work/previous" "$site/repo"

echo "== release: the directory =="
expected="traffic-guard.asc SHA256SUMS SHA256SUMS.asc
traffic-guard-$version-linux-x86_64.tar.gz traffic-guard-relink-$version.tar.gz
apt/pool/main/t/traffic-guard/traffic-guard_${version}_amd64.deb
apt/dists/stable/Release apt/dists/stable/InRelease apt/dists/stable/Release.gpg
apt/dists/stable/main/binary-amd64/Packages apt/dists/stable/main/binary-amd64/Packages.gz
rpm/traffic-guard-$version-1.x86_64.rpm rpm/repodata/repomd.xml rpm/repodata/repomd.xml.asc
rpm/traffic-guard.repo"
missing=$(for f in $expected; do [ -s "$rel/$f" ] || echo "$f"; done)
if [ -z "$missing" ] && ls "$rel"/source/glibc_*.dsc >/dev/null 2>&1; then
  pass "the release holds the key, the sums, both repositories, the kit and glibc's source"
else
  fail "missing from the release: $missing $(ls "$rel"/source 2>&1)"
fi
if grep -q 'TEST KEY\|FOR TESTS ONLY' "$work/current.log"; then
  fail "a release with a given key warns of a test key"
else
  pass "a release signed with the given key has no test-key warning"
fi

gpg --batch --dearmor <"$rel/traffic-guard.asc" >"$work/keyring.gpg"
if gpgv --keyring "$work/keyring.gpg" "$rel/SHA256SUMS.asc" "$rel/SHA256SUMS" 2>/dev/null &&
   (cd "$rel" && sha256sum --quiet -c SHA256SUMS) &&
   [ "$(wc -l <"$rel/SHA256SUMS")" -eq "$(cd "$rel" && find . -type f ! -name 'SHA256SUMS*' | wc -l)" ]; then
  pass "SHA256SUMS covers every file, matches them, and its signature checks with traffic-guard.asc"
else
  fail "SHA256SUMS or its signature"
fi

rpm=$rel/rpm/traffic-guard-$version-1.x86_64.rpm
compressor=$(rpm -qp --qf '%{PAYLOADCOMPRESSOR}' "$rpm" 2>/dev/null)
case $compressor in
  gzip|xz) pass "the .rpm's payload is $compressor, which CentOS 7 unpacks" ;;
  *) fail "the .rpm's payload is '$compressor'" ;;
esac
rpm --dbpath "$work/rpmdb" --initdb
rpmkeys --dbpath "$work/rpmdb" --import "$rel/traffic-guard.asc"
check=$(rpmkeys --dbpath "$work/rpmdb" -K "$rpm" 2>&1 || true)
if echo "$check" | grep -q 'signatures OK'; then
  pass "the .rpm is signed with the release key: $check"
else
  fail "rpmkeys -K: $check"
fi
other=$(cd "$rel/rpm/repodata" && ls | grep -vE '\.(xml\.gz|sqlite\.gz)$|^repomd\.xml(\.asc)?$' || true)
if [ -z "$other" ] && grep -q 'primary.xml.gz' "$rel/rpm/repodata/repomd.xml"; then
  pass "the rpm metadata is gzip-compressed only"
else
  fail "repodata holds: $other"
fi

echo "== release: apt in a clean Debian 12 root =="
. tests/package/root.sh
trap finish EXIT
# The root knows only this repository, so every fetch goes to 127.0.0.1.
rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
in_root sh -c 'rm -f /usr/sbin/shutdown
  printf "#!/bin/sh\necho \"\$0 \$*\" >>/halt-attempted\nexit 1\n" >/usr/sbin/shutdown
  chmod 755 /usr/sbin/shutdown'
apt_log=$work/apt.log
# The README's block, with its sudo and tee aimed at the root.
add_repository() {
  curl -fsSL "$1/traffic-guard.asc" | gpg --batch --yes --dearmor -o "$root/usr/share/keyrings/traffic-guard.gpg"
  echo "deb [signed-by=/usr/share/keyrings/traffic-guard.gpg] $1/apt stable main" \
    >"$root/etc/apt/sources.list.d/traffic-guard.list"
}
installed() { in_root dpkg-query -W -f='${Version}' traffic-guard 2>/dev/null || true; }
tool_version() { in_root --offline /usr/bin/traffic-guard --version 2>&1 | head -n1; }

add_repository "$url"
if in_root apt-get update -q >"$apt_log" 2>&1 &&
   in_root apt-get install -y -q traffic-guard >>"$apt_log" 2>&1 &&
   [ "$(installed)" = "$previous" ] && [ "$(tool_version)" = "traffic-guard $previous" ]; then
  pass "apt-get update and install from the signed repository give $previous"
else
  fail "installing $previous from the repository (installed: $(installed))"; cat "$apt_log"
fi

ln -sfn "$rel" "$site/repo"
if in_root apt-get update -q >"$apt_log" 2>&1 &&
   in_root apt-get upgrade -y -q >>"$apt_log" 2>&1 &&
   [ "$(installed)" = "$version" ] && [ "$(tool_version)" = "traffic-guard $version" ]; then
  pass "apt-get upgrade takes $previous to $version"
else
  fail "upgrading to $version (installed: $(installed))"; cat "$apt_log"
fi

notices=$root/usr/share/doc/traffic-guard/THIRD-PARTY-NOTICES
glibc=$(dpkg-query -W -f='${source:Version}' libc6-dev)
kit_url=$url/traffic-guard-relink-$version.tar.gz
src_url=$url/source/glibc_$glibc.dsc
if grep -q "glibc, version" "$notices" && grep -qF "$glibc" "$notices" &&
   grep -q "LGPL-2.1-or-later" "$notices" && grep -q "GNU LESSER GENERAL PUBLIC LICENSE" "$notices" &&
   grep -qF "$kit_url" "$notices" && grep -qF "$src_url" "$notices" &&
   curl -fsS -o /dev/null "$kit_url" && curl -fsS -o /dev/null "$src_url"; then
  pass "the notice names glibc $glibc, the LGPL with its text, and the kit and source URLs, which resolve"
else
  fail "the installed notice on glibc:"; grep -n -A14 '==== the GNU C Library (glibc)' "$notices" || true
fi

# A copy of the release with one byte of Packages changed (and Packages.gz made from it, so
# that whichever apt takes is wrong); the signed Release still names the true digests.
mkdir -p "$site/tampered"
cp -a "$rel/apt" "$site/tampered/"
packages=$site/tampered/apt/dists/stable/main/binary-amd64/Packages
sed -i '0,/^Priority: optional/s//Priority: optionaL/' "$packages"
gzip -9nkf "$packages"
cp "$rel/traffic-guard.asc" "$site/tampered/"
add_repository "$base/tampered"
if ! in_root apt-get update -q >"$apt_log" 2>&1 && grep -qE 'Hash Sum mismatch|unexpected size' "$apt_log"; then
  pass "a changed byte in Packages fails apt-get update: it does not match the signed Release"
else
  fail "apt-get update with a changed Packages"; cat "$apt_log"
fi

if [ ! -e "$root/halt-attempted" ]; then
  pass "the halt program never ran in the root"
else
  fail "the halt program ran: $(cat "$root/halt-attempted")"
fi

echo "== release: dnf --installroot into an empty directory =="
# Runs the README's dnf block against an empty root, the .repo fetched from the release.
dnf_install() {
  local into=$1 repo_url=$2
  mkdir -p "$into/etc/yum.repos.d"
  curl -fsSL -o "$into/etc/yum.repos.d/traffic-guard.repo" "$repo_url/rpm/traffic-guard.repo" &&
    sed -i "s|^baseurl=.*|baseurl=$repo_url/rpm|" "$into/etc/yum.repos.d/traffic-guard.repo" &&
    dnf -y --installroot="$into" --releasever=8 --setopt=reposdir="$into/etc/yum.repos.d" \
      --setopt=cachedir="$into/var/cache/dnf" --setopt=install_weak_deps=False \
      install traffic-guard
}
dnf_root=$work/dnf-root
repo_file=$(curl -fsS "$url/rpm/traffic-guard.repo")
if echo "$repo_file" | grep -qx 'gpgcheck=1' && echo "$repo_file" | grep -qx 'repo_gpgcheck=1' &&
   echo "$repo_file" | grep -qxF "gpgkey=$url/traffic-guard.asc" &&
   dnf_install "$dnf_root" "$url" >"$work/dnf.log" 2>&1 &&
   [ "$(rpm --root "$dnf_root" -q --qf '%{VERSION}' traffic-guard 2>/dev/null)" = "$version" ] &&
   rpm --root "$dnf_root" -q gpg-pubkey >/dev/null 2>&1; then
  pass "dnf installs $version with gpgcheck=1 and repo_gpgcheck=1, importing the key from gpgkey"
else
  fail "dnf install"; echo "$repo_file"; cat "$work/dnf.log"
fi

# repomd.xml changed by one byte: its signature no longer holds.
cp -a "$rel/rpm" "$site/tampered/"
sed -i '0,/<revision>/s//<revision>1/' "$site/tampered/rpm/repodata/repomd.xml"
if ! dnf_install "$work/dnf-tampered" "$base/tampered" >"$work/dnf-tampered.log" 2>&1 &&
   grep -q 'repomd.xml GPG signature verification error' "$work/dnf-tampered.log" &&
   [ -z "$(rpm --root "$work/dnf-tampered" -qa traffic-guard 2>/dev/null)" ]; then
  pass "dnf refuses a repository whose repomd.xml does not match its signature"
else
  fail "dnf with a changed repomd.xml"; cat "$work/dnf-tampered.log"
fi

echo "== release: the relink kit =="
shipped=$work/shipped
mkdir "$shipped"
dpkg-deb -x "$rel/apt/pool/main/t/traffic-guard/traffic-guard_${version}_amd64.deb" "$shipped"
want=$(unshare --net --fork "$shipped/usr/bin/traffic-guard" --version 2>&1)
tar -xzf "$rel/traffic-guard-relink-$version.tar.gz" -C "$work"
kit=$work/traffic-guard-relink-$version
glibc_members=$(tar -tzf "$rel/traffic-guard-relink-$version.tar.gz" |
  grep -E '/lib(c|m|pthread|dl|rt|resolv|c_nonshared)\.a$|/crt[1in]\.o$' || true)
if [ -z "$glibc_members" ] && [ -x "$kit/relink.sh" ] && [ -s "$kit/LICENSE" ] &&
   [ -s "$kit/THIRD-PARTY-NOTICES" ]; then
  pass "the kit holds relink.sh, the licences, and no part of glibc"
else
  fail "the kit: $(tar -tzf "$rel/traffic-guard-relink-$version.tar.gz" | head -40)"
fi
# name | arguments before the output | expected
while IFS='|' read -r name args expect; do
  out=$work/relinked-$name
  status=0
  # shellcheck disable=SC2086
  sh "$kit/relink.sh" $args "$out" >"$work/relink.log" 2>&1 || status=$?
  if [ "$expect" = refused ]; then
    if [ "$status" -ne 0 ] && grep -q 'no libc.a' "$work/relink.log" && [ ! -e "$out" ]; then
      pass "relink.sh $args: refused with a reason"
    else
      fail "relink.sh $args was not refused"; cat "$work/relink.log"
    fi
  elif [ "$status" -eq 0 ] && ! readelf -d "$out" | grep -q NEEDED &&
       [ "$(unshare --net --fork "$out" --version 2>&1)" = "$want" ]; then
    pass "relink.sh $args: a static binary whose --version is the shipped one's"
  else
    fail "relink.sh $args"; cat "$work/relink.log"
  fi
done <<EOF
default||linked
named|--glibc /usr/lib/x86_64-linux-gnu|linked
missing|--glibc $work/no-glibc|refused
EOF

echo "release test took $((SECONDS - started)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
