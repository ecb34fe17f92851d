#!/usr/bin/env bash
# windows-deps.sh -- what the Windows build needs beyond the Linux one: the MinGW-w64 cross
# compiler, Wine for the end-to-end suite, and OpenSSL 3.0, Mini-XML, libxml2, yaml-cpp and libcsv
# built static with the cross compiler from Debian's own source packages.
#
# The libraries go to a cache outside every build tree,
#   ${KORRIN_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/korrin-test/windows-deps}/<name>-<version>,
# keyed by the source package's upstream version and the compiler's version, so a later run (or a
# fresh build folder) reuses them. The last line written to standard output is the folders of the
# current OpenSSL, Mini-XML, libxml2, yaml-cpp and libcsv, in that order, separated by semicolons
# (what CMake takes).
#
# Usage: bash scripts/windows-deps.sh [--packages-only]
set -euo pipefail
# The libraries are built inside command substitutions: a failing step there must end the script
# too, never leave a half-built (or unpatched) library marked complete in the cache.
shopt -s inherit_errexit

packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64
  make perl xz-utils ca-certificates patch cmake
)

here=$(cd "$(dirname "$0")" && pwd)
log() { echo "windows-deps: $*" >&2; }

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

# apt-get source needs a deb-src entry beside each deb one (same URIs and suites). A file of our
# own adds them, so the machine's own lists stay as they are.
src_list=/etc/apt/sources.list.d/korrin-test-deb-src.sources
has_deb_src() {
  grep -Eqs '^[[:space:]]*deb-src[[:space:]]|^Types:.*deb-src' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}
need_update=0
if ! has_deb_src; then
  log "adding deb-src entries ($src_list)"
  tmp=$(mktemp)
  {
    # One-line format: each "deb [options] URI suite components" as a deb-src stanza.
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk '$1 == "deb" {
             i = 2
             signed = ""
             if ($2 ~ /^\[/) {
               while (i <= NF && $(i) !~ /\]$/) { if ($(i) ~ /signed-by=/) signed = $(i); i++ }
               if ($(i) ~ /signed-by=/) signed = $(i)
               i++
             }
             sub(/.*signed-by=/, "", signed); sub(/\]$/, "", signed)
             printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $(i), $(i + 1)
             for (j = i + 2; j <= NF; j++) printf " %s", $(j)
             printf "\n"
             if (signed != "") printf "Signed-By: %s\n", signed
             printf "\n"
           }' "$f"
    done
    # deb822 format: every stanza whose Types has deb, again with Types deb-src only.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk 'BEGIN { RS = ""; FS = "\n" }
           {
             deb = 0
             for (i = 1; i <= NF; i++)
               if ($(i) ~ /^Types:/ && $(i) ~ /[[:space:]]deb([[:space:]]|$)/) deb = 1
             if (!deb) next
             for (i = 1; i <= NF; i++) {
               if ($(i) ~ /^#/) continue
               if ($(i) ~ /^Types:/) print "Types: deb-src"; else print $(i)
             }
             print ""
           }' "$f"
    done
  } >"$tmp"
  if ! grep -q '^Types: deb-src' "$tmp"; then
    rm -f "$tmp"
    log "no deb entry found to pair a deb-src entry with"
    exit 1
  fi
  "${sudo[@]}" install -m 644 "$tmp" "$src_list"
  rm -f "$tmp"
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ] || [ $need_update -eq 1 ]; then
  "${sudo[@]}" apt-get update -qq
fi
if [ ${#missing[@]} -ne 0 ]; then
  log "installing ${missing[*]}"
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
[ "${1:-}" = "--packages-only" ] && exit 0

cache=${KORRIN_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/korrin-test/windows-deps}
mkdir -p "$cache"
cc_version=$(x86_64-w64-mingw32-gcc-posix -dumpfullversion)
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2

# Only one run builds at a time; a second waits and then finds the result in the cache.
exec 9>"$cache/.lock"
flock 9

# The name of the source package's upstream tarball, e.g. openssl_3.0.16.orig.tar.gz.
orig_name() {
  { apt-get source --print-uris "$1" 2>/dev/null || true; } |
    awk -v p="$1" '{ gsub(/'\''/, "", $2); if ($2 ~ "^" p "_.*\\.orig\\.tar\\.") print $2 }' | head -n1
}

# fetch SOURCE: downloads the source package into a new folder and prints the orig tarball's path.
# A mirror may lack one file of a package (seen: a security update's upstream tarball kept, its
# .dsc gone), and apt-get source then fetches nothing. Each file is then fetched on its own and
# checked against the hash that the signed index gives for it; the builders need the upstream
# tarball, and the .debian.tar where its patches are applied (debian_patches stops without it).
fetch() {
  local dir uri name hash
  dir=$(mktemp -d "$cache/.src-$1-XXXXXX")
  if ! (cd "$dir" && apt-get source --download-only -qq "$1" >&2); then
    log "$1: apt-get source failed; fetching its files one by one"
    apt-get source --print-uris "$1" 2>/dev/null |
      awk '/^'\''/ { gsub(/'\''/, "", $1); print $1, $2, $4 }' |
      while read -r uri name hash; do
        /usr/lib/apt/apt-helper download-file "$uri" "$dir/$name" "$hash" >&2 || log "$name: not on the mirror"
      done
  fi
  ls "$dir"/"$1"_*.orig.tar.* | head -n1
}

build_openssl() {
  local orig=$1 dest=$2 work
  work=$(mktemp -d "$cache/.build-openssl-XXXXXX")
  tar -xf "$orig" -C "$work" --strip-components=1
  (
    cd "$work"
    ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
      --prefix="$dest.tmp" --libdir=lib CC=gcc-posix CXX=g++-posix >&2
    # The folders compiled in must be ones that only administrators may write on the Windows
    # machine (the library reads openssl.cnf from there at start-up), never paths of this
    # build machine's, which any user could create there.
    local ssl="C:/Program Files/Common Files/SSL"
    make -j"$jobs" build_libs OPENSSLDIR="$ssl" ENGINESDIR="$ssl/engines-3" MODULESDIR="$ssl/ossl-modules" >&2
    if ! grep -aq "$ssl" libcrypto.a; then
      log "OpenSSL's configuration folder was not compiled in"
      exit 1
    fi
    make install_dev >&2
  )
  rm -rf "$work"
}

build_mxml() {
  local orig=$1 dest=$2 work
  work=$(mktemp -d "$cache/.build-mxml-XXXXXX")
  tar -xf "$orig" -C "$work" --strip-components=1
  (
    cd "$work"
    ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
      AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
      --disable-shared --enable-threads --prefix="$dest.tmp" >&2
    make -j"$jobs" libmxml.a >&2
    mkdir -p "$dest.tmp/include" "$dest.tmp/lib"
    cp mxml.h "$dest.tmp/include/"
    cp libmxml.a "$dest.tmp/lib/"
  )
  rm -rf "$work"
}

# debian_patches ORIG DIR: applies the Debian patch series of the source package whose orig
# tarball is ORIG (its .debian.tar, fetched beside it) to the sources unpacked in DIR. The series
# carries the security fixes made since the upstream release.
debian_patches() {
  local orig=$1 dir=$2 source debian name options
  source=$(basename "$orig")
  source=${source%%_*}
  debian=$(ls "$(dirname "$orig")/${source}"_*.debian.tar.* 2>/dev/null | head -n1 || true)
  if [ -z "$debian" ]; then
    log "no .debian.tar beside $(basename "$orig"): its security fixes cannot be applied"
    exit 1
  fi
  tar -xf "$debian" -C "$dir"
  while read -r name options; do
    case "$name" in ''|'#'*) continue ;; esac
    patch -d "$dir" -s -p1 --no-backup-if-mismatch ${options:+$options} <"$dir/debian/patches/$name" >&2
  done <"$dir/debian/patches/series"
}

# libxml2 for the checks and schemas of korrin-exchange: the parser, tree, XPath and XML Schema
# (which brings regular expressions, automata and patterns), the reader and writer, native Win32
# threads; nothing that reaches the network, converts through iconv, reads compressed files,
# loads modules or consults catalogs (whose default file would be a path that any user could
# create on the Windows machine).
build_libxml2() {
  local orig=$1 dest=$2 work
  work=$(mktemp -d "$cache/.build-libxml2-XXXXXX")
  tar -xf "$orig" -C "$work" --strip-components=1
  debian_patches "$orig" "$work"
  (
    cd "$work"
    # LIBXML_STATIC: the library's functions and variables are not marked for a DLL's export.
    ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
      AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
      CPPFLAGS=-DLIBXML_STATIC CFLAGS="-O2" \
      --disable-shared --enable-static --disable-maintainer-mode --disable-dependency-tracking \
      --without-python --without-zlib --without-lzma --without-iconv --without-icu \
      --without-http --without-ftp --without-modules --without-catalog \
      --without-docbook --without-html --without-legacy --without-debug \
      --without-xinclude --without-xptr --without-schematron --without-c14n \
      --without-readline --without-history \
      --with-threads --with-tree --with-xpath --with-schemas --with-output --with-push \
      --prefix="$dest.tmp" >&2
    if ! grep -q 'HAVE_WIN32_THREADS' Makefile ||
      grep -Eq '^(THREAD_LIBS|ICONV_LIBS|Z_LIBS|LZMA_LIBS) *= *[^ ]' Makefile; then
      log "libxml2 is configured with libraries beyond Windows' own"
      exit 1
    fi
    make -j"$jobs" libxml2.la >&2
    mkdir -p "$dest.tmp/include" "$dest.tmp/lib"
    cp -r include/libxml "$dest.tmp/include/"
    rm -f "$dest.tmp"/include/libxml/Makefile* "$dest.tmp"/include/libxml/*.in
    cp .libs/libxml2.a "$dest.tmp/lib/"
    cp Copyright "$dest.tmp/"
  )
  rm -rf "$work"
}

# yaml-cpp for the scenario files of korrin-exchange: the library alone, no tests or tools.
build_yaml_cpp() {
  local orig=$1 dest=$2 work
  work=$(mktemp -d "$cache/.build-yaml-cpp-XXXXXX")
  tar -xf "$orig" -C "$work" --strip-components=1
  cmake -S "$work" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dest.tmp" -DCMAKE_INSTALL_LIBDIR=lib \
    -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DBUILD_TESTING=OFF -DYAML_CPP_INSTALL=ON >&2
  cmake --build "$work/build" -j"$jobs" >&2
  cmake --install "$work/build" >&2
  cp "$work/LICENSE" "$dest.tmp/"
  rm -rf "$work"
}

# libcsv for the CSV files of korrin-exchange: one C file and its header, compiled directly (its
# configure and libtool would only make the same archive), with Debian's patches.
build_libcsv() {
  local orig=$1 dest=$2 work
  work=$(mktemp -d "$cache/.build-libcsv-XXXXXX")
  tar -xf "$orig" -C "$work" --strip-components=1
  debian_patches "$orig" "$work"
  (
    cd "$work"
    x86_64-w64-mingw32-gcc-posix -O2 -c libcsv.c -o libcsv.o >&2
    x86_64-w64-mingw32-ar rcs libcsv.a libcsv.o
    mkdir -p "$dest.tmp/include" "$dest.tmp/lib"
    cp csv.h "$dest.tmp/include/"
    cp libcsv.a "$dest.tmp/lib/"
    cp COPYING.LESSER "$dest.tmp/"
  )
  rm -rf "$work"
}

# ensure SOURCE BUILDER RECIPE: prints the library's folder in the cache, building it when
# missing. RECIPE counts changes to the way it is built, so that a changed build is not taken
# from the cache.
ensure() {
  local source=$1 builder=$2 recipe=$3 orig key dest tarball start
  orig=$(orig_name "$source")
  if [ -z "$orig" ]; then
    log "apt-get source knows no $source (is there a deb-src entry, and was apt-get update run?)"
    exit 1
  fi
  key=${orig%.orig.tar.*}
  key=${key/_/-}-gcc$cc_version-r$recipe
  dest=$cache/$key
  if [ -f "$dest/.complete" ]; then
    log "$key: in the cache"
  else
    start=$(date +%s)
    log "$key: building into $dest"
    rm -rf "$dest" "$dest.tmp"
    tarball=$(fetch "$source")
    "$builder" "$tarball" "$dest"
    rm -rf "$(dirname "$tarball")"
    touch "$dest.tmp/.complete"
    mv "$dest.tmp" "$dest"
    log "$key: built in $(($(date +%s) - start)) s"
    # Builds of other versions or recipes are not used any more.
    local old
    for old in "$cache/$source"-*; do
      if [ "$old" != "$dest" ] && [ -d "$old" ]; then rm -rf "$old"; fi
    done
  fi
  echo "$dest"
}

openssl_dir=$(ensure openssl build_openssl 2)
mxml_dir=$(ensure mxml build_mxml 1)
libxml2_dir=$(ensure libxml2 build_libxml2 1)
yaml_cpp_dir=$(ensure yaml-cpp build_yaml_cpp 1)
libcsv_dir=$(ensure libcsv build_libcsv 1)
echo "$openssl_dir;$mxml_dir;$libxml2_dir;$yaml_cpp_dir;$libcsv_dir"
