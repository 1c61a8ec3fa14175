#!/usr/bin/env bash
# Builds the portable tool: one x86_64 executable with no dynamic dependencies, linked with
# -static against a libcurl cut down to what the tool uses and Debian's own static OpenSSL,
# zlib, expat and c-ares archives. It runs on any Linux with kernel 3.2 or later.
#
#   bash scripts/build-portable.sh [OUT_DIR]       (default build/portable; run as root)
#
# Leaves OUT_DIR/traffic-guard (halts with /sbin/shutdown, the one to ship) and
# OUT_DIR/traffic-guard-standin (halts with a stand-in in OUT_DIR: tests only).
#
# libcurl comes from Debian's source package (apt-get source curl, through a deb-src entry
# this script adds) and is built once per machine: the result is kept in
# /var/cache/traffic-guard/curl-<source version>-<hash of the build options>
# (TG_PORTABLE_CACHE overrides the parent directory), so a second run only links.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

out=${1:-build/portable}
cache=${TG_PORTABLE_CACHE:-/var/cache/traffic-guard}
jobs=${TG_JOBS:-2}

if [ "$(id -u)" -ne 0 ]; then
  echo "build-portable: needs root (apt-get, the cache in $cache)" >&2
  exit 1
fi

bash scripts/setup.sh
# What only this build needs: c-ares's static archive and what rebuilds curl's configure
# after Debian's patches.
extra=(libc-ares-dev autoconf automake libtool dpkg-dev)
missing=()
for p in "${extra[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# The deb-src entry repeats the system's own Debian entries (the same URIs, suites and keys,
# whichever mirror they name) with deb-src as the type; written only when it differs, so
# running again changes nothing. Only suites of this release (bookworm, bookworm-updates, ...)
# are taken: third-party repositories seldom publish sources, and a missing index would fail
# apt-get update.
src_list=/etc/apt/sources.list.d/traffic-guard-deb-src.sources
src_entry=$(python3 scripts/debian-sources.py --type deb-src --skip "$src_list")
if [ -z "$src_entry" ]; then
  echo "build-portable: found no Debian entry for this release in /etc/apt/sources.list or" >&2
  echo "/etc/apt/sources.list.d/ to derive a deb-src entry from; add one for your mirror" >&2
  exit 1
fi
need_update=false
if [ "$(cat "$src_list" 2>/dev/null)" != "$src_entry" ]; then
  printf '%s\n' "$src_entry" >"$src_list"
  need_update=true
fi
if [ -z "$(apt-cache showsrc curl 2>/dev/null)" ]; then
  need_update=true
fi
if $need_update || [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
fi
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# --- libcurl, built once per source version and set of options ----------------------------

# Only what the tool uses: HTTP(S) through HTTP and SOCKS5 proxies, gzip, and SMTP(S) for
# e-mail notices; names resolved by c-ares, so the static C library never needs an NSS
# module at run time. The trust store is chosen by the tool at run time (its search covers
# every distribution family), so none is compiled in.
curl_options=(
  --disable-shared --enable-static --with-pic=no
  --with-openssl --with-zlib --enable-ares --disable-threaded-resolver
  --enable-http --enable-proxy --enable-smtp --enable-ipv6
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb
  --disable-gopher --disable-mqtt --disable-websockets
  --without-librtmp --without-libssh --without-libssh2 --without-libidn2 --without-libpsl
  --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-brotli --without-zstd
  --without-gssapi --without-hyper
  --disable-ntlm --disable-ntlm-wb --disable-tls-srp --disable-doh --disable-alt-svc
  --disable-hsts --disable-cookies --disable-unix-sockets
  # netrc reading asks the password database for the home directory (NSS).
  --disable-netrc
  --disable-manual --disable-libcurl-option --disable-openssl-auto-load-config
  --without-ca-bundle --without-ca-path --without-ca-fallback
)
curl_cflags="-O2 -ffunction-sections -fdata-sections"

srcdir=$cache/src
mkdir -p "$srcdir"
curl_version=$(apt-cache showsrc curl | sed -n 's/^Version: //p' | sort -V | tail -n1)
if [ -z "$curl_version" ]; then
  echo "build-portable: apt-cache knows no source package for curl; check $src_list" >&2
  exit 1
fi
key=$(printf '%s\n' "$curl_cflags" "${curl_options[@]}" | sha256sum | cut -c1-12)
prefix=$cache/curl-$curl_version-$key

# One build of a given libcurl at a time on this machine; a second caller waits and then
# takes it from the cache.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/lib/libcurl.a" ]; then
  echo "build-portable: libcurl $curl_version from the cache ($prefix)"
else
  echo "build-portable: building libcurl $curl_version (options $key) into $prefix"
  work=$(mktemp -d "$cache/build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  if [ ! -f "$srcdir/curl_$curl_version.dsc" ]; then
    # apt fetches as its own unprivileged user where it may write.
    if id _apt >/dev/null 2>&1; then chown _apt "$srcdir"; fi
    (cd "$srcdir" && apt-get source --download-only "curl=$curl_version")
  fi
  # apt checked the files against the archive's signed index; dpkg-source checks them
  # against the .dsc (and warns that it has no key to check the .dsc's own signature).
  (cd "$work" && dpkg-source -x "$srcdir/curl_$curl_version.dsc" curl >/dev/null)
  cd "$work/curl"
  # Debian's last two patches turn the tree into its GnuTLS and NSS flavours; its own
  # OpenSSL build takes the tree without them, as does this one.
  for p in 99_nss.patch 90_gnutls.patch; do
    patch -R -p1 -s <"debian/patches/$p"
  done
  # Each step's output goes to a log, shown only when the step fails.
  quietly() {
    "$@" >>"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; exit 1; }
  }
  quietly autoreconf -fi
  quietly env CFLAGS="$curl_cflags" ./configure --prefix="$work/install" "${curl_options[@]}"
  quietly make -C lib -j "$jobs"
  quietly make -C lib install
  quietly make -C include install
  # What --version reports about the build: the source package and the options.
  printf '%s\n' "$curl_version" >"$work/install/SOURCE_VERSION"
  printf '%s\n' "${curl_options[@]}" >"$work/install/CONFIGURE_OPTIONS"
  cd "$root"
  rm -rf "$prefix"
  mv "$work/install" "$prefix"
  rm -rf "$work"
  trap - EXIT
fi

flock -u 9

# --- the tool --------------------------------------------------------------------------

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTG_WERROR=ON \
  -DTG_PORTABLE=ON -DTG_PORTABLE_CURL="$prefix" "${launcher[@]}" >/dev/null
# Linked afresh every time, so the check of the linker's warnings below always has them.
rm -f "$out/traffic-guard" "$out/traffic-guard-standin"
link_log=$(mktemp)
cmake --build "$out" -j "$jobs" --target traffic-guard traffic-guard-standin 2>&1 | tee "$link_log" \
  | grep -v -e 'in statically linked applications requires' -e ': in function `'

# The static C library can only reach user, group, host and service names through NSS
# modules it would load at run time, which another machine may lack or have of another
# glibc. The linker names every object that calls such a function; these are known and
# never reached:
#   OpenSSL's BIO socket code (getaddrinfo, gethostbyname): libcurl opens its own sockets
#     and resolves with c-ares;
#   OpenSSL's module loader (dlopen): the tool loads no engine or provider, and libcurl is
#     built not to load OpenSSL's configuration file;
#   c-ares's service-name lookups (getservbyname, getservbyport_r): libcurl passes the port
#     as a number (ARES_AI_NUMERICSERV) and never asks for a name by address.
# Any other caller stops the build.
known_nss_callers='libcrypto-lib-bio_addr.o getaddrinfo
libcrypto-lib-bio_sock.o gethostbyname
libcrypto-lib-dso_dlfcn.o dlopen
libcares_la-ares_getaddrinfo.o getservbyname
libcares_la-ares_getnameinfo.o getservbyport_r'
unexpected=$(awk '
  /: in function / { obj = $0; sub(/^[^(]*\(/, "", obj); sub(/\): in function .*$/, "", obj) }
  /in statically linked applications requires/ {
    sym = $0; sub("^.*Using \047", "", sym); sub("\047 in statically.*$", "", sym); print obj, sym
  }' "$link_log" | sort -u | grep -vxF "$known_nss_callers" || true)
rm -f "$link_log"
if [ -n "$unexpected" ]; then
  echo "build-portable: these objects call C library functions that need NSS (or dlopen) at" >&2
  echo "run time, which a static binary cannot count on; resolve names with c-ares and read" >&2
  echo "users from the environment instead:" >&2
  printf '  %s\n' "$unexpected" >&2
  exit 1
fi

for bin in "$out/traffic-guard" "$out/traffic-guard-standin"; do
  if readelf -d "$bin" 2>/dev/null | grep -q NEEDED; then
    echo "build-portable: $bin has dynamic dependencies:" >&2
    readelf -d "$bin" | grep NEEDED >&2
    exit 1
  fi
done
echo "build-portable: $out/traffic-guard (and the stand-in build $out/traffic-guard-standin)"
