#!/usr/bin/env bash
# Makes what a release publishes: signed apt and rpm repositories of the portable binary's
# packages, the tarball, the relink kit, glibc's source, SHA256SUMS and the public key.
#
#   bash scripts/release.sh [--url URL] [--key FILE] [--out DIR] VERSION     (as root)
#
# VERSION must be the version this tree builds (CMakeLists.txt and packaging/changelog).
# --url (or TG_RELEASE_URL) is where DIR will be published; it goes into the .repo file and
#   the packages' notices. Default: the placeholder URL, for the publisher to fill in.
# --key FILE, or TG_SIGNING_KEY holding the key itself: an armored secret key (its
#   passphrase, if any, in TG_SIGNING_PASSPHRASE). With neither, a throwaway key is made and
#   everything is signed with it: FOR TESTS ONLY.
# --out DIR: default build/release-VERSION; emptied first if it holds an earlier release.
#
# Layout of DIR:
#   traffic-guard.asc                      the public key
#   SHA256SUMS, SHA256SUMS.asc             digests of every other file, and their signature
#   traffic-guard-VERSION-linux-x86_64.tar.gz
#   traffic-guard-relink-VERSION.tar.gz    objects and archives to relink with another glibc
#   source/glibc_*                         the source of the glibc linked in
#   apt/                                   "deb URL/apt stable main"
#   rpm/                                   baseurl URL/rpm; rpm/traffic-guard.repo
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() { sed -n '2,22s/^# \{0,1\}//p' "$0"; }
url=${TG_RELEASE_URL:-URL}
key_file=
out=
version=
while [ $# -gt 0 ]; do
  case $1 in
    --url) [ $# -ge 2 ] || { usage >&2; exit 2; }; url=$2; shift 2 ;;
    --url=*) url=${1#--url=}; shift ;;
    --key) [ $# -ge 2 ] || { usage >&2; exit 2; }; key_file=$2; shift 2 ;;
    --key=*) key_file=${1#--key=}; shift ;;
    --out) [ $# -ge 2 ] || { usage >&2; exit 2; }; out=$2; shift 2 ;;
    --out=*) out=${1#--out=}; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "release: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) [ -z "$version" ] || { usage >&2; exit 2; }; version=$1; shift ;;
  esac
done
if [ -z "$version" ]; then usage >&2; exit 2; fi
url=${url%/}
out=${out:-build/release-$version}

if [ "$(id -u)" -ne 0 ]; then
  echo "release: needs root (the portable build's apt-get and cache)" >&2
  exit 1
fi
# A release is built from the tree that says it is that version, so that the binary's
# --version, the packages and the changelog all agree.
tree_version=$(sed -n 's/^project(traffic_guard VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ "$version" != "$tree_version" ]; then
  echo "release: this tree builds version $tree_version, not $version; set the version in" >&2
  echo "CMakeLists.txt's project() and add its entry to packaging/changelog first" >&2
  exit 1
fi
# Only an earlier release is emptied: a mistyped --out must not take anything else with it.
if [ -n "$(ls -A "$out" 2>/dev/null)" ] && [ ! -f "$out/SHA256SUMS" ]; then
  echo "release: $out is not empty and holds no release; name another directory" >&2
  exit 1
fi
for tool in apt-ftparchive createrepo_c rpmsign gpg; do
  command -v "$tool" >/dev/null || bash scripts/setup.sh
done

work=$(mktemp -d /var/tmp/traffic-guard-release.XXXXXX)
trap 'gpgconf --homedir "$work/gnupg" --kill all 2>/dev/null || true; rm -rf "$work"' EXIT

# --- the signing key, in a keyring of its own ---------------------------------------------

export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
# RSA with SHA-256: what the rpm of CentOS 7 and Alibaba Cloud Linux 2 can check.
cat >"$GNUPGHOME/gpg.conf" <<'EOF'
personal-digest-preferences SHA256
cert-digest-algo SHA256
no-emit-version
EOF
test_key=false
if [ -n "$key_file" ]; then
  gpg --batch --quiet --import "$key_file"
elif [ -n "${TG_SIGNING_KEY:-}" ]; then
  printf '%s\n' "$TG_SIGNING_KEY" | gpg --batch --quiet --import
else
  test_key=true
  gpg --batch --quiet --passphrase '' --quick-gen-key \
    'traffic-guard TEST KEY - NOT FOR PUBLISHING <test@traffic-guard.invalid>' rsa3072 sign 1y
fi
if [ -n "${TG_SIGNING_PASSPHRASE:-}" ]; then
  printf '%s' "$TG_SIGNING_PASSPHRASE" >"$work/passphrase"
  # In gpg.conf, so that rpmsign's own call of gpg finds it too.
  printf 'pinentry-mode loopback\npassphrase-file %s\n' "$work/passphrase" >>"$GNUPGHOME/gpg.conf"
fi
fpr=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" {print $10; exit}')
if [ -z "$fpr" ]; then
  echo "release: the signing key holds no secret key" >&2
  exit 1
fi
warn_test_key() {
  if $test_key; then
    cat >&2 <<EOF

  ##########################################################################
  #  SIGNED WITH A THROWAWAY TEST KEY ($fpr)
  #  FOR TESTS ONLY: do not publish $out.
  #  Give the release key with --key FILE or TG_SIGNING_KEY.
  ##########################################################################

EOF
  fi
}
warn_test_key
sign() { gpg --batch --yes --armor --local-user "$fpr" "$@"; }

# --- the packages and the relink kit -------------------------------------------------------

# The notices point to where the kit and glibc's source are published, once that is known.
notice_url=$url
if [ "$url" = URL ]; then notice_url=; fi
bash scripts/package.sh --release-url "$notice_url" "$work/dist"
bash scripts/relink-kit.sh build/portable "$work/dist"

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
gpg --batch --armor --export "$fpr" >"$out/traffic-guard.asc"
cp "$work/dist"/traffic-guard-*.tar.gz "$out/"

# glibc's source, of the very version linked in, goes out with every release that holds it.
glibc_version=$(dpkg-query -W -f='${source:Version}' libc6-dev)
src_cache=${TG_CACHE:-/var/cache/traffic-guard}/src
mkdir -p "$src_cache"
if [ ! -f "$src_cache/glibc_$glibc_version.dsc" ]; then
  if id _apt >/dev/null 2>&1; then chown _apt "$src_cache"; fi
  if ! (cd "$src_cache" && apt-get source -q --download-only "glibc=$glibc_version" >/dev/null); then
    echo "release: the archive no longer has glibc $glibc_version's source; upgrade libc6-dev" >&2
    echo "(apt-get install libc6-dev) and run again, so that the source of what is linked in" >&2
    echo "can go out with the release" >&2
    exit 1
  fi
fi
mkdir "$out/source"
dsc=$src_cache/glibc_$glibc_version.dsc
cp "$dsc" "$out/source/"
awk '/^Files:/ {f = 1; next} /^[^ ]/ {f = 0} f && NF == 3 {print $3}' "$dsc" | while read -r file; do
  cp "$src_cache/$file" "$out/source/"
done

# --- apt -----------------------------------------------------------------------------------

pool=$out/apt/pool/main/t/traffic-guard
index=$out/apt/dists/stable/main/binary-amd64
mkdir -p "$pool" "$index"
cp "$work/dist"/traffic-guard_*.deb "$pool/"
(cd "$out/apt" && apt-ftparchive packages pool) >"$index/Packages"
gzip -9nk "$index/Packages"
(cd "$out/apt/dists/stable" && apt-ftparchive \
  -o APT::FTPArchive::Release::Origin=traffic-guard \
  -o APT::FTPArchive::Release::Label=traffic-guard \
  -o APT::FTPArchive::Release::Suite=stable \
  -o APT::FTPArchive::Release::Codename=stable \
  -o APT::FTPArchive::Release::Architectures=amd64 \
  -o APT::FTPArchive::Release::Components=main \
  -o "APT::FTPArchive::Release::Description=traffic-guard $version" \
  release .) >"$work/Release"
mv "$work/Release" "$out/apt/dists/stable/Release"
sign --clearsign -o "$out/apt/dists/stable/InRelease" "$out/apt/dists/stable/Release"
sign --detach-sign -o "$out/apt/dists/stable/Release.gpg" "$out/apt/dists/stable/Release"

# --- rpm -----------------------------------------------------------------------------------

mkdir -p "$out/rpm"
cp "$work/dist"/traffic-guard-*.rpm "$out/rpm/"
# Debian's rpm looks for gpg as gpg2, which Debian no longer ships.
GPG_TTY=/dev/null rpmsign --addsign --rpmv3 --define "_gpg_name $fpr" --define "_gpg_path $GNUPGHOME" \
  --define "__gpg $(command -v gpg)" \
  --define '_gpg_digest_algo sha256' "$out"/rpm/*.rpm >/dev/null
# gzip metadata and no zstd anywhere: the yum of CentOS 7 and Alibaba Cloud Linux 2 reads
# nothing else.
createrepo_c --quiet --general-compress-type=gz --checksum=sha256 "$out/rpm"
sign --detach-sign -o "$out/rpm/repodata/repomd.xml.asc" "$out/rpm/repodata/repomd.xml"
cat >"$out/rpm/traffic-guard.repo" <<EOF
[traffic-guard]
name=traffic-guard
baseurl=$url/rpm
enabled=1
gpgcheck=1
repo_gpgcheck=1
gpgkey=$url/traffic-guard.asc
EOF

# --- digests -------------------------------------------------------------------------------

(cd "$out" && find . -type f ! -name 'SHA256SUMS*' -printf '%P\n' | LC_ALL=C sort |
  xargs -d '\n' sha256sum) >"$out/SHA256SUMS"
sign --detach-sign -o "$out/SHA256SUMS.asc" "$out/SHA256SUMS"

echo "release $version in $out (signed by $fpr; URL $url):"
(cd "$out" && find . -maxdepth 1 -type f -printf '  %P\n' | LC_ALL=C sort)
warn_test_key
