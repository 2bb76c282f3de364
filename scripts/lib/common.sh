# Shared by the project's scripts: where things are, and installing missing Debian packages.
# shellcheck shell=bash

ROOT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# What building and testing camavg needs.
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libpng-dev zlib1g-dev libdc1394-dev libaravis-dev libusb-1.0-0-dev libtiff-dev libcfitsio-dev libplplot-dev plplot-driver-cairo)
TEST_PACKAGES=(libgtest-dev libspng-dev valgrind aravis-tools nftables python3-tifffile python3-astropy python3-numpy fitsverify python3-scipy python3-matplotlib python3-lxml python3-pil python3-jinja2 python3-ccdproc)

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
    "${sudo[@]}" apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >&2
}

# Configures and builds one CMake preset, with any further arguments for the configuration
# (a first "-B DIR" builds in DIR instead of the preset's folder); the build's output is shown
# when it fails.
build_preset() {
    local preset=$1 log build=(--preset "$1")
    shift
    [ "${1:-}" = -B ] && build=("$2")
    log=$(mktemp)
    # From the project's folder, where the presets are, whatever the caller's folder.
    if ! (cd "$ROOT_DIR" && cmake -S "$ROOT_DIR" --preset "$preset" "$@" &&
        cmake --build "${build[@]}" --parallel "$(nproc)") >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        echo "camavg: building the $preset preset failed" >&2
        exit 1
    fi
    rm -f "$log"
}
