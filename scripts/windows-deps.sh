#!/usr/bin/env bash
# windows-deps.sh -- what the Windows build needs beyond the Linux one: the MinGW-w64 cross
# compiler, Wine for the end-to-end suite, and OpenSSL 3.0, Mini-XML, libxml2, yaml-cpp, libcsv,
# SQLite and libpq built static with the cross compiler from Debian's own source packages.
#
# The libraries go to a cache outside every build tree,
#   ${KORRIN_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/korrin-test/windows-deps}/<name>-<version>,
# keyed by the source package's upstream version and the compiler's version, so a later run (or a
# fresh build folder) reuses them. The last line written to standard output is the folders of the
# current OpenSSL, Mini-XML, libxml2, yaml-cpp, libcsv, SQLite and libpq, in that order, separated
# by semicolons (what CMake takes).
#
# Usage: bash scripts/windows-deps.sh [--packages-only]
set -euo pipefail
# The libraries are built inside command substitutions: a failing step there must end the script
# too, never leave a half-built (or unpatched) library marked complete in the cache.
shopt -s inherit_errexit

packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64
  make perl xz-utils bzip2 ca-certificates patch cmake
  # SQLite's own tools write its one-file source on the build machine: its compiler and tclsh.
  gcc tcl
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

# versions SOURCE: the versions of the source package that apt knows, newest first.
versions() {
  local list=() v i j
  while read -r v; do list+=("$v"); done < <(
    apt-cache showsrc "$1" 2>/dev/null |
      awk -v p="$1" '/^Package:/ { ours = ($2 == p) } ours && /^Version:/ { print $2 }' | sort -u)
  for ((i = 1; i < ${#list[@]}; i++)); do
    for ((j = i; j > 0; j--)); do
      dpkg --compare-versions "${list[j]}" gt "${list[j - 1]}" || break
      v=${list[j]} list[j]=${list[j - 1]} list[j - 1]=$v
    done
  done
  [ ${#list[@]} -eq 0 ] || printf '%s\n' "${list[@]}"
}

# orig_name SOURCE VERSION: the name of that version's upstream tarball, e.g.
# openssl_3.0.16.orig.tar.gz.
orig_name() {
  { apt-get source --print-uris "$1=$2" 2>/dev/null || true; } |
    awk -v p="$1" '{ gsub(/'\''/, "", $2); if ($2 ~ "^" p "_.*\\.orig\\.tar\\.") print $2 }' | head -n1
}

# fetch SOURCE VERSION: downloads that version of the source package into a new folder and prints
# the orig tarball's path, or nothing when the mirror does not have it.
# A mirror may lack one file of a package (seen: a security update's upstream tarball kept, its
# .dsc gone), and apt-get source then fetches nothing. Each file is then fetched on its own and
# checked against the hash that the signed index gives for it; the builders need the upstream
# tarball, and the .debian.tar where its patches are applied (debian_patches stops without it).
fetch() {
  local dir uri name hash found
  dir=$(mktemp -d "$cache/.src-$1-XXXXXX")
  if ! (cd "$dir" && apt-get source --download-only -qq "$1=$2" >&2); then
    log "$1 $2: apt-get source failed; fetching its files one by one"
    { apt-get source --print-uris "$1=$2" 2>/dev/null || true; } |
      awk '/^'\''/ { gsub(/'\''/, "", $1); print $1, $2, $4 }' |
      while read -r uri name hash; do
        /usr/lib/apt/apt-helper download-file "$uri" "$dir/$name" "$hash" >&2 || log "$name: not on the mirror"
      done
  fi
  found=$(find "$dir" -maxdepth 1 -name "$1_*.orig.tar.*" | head -n1)
  if [ -z "$found" ]; then
    rm -rf "$dir"
  fi
  echo "$found"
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

# SQLite for the results store of korrin-exchange. Its one-file source, sqlite3.c, is written from
# the patched source tree by SQLite's own tools on the build machine (the same C for every
# system), then compiled with the cross compiler. Thread-safe; no loading of extensions, which
# would run code from a DLL that a database names. The options of Debian's own library that change
# what SQL and the API accept are given too, so that the store behaves as in the Linux build.
build_sqlite3() {
  local orig=$1 dest=$2 work
  work=$(mktemp -d "$cache/.build-sqlite3-XXXXXX")
  tar -xf "$orig" -C "$work" --strip-components=1
  debian_patches "$orig" "$work"
  (
    mkdir "$work/amalgamation"
    cd "$work/amalgamation"
    ../configure CC=gcc --disable-tcl --disable-readline >&2
    make -j"$jobs" sqlite3.c >&2
    x86_64-w64-mingw32-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
      -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_LIKE_DOESNT_MATCH_BLOBS \
      -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_MAX_VARIABLE_NUMBER=250000 \
      -c sqlite3.c -o sqlite3.o >&2
    x86_64-w64-mingw32-ar rcs libsqlite3.a sqlite3.o
    mkdir -p "$dest.tmp/include" "$dest.tmp/lib"
    cp sqlite3.h "$dest.tmp/include/"
    cp libsqlite3.a "$dest.tmp/lib/"
    cp ../LICENSE.md "$dest.tmp/"
  )
  rm -rf "$work"
}

# libpq, PostgreSQL's client library, for the results store of korrin-exchange: only
# src/interfaces/libpq and the parts of src/common and src/port that it calls, with TLS through
# the OpenSSL above (so that sslmode works), without readline, zlib, ICU, Kerberos, LDAP or
# translations. PostgreSQL builds libpq for Windows as a DLL; its objects are packed here into one
# static libpq.a with those of src/common and src/port.
build_libpq() {
  local orig=$1 dest=$2 work
  work=$(mktemp -d "$cache/.build-libpq-XXXXXX")
  tar -xf "$orig" -C "$work" --strip-components=1
  debian_patches "$orig" "$work"
  (
    cd "$work"
    # pg_service.conf is read from the configuration folder compiled in: one that only
    # administrators may write on the Windows machine, never a path of this build machine's.
    local etc="C:/Program Files/Common Files/postgresql"
    ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
      AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib CFLAGS="-O2" \
      CPPFLAGS="-I$openssl_dir/include" LDFLAGS="-L$openssl_dir/lib" \
      LIBS="-lws2_32 -lcrypt32 -luser32 -ladvapi32" \
      --with-ssl=openssl --without-readline --without-zlib --without-icu --without-gssapi \
      --without-ldap --disable-nls --sysconfdir="$etc" >&2
    if ! grep -q '^#define USE_OPENSSL 1' src/include/pg_config.h ||
      ! grep -q '^#define ENABLE_THREAD_SAFETY 1' src/include/pg_config.h; then
      log "libpq is configured without OpenSSL or without thread safety"
      exit 1
    fi
    make -C src/port -j"$jobs" >&2
    make -C src/common -j"$jobs" >&2
    make -C src/interfaces/libpq -j"$jobs" >&2
    if ! grep -q "^#define SYSCONFDIR \"$etc\"$" src/port/pg_config_paths.h; then
      log "libpq's configuration folder is not $etc"
      exit 1
    fi
    # The objects of the DLL without its version resource (the program has its own). libpq's own
    # small stand-in for the POSIX mutex functions gets names of its own: under the names
    # pthread_mutex_lock and the others it would take the place of winpthreads' functions, which
    # the C++ runtime calls with mutexes of another layout.
    mkdir objs
    cp src/interfaces/libpq/*.o objs/
    rm objs/win32ver.o
    x86_64-w64-mingw32-nm -g --defined-only objs/pthread-win32.o |
      awk '$3 ~ /^pthread_/ { print $3, "pq_win32_" substr($3, 9) }' >objs/renamed
    if [ ! -s objs/renamed ]; then
      log "libpq's mutex functions were not found in pthread-win32.o"
      exit 1
    fi
    local o
    for o in objs/*.o; do
      x86_64-w64-mingw32-objcopy --redefine-syms=objs/renamed "$o"
    done
    local libpq_objects
    libpq_objects=$(ls objs/*.o | wc -l)
    (cd objs && x86_64-w64-mingw32-ar x ../src/common/libpgcommon_shlib.a &&
      x86_64-w64-mingw32-ar x ../src/port/libpgport_shlib.a)
    if [ "$(ls objs/*.o | wc -l)" -ne $((libpq_objects +
      $(x86_64-w64-mingw32-ar t src/common/libpgcommon_shlib.a | wc -l) +
      $(x86_64-w64-mingw32-ar t src/port/libpgport_shlib.a | wc -l))) ]; then
      log "two objects of libpq, src/common and src/port have one name"
      exit 1
    fi
    # src/common's exec.c turns off the C run-time's expansion of wildcards in the command line
    # (its _CRT_glob); in a program's library that choice is the program's, so the variable stays
    # inside that object (and the object out of the program unless libpq calls it).
    for o in objs/*.o; do
      x86_64-w64-mingw32-objcopy --localize-symbol=_dowildcard "$o"
    done
    x86_64-w64-mingw32-ar rcs libpq-static.a objs/*.o
    local defined
    defined=$(x86_64-w64-mingw32-nm -g --defined-only libpq-static.a)
    if grep -Eq ' [TDB] (pthread_|_dowildcard$)' <<<"$defined"; then
      log "libpq.a still defines POSIX thread functions or the run-time's _dowildcard"
      exit 1
    fi
    mkdir -p "$dest.tmp/include" "$dest.tmp/lib"
    cp src/interfaces/libpq/libpq-fe.h src/interfaces/libpq/libpq-events.h \
      src/include/postgres_ext.h src/include/pg_config_ext.h "$dest.tmp/include/"
    cp libpq-static.a "$dest.tmp/lib/libpq.a"
    cp COPYRIGHT "$dest.tmp/"
  )
  rm -rf "$work"
}

# ensure SOURCE BUILDER RECIPE: prints the library's folder in the cache, building it when
# missing. RECIPE counts changes to the way it is built, so that a changed build is not taken
# from the cache. The newest version of the source package is built; only when the mirror has
# none of its upstream tarball (seen: a security update's files gone from the mirror while its
# index still names them) is the next older version taken, with a warning, and a later run builds
# the newest once the mirror has it again.
ensure() {
  local source=$1 builder=$2 recipe=$3 version newest="" orig key dest tarball start
  for version in $(versions "$source"); do
    [ -n "$newest" ] || newest=$version
    orig=$(orig_name "$source" "$version")
    [ -n "$orig" ] || continue
    key=${orig%.orig.tar.*}
    key=${key/_/-}-gcc$cc_version-r$recipe
    dest=$cache/$key
    if [ -f "$dest/.complete" ]; then
      log "$key: in the cache"
    else
      tarball=$(fetch "$source" "$version")
      if [ -z "$tarball" ]; then
        log "$source $version: its upstream tarball is not on the mirror; trying an older version"
        continue
      fi
      start=$(date +%s)
      log "$key: building into $dest"
      rm -rf "$dest" "$dest.tmp"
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
    if [ "$version" != "$newest" ]; then
      log "WARNING: $source $version is used, not the newest $newest, whose files the mirror lacks"
    fi
    echo "$dest"
    return
  done
  if [ -z "$newest" ]; then
    log "apt-get source knows no $source (is there a deb-src entry, and was apt-get update run?)"
  else
    log "no version of $source could be fetched from the mirror"
  fi
  exit 1
}

openssl_dir=$(ensure openssl build_openssl 2)
mxml_dir=$(ensure mxml build_mxml 1)
libxml2_dir=$(ensure libxml2 build_libxml2 1)
yaml_cpp_dir=$(ensure yaml-cpp build_yaml_cpp 1)
libcsv_dir=$(ensure libcsv build_libcsv 1)
sqlite3_dir=$(ensure sqlite3 build_sqlite3 1)
libpq_dir=$(ensure postgresql-15 build_libpq 2)
echo "$openssl_dir;$mxml_dir;$libxml2_dir;$yaml_cpp_dir;$libcsv_dir;$sqlite3_dir;$libpq_dir"
