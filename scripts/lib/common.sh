# Shared by the project's scripts: where things are, and installing missing Debian packages.
# shellcheck shell=bash

ROOT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# What building and testing camavg needs.
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libpng-dev zlib1g-dev libdc1394-dev libaravis-dev libusb-1.0-0-dev libtiff-dev libcfitsio-dev libplplot-dev plplot-driver-cairo libcpp-httplib-dev)
TEST_PACKAGES=(libgtest-dev libspng-dev pngcheck valgrind aravis-tools nftables python3-tifffile python3-astropy python3-numpy fitsverify python3-scipy python3-matplotlib python3-lxml python3-pil python3-jinja2 strace python3-ccdproc chromium iproute2)
# The live view's browser tests run on Node.js alone (no npm package): Debian's, unless the
# machine has its own.
command -v node >/dev/null 2>&1 || TEST_PACKAGES+=(nodejs)
BENCH_PACKAGES=(libbenchmark-dev python3-ccdproc)
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# The 32-bit Windows build and its tests; wine32 also needs the i386 architecture
# (ensure_win32_packages).
WIN32_PACKAGES=(g++-mingw-w64-i686-posix libz-mingw-w64-dev googletest xz-utils dpkg-dev meson iproute2)

# Installs whichever of the given Debian packages are missing (as root, or through sudo).
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "camavg: these Debian packages are missing and installing them needs root: ${missing[*]}" >&2
            exit 1
        fi
        sudo=(sudo)
    fi
    echo "camavg: installing ${missing[*]}" >&2
    # One apt at a time: scripts started side by side queue here instead of failing on apt's
    # own locks.
    (
        flock 9
        "${sudo[@]}" apt-get update -qq >&2
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq \
            -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" >&2
    ) 9>"${TMPDIR:-/tmp}/camavg-apt.lock"
}

# What scripts/test-win32 needs: MinGW-w64, the Debian source tools and wine, whose 32-bit
# part (wine32, which runs the programs; wine64 alone runs nothing 32-bit and still exits 0)
# needs the i386 architecture.
ensure_win32_packages() {
    ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${WIN32_PACKAGES[@]}"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        echo "camavg: adding the i386 architecture for wine32" >&2
        if [ "$(id -u)" -eq 0 ]; then dpkg --add-architecture i386; else sudo dpkg --add-architecture i386; fi
    fi
    ensure_packages wine wine32:i386
}

# The lock of a preset's build folder (or of DIR): builds of one folder take turns, and its tests
# run under it too, so that no configuration rewrites a folder whose tests are running.
build_lock() {  # build_lock PRESET [DIR]
    local lock="$ROOT_DIR/build/.$1.lock"
    [ -n "${2:-}" ] && lock="$(realpath -m "$2").lock"
    mkdir -p "$(dirname "$lock")"
    echo "$lock"
}

# Configures and builds one CMake preset, with any further arguments for the configuration
# (a first "-B DIR" builds in DIR instead of the preset's folder); the build's output is shown
# when it fails. Two scripts that build the same folder at the same time take turns.
build_preset() {
    local preset=$1 log build=(--preset "$1") lock
    shift
    lock=$(build_lock "$preset")
    if [ "${1:-}" = -B ]; then
        build=("$2")
        lock=$(build_lock "$preset" "$2")
    fi
    log=$(mktemp)
    # From the project's folder, where the presets are, whatever the caller's folder.
    if ! (flock 9 && cd "$ROOT_DIR" && cmake -S "$ROOT_DIR" --preset "$preset" "$@" &&
        cmake --build "${build[@]}" --parallel "$(nproc)") >"$log" 2>&1 9>"$lock"; then
        cat "$log" >&2
        rm -f "$log"
        echo "camavg: building the $preset preset failed" >&2
        exit 1
    fi
    rm -f "$log"
}
