# Building libraries for the 32-bit Windows build from Debian's own source packages (Debian
# has no MinGW builds of them), and keeping them between runs. Sourced by scripts/test-win32,
# which sets win and toolchain; use_win32_prefix sets prefix.
# shellcheck shell=bash

# The source packages built, from this machine's release and from the next.
WIN32_SOURCES=(libpng1.6 tiff libffi pcre2 glib2.0 libxml2 libusb-1.0)
WIN32_NEXT_RELEASE_SOURCES=(aravis)

# A private apt configuration with this machine's Debian sources as source lists, plus the
# next release's main suite (for a newer Aravis than this release serves).
win32_apt_config() {
    local apt="$win/apt"
    [ -f "$apt/apt.conf" ] && return 0
    mkdir -p "$apt/etc" "$apt/lists/partial" "$apt/archives/partial"
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt/etc/$(basename "$f")"
    done
    [ -f /etc/apt/sources.list ] && sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$apt/etc/sources.list"
    touch "$apt/etc/sources.list"
    cat >"$apt/etc/next-release.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $NEXT_RELEASE
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    cat >"$apt/apt.conf.new" <<APT
Dir::Etc::SourceList "$apt/etc/sources.list";
Dir::Etc::SourceParts "$apt/etc";
Dir::State::Lists "$apt/lists";
Dir::Cache::Archives "$apt/archives";
APT
    APT_CONFIG="$apt/apt.conf.new" apt-get update -qq >&2
    mv "$apt/apt.conf.new" "$apt/apt.conf"
}

NEXT_RELEASE=trixie

# Fetches PACKAGE from SUITE (default: this machine's release, its main suite: an update suite
# may list a version that its mirror no longer has) and unpacks it with Debian's patches
# applied (dpkg-source -x). Prints the unpacked folder.
debian_source() {  # debian_source PACKAGE [SUITE]
    local package=$1 suite=${2:-}
    [ -n "$suite" ] || suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    win32_apt_config
    local src="$win/sources/$package"
    rm -rf "$src" && mkdir -p "$src"
    # apt downloads as its own unprivileged user where it can write the folder.
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$src"; fi
    (cd "$src" && APT_CONFIG="$win/apt/apt.conf" apt-get source -qq --download-only \
        "$package/$suite" >&2)
    local dsc
    dsc=$(find "$src" -maxdepth 1 -name '*.dsc' | head -n 1)
    [ -n "$dsc" ] || { echo "camavg: no source of $package in $suite" >&2; return 1; }
    (cd "$src" && dpkg-source --no-check -x "$(basename "$dsc")" tree >/dev/null 2>&1) ||
        { echo "camavg: cannot unpack $dsc" >&2; return 1; }
    echo "$src/tree"
}

# Configures, builds and installs a CMake project into the Windows prefix.
cmake_install() {  # cmake_install NAME SOURCE_DIR CMAKE_ARGS...
    local name=$1 dir=$2
    shift 2
    cmake -S "$dir" -B "$win/builds/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCAMAVG_WIN32_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_CROSSCOMPILING_EMULATOR= "$@" >"$win/logs/$name.log" 2>&1 &&
        cmake --build "$win/builds/$name" --target install >>"$win/logs/$name.log" 2>&1 ||
        { tail -n 40 "$win/logs/$name.log" >&2; echo "camavg: building $name failed" >&2; exit 1; }
}

# The same for an autotools project, as a static library.
autotools_install() {  # autotools_install NAME SOURCE_DIR CONFIGURE_ARGS...
    local name=$1 dir=$2
    shift 2
    mkdir -p "$win/builds/$name"
    (cd "$win/builds/$name" &&
        "$dir/configure" --host=i686-w64-mingw32 --prefix="$prefix" --enable-static \
            --disable-shared CC=i686-w64-mingw32-gcc-posix CFLAGS="-O2 -msse2 -mfpmath=sse" \
            "$@" >"$win/logs/$name.log" 2>&1 &&
        make -j"$(nproc)" >>"$win/logs/$name.log" 2>&1 &&
        make install >>"$win/logs/$name.log" 2>&1) ||
        { tail -n 40 "$win/logs/$name.log" >&2; echo "camavg: building $name failed" >&2; exit 1; }
}

# And a meson project, through a cross file for the Windows prefix.
meson_install() {  # meson_install NAME SOURCE_DIR MESON_ARGS...
    local name=$1 dir=$2
    shift 2
    local cross="$win/meson-cross.ini"
    cat >"$cross" <<CROSS
[binaries]
c = 'i686-w64-mingw32-gcc-posix'
cpp = 'i686-w64-mingw32-g++-posix'
ar = 'i686-w64-mingw32-ar'
strip = 'i686-w64-mingw32-strip'
windres = 'i686-w64-mingw32-windres'
pkgconfig = 'pkg-config'

[properties]
pkg_config_libdir = ['$prefix/lib/pkgconfig', '/usr/i686-w64-mingw32/lib/pkgconfig']

[built-in options]
c_args = ['-I$prefix/include', '-msse2', '-mfpmath=sse']
c_link_args = ['-L$prefix/lib', '-static']
cpp_args = ['-I$prefix/include', '-msse2', '-mfpmath=sse']
cpp_link_args = ['-L$prefix/lib', '-static']

[host_machine]
system = 'windows'
cpu_family = 'x86'
cpu = 'i686'
endian = 'little'
CROSS
    PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:/usr/i686-w64-mingw32/lib/pkgconfig" \
        meson setup "$win/builds/$name" "$dir" --cross-file "$cross" --prefix "$prefix" \
        --libdir lib --buildtype release --default-library static --wrap-mode nofallback \
        "$@" >"$win/logs/$name.log" 2>&1 &&
        ninja -C "$win/builds/$name" install >>"$win/logs/$name.log" 2>&1 ||
        { tail -n 40 "$win/logs/$name.log" >&2; echo "camavg: building $name failed" >&2; exit 1; }
}

# A pass-through libintl: glib wants one, and camavg has no translations.
install_intl_shim() {
    mkdir -p "$prefix/include" "$prefix/lib" "$win/builds/intl"
    cat >"$prefix/include/libintl.h" <<'HEADER'
/* No translations: every message is its own text. */
#ifndef CAMAVG_LIBINTL_H
#define CAMAVG_LIBINTL_H
#include <locale.h>
/* Windows has no LC_MESSAGES; GNU gettext's header gives it this value. */
#ifndef LC_MESSAGES
#define LC_MESSAGES 1729
#endif
#ifdef __cplusplus
extern "C" {
#endif
/* Each returns one of its message arguments: format_arg lets printf checks see through. */
char *gettext(const char *msgid) __attribute__((format_arg(1)));
char *dgettext(const char *domain, const char *msgid) __attribute__((format_arg(2)));
char *dcgettext(const char *domain, const char *msgid, int category)
    __attribute__((format_arg(2)));
char *ngettext(const char *msgid, const char *plural, unsigned long n)
    __attribute__((format_arg(1))) __attribute__((format_arg(2)));
char *dngettext(const char *domain, const char *msgid, const char *plural, unsigned long n)
    __attribute__((format_arg(2))) __attribute__((format_arg(3)));
char *dcngettext(const char *domain, const char *msgid, const char *plural, unsigned long n,
                 int category) __attribute__((format_arg(2))) __attribute__((format_arg(3)));
char *textdomain(const char *domain);
char *bindtextdomain(const char *domain, const char *dir);
char *bind_textdomain_codeset(const char *domain, const char *codeset);
#ifdef __cplusplus
}
#endif
#endif
HEADER
    cat >"$win/builds/intl/intl.c" <<'SOURCE'
#include <libintl.h>
char *gettext(const char *m) { return (char *) m; }
char *dgettext(const char *d, const char *m) { (void) d; return (char *) m; }
char *dcgettext(const char *d, const char *m, int c) { (void) d; (void) c; return (char *) m; }
char *ngettext(const char *m, const char *p, unsigned long n) { return (char *) (n == 1 ? m : p); }
char *dngettext(const char *d, const char *m, const char *p, unsigned long n) {
    (void) d; return (char *) (n == 1 ? m : p);
}
char *dcngettext(const char *d, const char *m, const char *p, unsigned long n, int c) {
    (void) d; (void) c; return (char *) (n == 1 ? m : p);
}
char *textdomain(const char *d) { return (char *) (d != 0 ? d : "messages"); }
char *bindtextdomain(const char *d, const char *dir) { (void) d; return (char *) dir; }
char *bind_textdomain_codeset(const char *d, const char *c) { (void) d; return (char *) c; }
SOURCE
    i686-w64-mingw32-gcc-posix -O2 -c -I"$prefix/include" "$win/builds/intl/intl.c" \
        -o "$win/builds/intl/intl.o"
    i686-w64-mingw32-ar rcs "$prefix/lib/libintl.a" "$win/builds/intl/intl.o"
}

# GLib, libxml2, libusb and Aravis with what they need, static, into the prefix.
build_aravis_chain() {
    mkdir -p "$win/logs" "$win/builds"
    [ -f "$prefix/lib/libffi.a" ] || autotools_install libffi "$(debian_source libffi)" --disable-docs
    [ -f "$prefix/lib/libpcre2-8.a" ] ||
        cmake_install pcre2 "$(debian_source pcre2)" -DBUILD_SHARED_LIBS=OFF \
            -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_JIT=OFF
    [ -f "$prefix/lib/libintl.a" ] || install_intl_shim
    [ -f "$prefix/lib/libglib-2.0.a" ] ||
        meson_install glib "$(debian_source glib2.0)" -Dtests=false -Dnls=disabled \
            -Dlibmount=disabled -Dselinux=disabled -Dxattr=false -Dsysprof=disabled \
            -Dlibelf=disabled -Dman=false -Dgtk_doc=false
    [ -f "$prefix/lib/libxml2.a" ] ||
        cmake_install libxml2 "$(debian_source libxml2)" -DBUILD_SHARED_LIBS=OFF \
            -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_LZMA=OFF \
            -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_TESTS=OFF -DLIBXML2_WITH_PROGRAMS=OFF \
            -DLIBXML2_WITH_HTTP=OFF -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_ICU=OFF
    [ -f "$prefix/lib/libusb-1.0.a" ] || autotools_install libusb "$(debian_source libusb-1.0)" --disable-udev
    [ -f "$prefix/lib/libaravis-0.8.a" ] ||
        meson_install aravis "$(debian_source aravis "$NEXT_RELEASE")" -Dviewer=disabled \
            -Dgst-plugin=disabled -Dusb=enabled -Dpacket-socket=disabled -Dtests=false \
            -Dintrospection=disabled -Ddocumentation=disabled -Dfast-heartbeat=false
}

# Every library camavg.exe and its tests link, and GoogleTest, into $prefix.
build_win32_libraries() {
    mkdir -p "$win/logs"
    rm -rf "$win/builds" "$win/googletest-build"
    mkdir -p "$win/builds"
    cmake_install libpng "$(debian_source libpng1.6)" \
        -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
    # Uncompressed TIFF is all camavg writes and reads: no codec libraries.
    cmake_install libtiff "$(debian_source tiff)" -DBUILD_SHARED_LIBS=OFF \
        -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF \
        -Dzlib=OFF -Dlibdeflate=OFF -Dpixarlog=OFF -Djpeg=OFF -Dold-jpeg=OFF -Djbig=OFF \
        -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF
    # GigE Vision and USB3 Vision: Aravis and what it needs.
    build_aravis_chain
    # GoogleTest, from Debian's source.
    cmake -S /usr/src/googletest -B "$win/googletest-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCAMAVG_WIN32_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=OFF \
        >"$win/logs/googletest.log" 2>&1 &&
        cmake --build "$win/googletest-build" --target install >>"$win/logs/googletest.log" 2>&1 ||
        { tail -n 40 "$win/logs/googletest.log" >&2; echo "camavg: building googletest failed" >&2; exit 1; }
}

# --- the libraries, kept outside the clone ---------------------------------------------------
# They take minutes to build and change only with their sources, this file and the tools, so
# they are built once per key into a cache: $CAMAVG_CACHE_DIR, else /var/cache/camavg where it
# can be written (as root), else ~/.cache/camavg. In win32-prefix/ beside each other:
#   KEY                  a link to the folder for that key, made only once it is complete;
#   KEY.build-XXXXXX/    prefix/ (the libraries), key.txt (the key in words) and manifest.txt
#                        (every entry of prefix/, with the checksum of each file).
# A folder is used only while key.txt and manifest.txt match it; else it is built again.
# Builds go to a folder of their own and the link is made (or swapped) by one rename, so runs at
# the same time never see a half-built folder. The libraries keep the paths they were built at,
# which is why the folder is never moved: the link is.

win32_cache_dir() {
    local dir=${CAMAVG_CACHE_DIR:-}
    if [ -z "$dir" ]; then
        if mkdir -p /var/cache/camavg 2>/dev/null && [ -w /var/cache/camavg ]; then
            dir=/var/cache/camavg
        else
            dir=${XDG_CACHE_HOME:-$HOME/.cache}/camavg
        fi
    fi
    mkdir -p "$dir/win32-prefix"
    echo "$dir/win32-prefix"
}

# The key in words: the exact source packages (each .dsc with its checksum, as apt would fetch
# it now), the scripts that build them, and the versions of the tools they are built with.
win32_prefix_key() {
    win32_apt_config
    local suite package line
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    echo "sources:"
    for package in "${WIN32_SOURCES[@]}" "${WIN32_NEXT_RELEASE_SOURCES[@]}"; do
        local from=$suite
        [[ " ${WIN32_NEXT_RELEASE_SOURCES[*]} " == *" $package "* ]] && from=$NEXT_RELEASE
        line=$(APT_CONFIG="$win/apt/apt.conf" apt-get source --print-uris -qq "$package/$from" |
            awk '$2 ~ /\.dsc$/ { print $2, $4 }')
        [ -n "$line" ] || { echo "camavg: no source of $package in $from" >&2; return 1; }
        echo "$line"
    done
    echo "scripts:"
    (cd "$ROOT_DIR" && sha256sum scripts/lib/win32-sources.sh cmake/i686-w64-mingw32.cmake)
    echo "tools:"
    dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix \
        mingw-w64-i686-dev binutils-mingw-w64-i686 libz-mingw-w64-dev googletest cmake meson \
        ninja-build pkgconf || true
}

# Every entry of DIR/prefix (type, path, link target) and the checksum of every file.
win32_prefix_manifest() {
    (cd "$1" && find prefix -printf '%y %p %l\n' | LC_ALL=C sort &&
        find prefix -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
}

win32_prefix_valid() {  # win32_prefix_valid DIR KEY
    [ -d "$1/prefix" ] && [ -f "$1/key.txt" ] && [ -f "$1/manifest.txt" ] &&
        [ "$(cat "$1/key.txt")" = "$2" ] && win32_prefix_manifest "$1" | cmp -s - "$1/manifest.txt"
}

# Removes what no run will use again: folders of builds that never finished, a day after they
# began, and keys unused for 30 days.
win32_cache_prune() {
    local cache=$1 entry target
    local -A linked=()
    for entry in "$cache"/*; do
        [ -L "$entry" ] || continue
        target=$(readlink "$entry")
        if [ -n "$(find "$entry" -maxdepth 0 -mtime +30)" ]; then
            rm -f "$entry" && rm -rf "${cache:?}/$target"
        else
            linked[$target]=1
        fi
    done
    for entry in "$cache"/*.build-*; do
        [ -d "$entry" ] && [ -z "${linked[$(basename "$entry")]:-}" ] || continue
        [ -n "$(find "$entry" -maxdepth 0 -mmin +1440)" ] && rm -rf "$entry"
    done
    return 0
}

# Points $win/prefix, where the win32 preset looks, at the libraries for this run's key,
# building them first if the cache has no valid folder for it. Sets prefix to the real folder.
use_win32_prefix() {
    local cache key id link target= theirs=
    cache=$(win32_cache_dir)
    key=$(win32_prefix_key)
    id=$(printf '%s\n' "$key" | sha256sum | cut -c1-16)
    link="$cache/$id"
    local started=$SECONDS
    if [ -L "$link" ] && target=$(readlink "$link") && win32_prefix_valid "$cache/$target" "$key"; then
        touch -h "$link"
        echo "camavg: the Windows libraries from the cache, $link" >&2
    else
        if [ -L "$link" ]; then
            echo "camavg: the Windows libraries in $link do not match their key and manifest:" \
                "building them again" >&2
        else
            echo "camavg: no Windows libraries in the cache for this key: building them" \
                "($link)" >&2
        fi
        local build
        build=$(mktemp -d "$link.build-XXXXXX")
        chmod 755 "$build"
        prefix="$build/prefix"
        build_win32_libraries
        printf '%s\n' "$key" >"$build/key.txt"
        win32_prefix_manifest "$build" >"$build/manifest.txt"
        target=$(basename "$build")
        if ln -sn "$target" "$link" 2>/dev/null; then
            :  # published
        elif theirs=$(readlink "$link") && win32_prefix_valid "$cache/$theirs" "$key"; then
            # Another run published the same libraries meanwhile: theirs are used, ours dropped.
            rm -rf "$build"
            target=$theirs
        else
            # The folder linked is not valid: the link moves to ours in one rename.
            ln -s "$target" "$link.new-$$"
            mv -T "$link.new-$$" "$link"
            if [ -n "$theirs" ] && [ "$theirs" != "$target" ]; then rm -rf "${cache:?}/$theirs"; fi
        fi
        echo "camavg: the Windows libraries are built ($((SECONDS - started)) s)" >&2
    fi
    prefix="$cache/$target/prefix"
    # build/win32/prefix is the link the win32 preset reads; a configuration made against other
    # libraries is made again.
    if [ -d "$win/prefix" ] && [ ! -L "$win/prefix" ]; then rm -rf "$win/prefix"; fi
    if [ "$(readlink "$win/prefix" 2>/dev/null)" != "$prefix" ]; then
        ln -sfn "$prefix" "$win/prefix"
        rm -f "$win/camavg/CMakeCache.txt"
    fi
    win32_cache_prune "$cache"
}
