// A simulated IIDC camera on USB, for testing the iidc backend through the real libdc1394.
// It replaces the libusb functions that libdc1394 imports (linked into the test program, so
// that libdc1394 binds to these definitions) and presents one camera: a config ROM, the IIDC
// register map with its features, format 0's 640 x 480 MONO16 mode, Format 7 modes for regions
// of a 1280 x 960 sensor (mode 1 binning it 2 x 2), isochronous enable, and frames as bulk
// transfers.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace usb_camera {

enum class Fault {
    none,
    absent,          // no camera on the bus
    init_fails,      // libusb_init fails: no usable USB at all
    stall,           // the camera stops sending frames
    transfer_error,  // every frame transfer fails
    short_frame,     // frames arrive cut short
};

// Starts over with a freshly powered camera and the given fault; reports_depth makes it an
// IIDC 1.31 camera that says its samples carry 16 bits (else 1.30, saying nothing, with 12-bit
// values in its 16-bit words). Programs that cannot call this (the end-to-end executable)
// take the fault from CAMAVG_TEST_USB_CAMERA (absent, init-fails, stall, transfer-error,
// short-frame, or depth-16 for that camera).
void reset(Fault fault = Fault::none, bool reports_depth = false);

// Offsets of the IIDC command registers, from the command register base.
inline constexpr std::uint32_t REG_FRAME_RATE = 0x600;
inline constexpr std::uint32_t REG_VIDEO_MODE = 0x604;
inline constexpr std::uint32_t REG_VIDEO_FORMAT = 0x608;
inline constexpr std::uint32_t REG_ISO_DATA = 0x60C;
inline constexpr std::uint32_t REG_ISO_EN = 0x614;
inline constexpr std::uint32_t REG_FEATURE_BASE = 0x800;  // + 4 * IIDC feature number

// A command register's current value.
std::uint32_t command_register(std::uint32_t offset);

// Every command register write so far, in order: (offset, value).
std::vector<std::pair<std::uint32_t, std::uint32_t>> command_writes();

// The sample the camera sends at (x, y) in its frame number `frame` (from 0): 12 bits, or 16
// for a camera that reports 16-bit data. In Format 7, (x, y) is on the sensor (binned in
// mode 1), from its corner.
std::uint16_t sample(std::uint64_t frame, int x, int y);

// Frames sent so far.
std::uint64_t frames_sent();

}  // namespace usb_camera
