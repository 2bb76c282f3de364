// A simulated IIDC camera on USB, for testing the iidc backend through the real libdc1394.
// It replaces the libusb functions that libdc1394 imports (linked into the test program, so
// that libdc1394 binds to these definitions) and presents one 640 x 480 MONO16 camera: a
// config ROM, the IIDC register map with its features, video format, mode and rate
// registers, isochronous enable, and frames as bulk transfers.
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

// Starts over with a freshly powered camera and the given fault. Programs that cannot call
// this (the end-to-end executable) take the fault from CAMAVG_TEST_USB_CAMERA (absent,
// init-fails, stall, transfer-error, short-frame).
void reset(Fault fault = Fault::none);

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

// The sample the camera sends at (x, y) in its frame number `frame` (from 0): 12 bits.
std::uint16_t sample(std::uint64_t frame, int x, int y);

// Frames sent so far.
std::uint64_t frames_sent();

}  // namespace usb_camera
