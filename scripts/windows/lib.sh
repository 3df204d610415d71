# shellcheck shell=bash
# What the Windows scripts share: the library prefix, Debian's source packages fetched through
# apt sources of our own, and one build recipe per library. Sourced after scripts/lib.sh.
#
#   SORTWELL_WIN64_PREFIX  where the Windows libraries are installed (default ~/.cache/sortwell-win64)
#   SORTWELL_WIN64_WORK    sources, apt lists and library build folders
#                          (default ~/.cache/sortwell-win64-build)
#   SORTWELL_WIN64_JOBS    parallel jobs of the library builds (default: the number of cores)
#   SORTWELL_WIN64_QT_JOBS parallel jobs of the Qt build (default: SORTWELL_WIN64_JOBS)
#
# A library is built once; a stamp in the prefix records its source version and the recipe it
# was built with, and a later run skips it while both are the same.

WIN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WIN_PREFIX=${SORTWELL_WIN64_PREFIX:-$HOME/.cache/sortwell-win64}
WIN_WORK=${SORTWELL_WIN64_WORK:-$HOME/.cache/sortwell-win64-build}
WIN_JOBS=${SORTWELL_WIN64_JOBS:-$(nproc)}
WIN_QT_JOBS=${SORTWELL_WIN64_QT_JOBS:-$WIN_JOBS}
WIN_TOOLCHAIN=$WIN_ROOT/cmake/toolchains/mingw-w64.cmake
WIN_TRIPLE=x86_64-w64-mingw32
export SORTWELL_WIN64_PREFIX=$WIN_PREFIX

# Debian's packages that the Windows build needs on the build machine.
WIN_HOST_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev dpkg-dev cmake ninja-build pkgconf wine64 wine ccache)

win_install_host_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# apt, pointed at our own source list, lists and cache: the machine's configuration is left as
# it is.
WIN_APT=$WIN_WORK/apt
WIN_APT_OPTS=(-o "Dir::Etc::SourceList=$WIN_APT/sources.list"
  -o "Dir::Etc::SourceParts=$WIN_APT/sources.list.d"
  -o "Dir::State::Lists=$WIN_APT/lists" -o "Dir::Cache=$WIN_APT/cache"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root"
  -o "Debug::NoLocking=1")
win_apt_update() {
  [ -n "${WIN_APT_UPDATED:-}" ] && return 0
  mkdir -p "$WIN_APT/sources.list.d" "$WIN_APT/lists/partial" "$WIN_APT/cache/archives/partial"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$WIN_APT/sources.list" <<LIST
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
LIST
  apt-get "${WIN_APT_OPTS[@]}" update -qq
  WIN_APT_UPDATED=1
}

# The newest version of source package $1 in our lists.
win_source_version() {
  apt-cache "${WIN_APT_OPTS[@]}" showsrc "$1" 2>/dev/null |
    sed -n 's/^Version: //p' | sort -V | tail -n 1
}

# Fetches and unpacks source package $1 at version $2 below $WIN_WORK/src; prints its folder.
win_fetch_source() {
  local name=$1 version=$2
  local upstream=${version#*:}
  upstream=${upstream%-*}
  local dir=$WIN_WORK/src/$name-$version
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && apt-get "${WIN_APT_OPTS[@]}" source -qq "$name=$version" >/dev/null 2>"$dir/fetch.log") ||
      { cat "$dir/fetch.log" >&2; return 1; }
    touch "$dir/.unpacked"
  fi
  local tree
  tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n 1)
  [ -n "$tree" ] || { echo "no source tree for $name $version in $dir" >&2; return 1; }
  echo "$tree"
}

# What a library's stamp holds: its source version and a digest of its recipe.
win_stamp_text() {
  printf '%s %s\n' "$2" "$(declare -f "win_build_$1" | sha1sum | cut -c1-12)"
}

# Builds library $1 from source package $2 (version $3, or the newest) unless its stamp matches.
win_library() {
  local lib=$1 package=$2 version=${3:-}
  win_apt_update
  [ -n "$version" ] || version=$(win_source_version "$package")
  [ -n "$version" ] || { echo "source package $package not found" >&2; return 1; }
  local stamp=$WIN_PREFIX/.stamps/$lib want
  want=$(win_stamp_text "$lib" "$version")
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    echo "$lib $version: up to date"
    return 0
  fi
  echo "$lib $version: building"
  local src
  src=$(win_fetch_source "$package" "$version")
  local build=$WIN_WORK/build/$lib
  mkdir -p "$build" "$WIN_PREFIX/.stamps"
  local started=$SECONDS
  # In the background, so that the recipe stops at its first failing command (errexit does not
  # hold in a function whose status is tested).
  local rc=0
  "win_build_$lib" "$src" "$build" >"$WIN_WORK/build/$lib.log" 2>&1 &
  wait $! || rc=$?
  if [ $rc -ne 0 ]; then
    tail -n 40 "$WIN_WORK/build/$lib.log" >&2
    echo "$lib failed; log: $WIN_WORK/build/$lib.log" >&2
    return 1
  fi
  echo "$want" >"$stamp"
  echo "$lib $version: built in $((SECONDS - started)) s"
}

# A CMake project for Windows, installed into the prefix.
win_cmake() {
  local src=$1 build=$2; shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$WIN_TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$WIN_PREFIX" "$@"
  cmake --build "$build" -j "$WIN_JOBS"
  cmake --install "$build"
}

# Qt 6 Core, Gui and Widgets (with the qwindows platform plugin), built with the host's Qt tools
# (moc, rcc, uic of qt6-base-dev-tools, the same version) as QT_HOST_PATH.
win_build_qt() {
  local src=$1 build=$2
  # Without Direct2D, Qt 6.4 leaves its DirectWrite font engine and font database out of Gui
  # while the Windows plugin still refers to the database when DirectWrite 3 is on: that is off
  # too, and text goes through the GDI font database, the plugin's default.
  # Debian's source leaves out the Wintab header (its licence forbids changes), which the
  # Windows platform plugin's tablet support includes: the plugin is built without tablet
  # events (a pen then works as a mouse).
  if [ ! -d "$src/src/3rdparty/wintab" ]; then
    sed -i 's/^qt_internal_extend_target(QWindowsIntegrationPlugin CONDITION QT_FEATURE_tabletevent$/qt_internal_extend_target(QWindowsIntegrationPlugin CONDITION FALSE/' \
      "$src/src/plugins/platforms/windows/CMakeLists.txt"
    sed -i 's/QT_CONFIG(tabletevent)/0/' "$src/src/plugins/platforms/windows/"*.cpp \
      "$src/src/plugins/platforms/windows/"*.h
  fi
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$WIN_TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$WIN_PREFIX" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DQT_BUILD_BENCHMARKS=OFF -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_opengl=OFF -DINPUT_opengl=no \
    -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
    -DFEATURE_vulkan=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF -DFEATURE_openssl=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_sql_sqlite=OFF -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF
  cmake --build "$build" -j "$WIN_QT_JOBS"
  cmake --install "$build"
}

# zlib1.dll with its import library libz.dll.a, compiled directly: Debian's source leaves out
# zlib's MinGW makefile and resource file.
win_build_zlib() {
  local src=$1 build=$2 f
  rm -rf "$build" && mkdir -p "$build"
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
    inftrees trees uncompr zutil; do
    "$WIN_TRIPLE-gcc-posix" -O2 -DZLIB_DLL -I"$src" -c "$src/$f.c" -o "$build/$f.o"
  done
  mkdir -p "$WIN_PREFIX/bin" "$WIN_PREFIX/lib/pkgconfig" "$WIN_PREFIX/include"
  "$WIN_TRIPLE-gcc-posix" -shared -o "$WIN_PREFIX/bin/zlib1.dll" "$build"/*.o \
    -Wl,--out-implib,"$WIN_PREFIX/lib/libz.dll.a" -Wl,--enable-auto-image-base
  install -m 644 "$src/zlib.h" "$src/zconf.h" "$WIN_PREFIX/include/"
  local version
  version=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$src/zlib.h")
  cat >"$WIN_PREFIX/lib/pkgconfig/zlib.pc" <<PC
prefix=$WIN_PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: zlib
Description: zlib compression library
Version: $version
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
PC
}

win_build_pcre2() {
  win_cmake "$1" "$2" -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF -DPCRE2_BUILD_PCRE2_8=ON \
    -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_JIT=ON \
    -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_LIBZ=OFF \
    -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF
}

win_build_utf8proc() {
  local src=$1 build=$2
  win_cmake "$src" "$build" -DBUILD_SHARED_LIBS=ON -DUTF8PROC_ENABLE_TESTING=OFF
  if [ ! -f "$WIN_PREFIX/lib/pkgconfig/libutf8proc.pc" ]; then
    local version
    version=$(sed -n 's/^#define UTF8PROC_VERSION_MAJOR \([0-9]*\)/\1/p;s/^#define UTF8PROC_VERSION_MINOR \([0-9]*\)/.\1/p;s/^#define UTF8PROC_VERSION_PATCH \([0-9]*\)/.\1/p' \
      "$src/utf8proc.h" | tr -d '\n')
    mkdir -p "$WIN_PREFIX/lib/pkgconfig"
    cat >"$WIN_PREFIX/lib/pkgconfig/libutf8proc.pc" <<PC
prefix=$WIN_PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: libutf8proc
Description: UTF-8 processing
Version: $version
Libs: -L\${libdir} -lutf8proc
Cflags: -I\${includedir}
PC
  fi
}

# libzip with zlib only; its encryption, unused here, through Windows' own CNG.
win_build_libzip() {
  win_cmake "$1" "$2" -DBUILD_SHARED_LIBS=ON -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_BZIP2=OFF \
    -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

# libcurl over Schannel: Windows' own TLS and certificate store, no OpenSSL.
win_build_curl() {
  win_cmake "$1" "$2" -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNICODE=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

win_build_googletest() {
  win_cmake "$1" "$2" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

win_build_json() {
  win_cmake "$1" "$2" -DJSON_BuildTests=OFF -DJSON_Install=ON -DJSON_MultipleHeaders=OFF
}

# cpp-httplib as the single header it is upstream, without TLS or compression: the fake
# servers and the local tools speak plain HTTP on 127.0.0.1.
win_build_httplib() {
  local src=$1
  install -D -m 644 "$src/httplib.h" "$WIN_PREFIX/include/httplib.h"
  local version
  version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$src/httplib.h")
  mkdir -p "$WIN_PREFIX/lib/pkgconfig"
  cat >"$WIN_PREFIX/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$WIN_PREFIX
includedir=\${prefix}/include
Name: cpp-httplib
Description: A C++ header-only HTTP/HTTPS server and client library
Version: $version
Libs: -lws2_32
Cflags: -I\${includedir}
PC
}

# The libraries that the Qt-free build (engine, tools, tests) needs, in dependency order.
win_small_libraries() {
  win_library zlib zlib
  win_library pcre2 pcre2
  win_library utf8proc utf8proc
  win_library libzip libzip
  win_library curl curl
  win_library googletest googletest
  win_library json nlohmann-json3
  win_library httplib cpp-httplib
}

win_qt_library() {
  win_library qt qt6-base "$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)"
}

# A throwaway Wine prefix for this run, its server kept up for the run's many short programs
# and ended with it. Adds to the caller's clean-up through WIN_WINE_CLEANUP.
win_wine_session() {
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/sortwell-wine.XXXXXX")
  # No debugger on a crash: the program ends at once instead of waiting in winedbg.
  export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d"
  # The server first: once wineboot has started one, a second start is refused.
  wineserver --persistent=600
  wineboot --init >/dev/null 2>&1 || { echo "wineboot failed" >&2; return 1; }
}
win_wine_end() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    wineserver --kill >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
}
