# Building libraries for the 32-bit Windows build from Debian's own source packages (Debian
# has no MinGW builds of them). Sourced by scripts/test-win32, which sets win, prefix and
# toolchain.
# shellcheck shell=bash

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
