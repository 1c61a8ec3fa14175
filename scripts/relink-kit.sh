#!/usr/bin/env bash
# Makes the relink kit of a portable build: the tool's object files and every static archive
# it was linked from except glibc's, with relink.sh, which links them again against a glibc
# the user names. glibc's licence (LGPL-2.1) asks for exactly this of a static binary.
#
#   bash scripts/relink-kit.sh BUILD_DIR OUT_DIR
#
# BUILD_DIR is a build of scripts/build-portable.sh; the kit is written to
# OUT_DIR/traffic-guard-relink-VERSION.tar.gz. The link is the build's own, read from ninja;
# the GCC runtime and libstdc++ (GCC Runtime Library Exception) come from the user's compiler.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: relink-kit.sh BUILD_DIR OUT_DIR}
out=${2:?usage: relink-kit.sh BUILD_DIR OUT_DIR}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ -z "$version" ] || [ ! -x "$build/traffic-guard" ]; then
  echo "relink-kit: $build holds no portable build of traffic-guard" >&2
  exit 1
fi

# ninja prints the link as ": && CXX ARGS... && :", with paths relative to the build.
link=$(ninja -C "$build" -t commands traffic-guard | tail -n1)
link=${link#: && }
link=${link% && :}
read -r -a words <<<"$link"
[[ ${words[0]} == *++ ]] || { echo "relink-kit: not a C++ link: ${words[0]}" >&2; exit 1; }

name=traffic-guard-relink-$version
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
kit=$work/$name
mkdir -p "$kit/obj" "$kit/lib"

# In the link's own order: with static archives, order decides what resolves.
args=()
skip=false
for w in "${words[@]:1}"; do
  if $skip; then skip=false; continue; fi
  case $w in
    -o) skip=true ;;
    *.o|*.a)
      path=$w
      [[ $path == /* ]] || path=$build/$path
      base=$(basename "$path")
      owner=$(dpkg-query -S "$(realpath "$path")" 2>/dev/null | cut -d: -f1 || true)
      case $owner in
        libc6-dev*|libc6*)
          echo "relink-kit: the link names glibc's $path itself; relink.sh could not swap it" >&2
          exit 1 ;;
      esac
      if [ -e "$kit/obj/$base" ] || [ -e "$kit/lib/$base" ]; then
        echo "relink-kit: two inputs are called $base" >&2
        exit 1
      fi
      if [[ $w == *.o ]]; then cp "$path" "$kit/obj/"; args+=("obj/$base")
      else cp "$path" "$kit/lib/"; args+=("lib/$base"); fi ;;
    -l*|-static*|-Wl,*|-O*|-pthread) args+=("$w") ;;
    -D*|-I*|-f*|-m*|-g*|-W*) ;;  # compile flags ninja passes to the link too: no effect here
    *) echo "relink-kit: cannot place the link argument $w" >&2; exit 1 ;;
  esac
done

cat >"$kit/relink.sh" <<EOF
#!/bin/sh
# Links traffic-guard $version again from the objects and archives in this kit, as its release
# build did, against the glibc you name.
#
#   sh relink.sh [--glibc DIR] [OUTPUT]          (default OUTPUT: ./traffic-guard)
#
# DIR holds the glibc to link with: its static libraries (libc.a, libm.a, ...) and start
# files (crt1.o, crti.o, crtn.o), as in PREFIX/lib of a glibc built and installed with
# --prefix=PREFIX. Without --glibc, the compiler's own glibc is used.
# CXX names the C++ compiler (default g++); it must be GCC 12 or later, whose libstdc++ and
# runtime are linked in from the compiler itself.
#
# The linker warns that dlopen, getaddrinfo, gethostbyname, getservbyname and getservbyport_r
# need glibc's shared libraries at run time: the code calling them is never reached (names
# are resolved by c-ares), as in the release build.
#
# The result is the shipped tool: it halts the machine with /sbin/shutdown when its
# configuration says so. --version is safe to run.
set -eu
cd "\$(dirname "\$0")"
glibc=
if [ "\${1:-}" = --glibc ]; then
  [ \$# -ge 2 ] || { echo "relink.sh: --glibc needs a directory" >&2; exit 2; }
  glibc=\$2; shift 2
  for f in libc.a crt1.o crti.o crtn.o; do
    [ -f "\$glibc/\$f" ] || { echo "relink.sh: \$glibc has no \$f: name the directory holding glibc's static libraries" >&2; exit 1; }
  done
fi
output=\${1:-traffic-guard}
set -- ${args[*]} -o "\$output"
if [ -n "\$glibc" ]; then set -- -B"\$glibc" -L"\$glibc" "\$@"; fi
\${CXX:-g++} "\$@"
echo "relink.sh: linked \$output"
EOF
chmod 755 "$kit/relink.sh"

cat >"$kit/README" <<EOF
traffic-guard $version: relink kit

The released traffic-guard binary is linked statically with the GNU C Library (glibc), which
is covered by the GNU Lesser General Public License 2.1 or later. This kit lets you link the
same program against a glibc of your choice, changed or not:

  obj/        the object file of the tool's main program
  lib/        static archives: the tool's own code (libtg_*.a) and the libraries it uses
              other than glibc (libcurl, OpenSSL, zlib, expat, c-ares, ...)
  relink.sh   sh relink.sh [--glibc DIR] [OUTPUT]; see its first lines

The tool's own code is under the Apache License 2.0 (LICENSE); the notices of the libraries
are in THIRD-PARTY-NOTICES. glibc's source is published beside this kit (source/).
EOF
cp LICENSE "$kit/"
notices=build/package/packaging/THIRD-PARTY-NOTICES
if [ -f "$notices" ]; then cp "$notices" "$kit/"; fi

mkdir -p "$out"
tar --owner=0 --group=0 --numeric-owner --sort=name -C "$work" -czf "$out/$name.tar.gz" "$name"
echo "relink kit: $out/$name.tar.gz"
