#!/usr/bin/env bash
# Prepares the libraries that the 32-bit Windows build links statically:
# mbed TLS, JsonCpp and OpenSSL cross-built from their Debian (bookworm main)
# source packages, GoogleTest from Debian's googletest sources, and Boost's
# header-only libraries (Asio, Beast) made visible to the cross compiler
# without the rest of the host's /usr/include.
#
#   scripts/win32-deps.sh            # fills build-win32-deps/prefix
#
# Everything lives in one directory this script owns (R5_WIN32_DEPS, by
# default build-win32-deps/ in the tree): its own apt source list and lists,
# the downloaded source packages, the build trees, and the install prefix
# (prefix/include, prefix/lib) that cmake/toolchain-i686-w64-mingw32.cmake
# searches. A library whose stamp matches its source version and recipe is
# not built again, so a second run costs seconds. Needs scripts/setup-win32.sh
# to have installed the cross compiler.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=${R5_WIN32_DEPS:-$root/build-win32-deps}
prefix=$deps/prefix
jobs=${R5_JOBS:-$(nproc)}
host=i686-w64-mingw32
toolchain=$root/cmake/toolchain-i686-w64-mingw32.cmake

# Bump when a recipe below changes, so that cached builds are redone.
recipe=1

mkdir -p "$deps"/{apt/lists/partial,apt/cache/archives/partial,apt/sources.list.d,src,work,stamps} \
  "$prefix"/{include,lib}

# The project's own deb-src list, kept apart from the machine's apt set-up.
cat > "$deps/apt/sources.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
EOF
apt_opts=(
  -o "Dir::Etc::SourceList=$deps/apt/sources.list"
  -o "Dir::Etc::SourceParts=$deps/apt/sources.list.d"
  -o "Dir::State::Lists=$deps/apt/lists"
  -o "Dir::Cache=$deps/apt/cache"
  -o "APT::Sandbox::User=root"
)
lists_fresh=0

log() { echo "win32-deps: $*" >&2; }

# The .dsc of a downloaded source package, or nothing.
dsc_of() {
  compgen -G "$deps/src/${1}_*.dsc" | sort -V | tail -n 1 || true
}

# Downloads a source package unless it is already here.
fetch_source() {
  local pkg=$1
  [ -n "$(dsc_of "$pkg")" ] && return 0
  if [ "$lists_fresh" -eq 0 ]; then
    apt-get "${apt_opts[@]}" -q update >&2
    lists_fresh=1
  fi
  (cd "$deps/src" && apt-get "${apt_opts[@]}" -q source --download-only "$pkg" >&2)
  [ -n "$(dsc_of "$pkg")" ] || { log "no source package $pkg"; exit 1; }
}

version_of() {
  sed -n 's/^Version: //p' "$1" | head -n 1
}

# Unpacks a source package into work/NAME and applies Debian's patches in
# series order, except those named after the first two arguments.
unpack() {
  local pkg=$1 dsc=$2; shift 2
  local dir=$deps/work/$pkg
  rm -rf "$dir"
  dpkg-source --skip-patches -x "$dsc" "$dir" || return 1
  local series=$dir/debian/patches/series
  [ -f "$series" ] || return 0
  local p skip x
  while read -r p _; do
    case $p in ''|'#'*) continue ;; esac
    skip=0
    for x in "$@"; do [ "$p" = "$x" ] && skip=1; done
    if [ "$skip" -eq 1 ]; then
      log "$pkg: leaving out $p"
      continue
    fi
    patch -s -d "$dir" -p1 < "$dir/debian/patches/$p" || return 1
  done < "$series"
}

# Runs a build step unless the stamp for this version and recipe is there.
# stamp NAME VERSION FUNCTION. The step runs inside an if, where errexit
# does not hold: every step function checks its own commands.
stamp() {
  local name=$1 version=$2 fn=$3
  local file=$deps/stamps/$name want="$version recipe $recipe"
  if [ -f "$file" ] && [ "$(cat "$file")" = "$want" ]; then
    log "$name $version: cached"
    return 0
  fi
  local start=$SECONDS out=$deps/work/$name.log
  rm -f "$file"
  # The builds' own output goes to a log, shown when a build fails.
  if ! "$fn" "$version" > "$out" 2>&1; then
    tail -n 40 "$out" >&2
    log "$name $version: failed (whole log in $out)"
    exit 1
  fi
  echo "$want" > "$file"
  log "$name $version: built in $((SECONDS - start)) s"
}

cmake_build() {
  local src=$1 bld=$2; shift 2
  rm -rf "$bld"
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DR5_WIN32_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib "$@" &&
    cmake --build "$bld" -j"$jobs" &&
    cmake --install "$bld"
}

build_mbedtls() {
  unpack mbedtls "$(dsc_of mbedtls)" || return 1
  cmake_build "$deps/work/mbedtls" "$deps/work/mbedtls-build" \
    -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF -DMBEDTLS_FATAL_WARNINGS=OFF \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF
}

build_jsoncpp() {
  unpack libjsoncpp "$(dsc_of libjsoncpp)" || return 1
  cmake_build "$deps/work/libjsoncpp" "$deps/work/libjsoncpp-build" \
    -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF
}

# Debian's pic.patch makes the x86 assembly Linux-only; everything else of
# Debian's series (its fixes included) is kept.
build_openssl() {
  unpack openssl "$(dsc_of openssl)" pic.patch || return 1
  local dir=$deps/work/openssl
  (cd "$dir" &&
    ./Configure mingw no-shared no-tests --prefix="$prefix" --libdir=lib \
      --openssldir="$prefix/ssl" CC="$host-gcc-posix" AR="$host-ar" \
      RANLIB="$host-ranlib" RC="$host-windres" &&
    make -j"$jobs" build_libs &&
    make install_dev)
}

build_googletest() {
  cmake_build /usr/src/googletest "$deps/work/googletest-build" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

for pkg in mbedtls libjsoncpp openssl; do
  fetch_source "$pkg"
done
stamp mbedtls "$(version_of "$(dsc_of mbedtls)")" build_mbedtls
stamp jsoncpp "$(version_of "$(dsc_of libjsoncpp)")" build_jsoncpp
stamp openssl "$(version_of "$(dsc_of openssl)")" build_openssl
gtest_version=$(dpkg-query -W -f='${Version}' libgtest-dev)
stamp googletest "$gtest_version" build_googletest

# Boost is header-only for what the build uses: expose /usr/include/boost
# alone inside the prefix's include directory.
ln -sfn /usr/include/boost "$prefix/include/boost"
[ -f "$prefix/include/boost/version.hpp" ] || { log "no Boost headers in /usr/include/boost"; exit 1; }

log "ready in $prefix"
