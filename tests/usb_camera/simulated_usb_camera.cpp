#include "simulated_usb_camera.h"

#include <libusb.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

// libusb's opaque types, as this simulation needs them.
struct libusb_context {
    int unused;
};
struct libusb_device {
    int unused;
};
struct libusb_device_handle {
    libusb_device* device;
};

namespace usb_camera {

namespace {

constexpr std::uint16_t VENDOR = 0x1e10;   // a vendor and product libdc1394 knows as
constexpr std::uint16_t PRODUCT = 0x2001;  // IIDC over USB
constexpr std::uint32_t CONFIG_ROM = 0x400;
constexpr std::uint32_t COMMAND_BASE_QUADS = 0x3C0000;
constexpr std::uint32_t COMMAND_BASE = COMMAND_BASE_QUADS * 4;
constexpr std::uint32_t COMMAND_SIZE = 0x1000;
constexpr std::uint32_t FRAME_BYTES = 640 * 480 * 2;

// Format 7: mode 0 is the whole 1280 x 960 sensor, mode 1 bins it 2 x 2; each mode's
// registers are a block of FORMAT7_BLOCK bytes from FORMAT7_BASE.
constexpr std::uint32_t FORMAT7_BASE = COMMAND_BASE + COMMAND_SIZE;
constexpr std::uint32_t FORMAT7_BLOCK = 0x100;
constexpr int FORMAT7_MODES = 2;
constexpr std::uint32_t SENSOR_WIDTH = 1280, SENSOR_HEIGHT = 960;
constexpr std::uint32_t WIDTH_UNIT = 8, HEIGHT_UNIT = 2;  // sizes are multiples of these
constexpr std::uint32_t LEFT_UNIT = 4, TOP_UNIT = 2;      // and positions of these
constexpr std::uint32_t PACKET_UNIT = 8, PACKET_MAX = 4096;
constexpr std::uint32_t MONO8_CODING = 0, MONO16_CODING = 5;  // IIDC's colour coding numbers

// IIDC features this camera has: brightness, auto exposure, shutter, gain, trigger.
constexpr int PRESENT_FEATURES[] = {0, 1, 7, 8, 12};

struct FeatureRange {
    int feature;
    std::uint32_t min, max;
};
constexpr FeatureRange RANGES[] = {{0, 0, 255}, {1, 0, 1023}, {7, 1, 4095}, {8, 0, 1023}};

std::uint32_t quad_string(const char* four) {
    return std::uint32_t(std::uint8_t(four[0])) << 24 | std::uint32_t(std::uint8_t(four[1])) << 16 |
           std::uint32_t(std::uint8_t(four[2])) << 8 | std::uint32_t(std::uint8_t(four[3]));
}

// The config ROM, quadlet by quadlet from offset 0x400; IIDC 1.31 (a sub-version entry) for
// a camera that reports its data depth.
std::vector<std::uint32_t> config_rom(bool iidc_131) {
    if (iidc_131) {
        std::vector<std::uint32_t> rom = config_rom(false);
        // The unit dependent directory (quadlet 13) gains a fourth entry, the sub-version;
        // the leaves it points to move one quadlet further.
        rom[13] = 0x00040000;
        rom[15] = 0x81000003;
        rom[16] = 0x82000007;
        rom.insert(rom.begin() + 17, 0x38000010);
        return rom;
    }
    return {
        0x04040000,  // bus info block of 4 quadlets
        0x31333934,  // "1394"
        0x20ff5003,  // bus options
        0x00b09d01,
        0x0000ca11,                       // GUID
        0x00030000,                       // root directory: 3 entries
        0x0300b09d,                       //   vendor id
        0x0c0083c0,                       //   node capabilities
        0xd1000001,                       //   unit directory at +1 (quadlet 9)
        0x00030000,                       // unit directory: 3 entries
        0x1200a02d,                       //   IIDC
        0x13000102,                       //   version 1.30
        0xd4000001,                       //   unit dependent directory at +1 (quadlet 13)
        0x00030000,                       // unit dependent directory: 3 entries
        0x40000000 | COMMAND_BASE_QUADS,  // command registers
        0x81000002,                       //   vendor name leaf (quadlet 17)
        0x82000006,                       //   model name leaf (quadlet 22)
        0x00040000,
        0,
        0,
        quad_string("came"),
        quad_string("ra\0\0"),
        0x00060000,
        0,
        0,
        quad_string("Simu"),
        quad_string("late"),
        quad_string("d II"),
        quad_string("DC\0\0"),
    };
}

// One Format 7 mode's settings.
struct Format7 {
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
    std::uint32_t coding = MONO16_CODING;
    std::uint32_t packet = 0;  // bytes per packet, 0 until set
};

struct State {
    std::mutex mutex;
    Fault fault = Fault::none;
    bool reports_depth = false;  // IIDC 1.31 with DATA_DEPTH: 16-bit samples
    Format7 format7[FORMAT7_MODES];
    bool fault_from_environment_read = false;
    std::vector<std::uint32_t> rom = config_rom(false);
    std::map<std::uint32_t, std::uint32_t> registers;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    std::deque<libusb_transfer*> pending;
    std::uint64_t frames = 0;
    libusb_device device{};
    libusb_context contexts[8]{};
    int next_context = 0;
};

State& state() {
    static State s;
    return s;
}

void power_on(State& s) {
    s.registers.clear();
    s.registers[0x100] = 0x81000000;  // formats 0 and 7
    s.registers[0x180] = 0x06000000;  // format 0: modes 5 (640x480 MONO8) and 6 (MONO16)
    s.registers[0x19C] = 0xC0000000;  // format 7: modes 0 and 1
    for (int m = 0; m < FORMAT7_MODES; ++m) {
        s.registers[0x2E0 + 4 * m] = (FORMAT7_BASE + FORMAT7_BLOCK * m) / 4;
        s.format7[m] = Format7{0, 0, SENSOR_WIDTH >> m, SENSOR_HEIGHT >> m};
    }
    if (s.reports_depth) s.registers[0x630] = 16u << 24;  // DATA_DEPTH
    s.registers[0x214] = 0x10000000;                      // mode 5: 30 frames per second
    s.registers[0x218] = 0x18000000;                      // mode 6: 15 and 30 frames per second
    s.registers[0x400] = 0x00000000;                      // basic functions: nothing optional
    std::uint32_t present = 0;
    for (const int f : PRESENT_FEATURES) present |= 0x80000000u >> f;
    s.registers[0x404] = present;
    for (const auto& r : RANGES) {
        // presence, readout, on/off, auto, manual, min, max
        s.registers[0x500 + 4 * r.feature] = 0x8F000000 | r.min << 12 | r.max;
        // present, on, automatic, value at min
        s.registers[REG_FEATURE_BASE + 4 * r.feature] = 0x83000000 | r.min;
    }
    s.registers[0x500 + 4 * 12] = 0x84008000;             // trigger: on/off, mode 0
    s.registers[REG_FEATURE_BASE + 4 * 12] = 0x82000000;  // trigger present and on
    s.registers[REG_FRAME_RATE] = 3u << 29;               // 15 frames per second
    s.registers[REG_VIDEO_MODE] = 5u << 29;               // MONO8
    s.registers[REG_VIDEO_FORMAT] = 0;
    s.registers[REG_ISO_DATA] = 0x02000000;  // channel 0, S400
    s.registers[REG_ISO_EN] = 0;
    s.writes.clear();
    s.frames = 0;
}

void read_fault_from_environment(State& s) {
    if (s.fault_from_environment_read) return;
    s.fault_from_environment_read = true;
    const char* fault = std::getenv("CAMAVG_TEST_USB_CAMERA");
    const std::string f = fault ? fault : "";
    s.reports_depth = f == "depth-16";
    s.rom = config_rom(s.reports_depth);
    s.fault = f == "absent"           ? Fault::absent
              : f == "init-fails"     ? Fault::init_fails
              : f == "stall"          ? Fault::stall
              : f == "transfer-error" ? Fault::transfer_error
              : f == "short-frame"    ? Fault::short_frame
                                      : Fault::none;
    power_on(s);
}

bool streaming(const State& s) {
    const auto it = s.registers.find(REG_ISO_EN);
    return it != s.registers.end() && (it->second & 0x80000000u) != 0;
}

void write_register(State& s, std::uint32_t offset, std::uint32_t value) {
    s.writes.emplace_back(offset, value);
    if (offset == 0 && (value & 0x80000000u)) {  // INITIALIZE
        const auto writes = s.writes;
        power_on(s);
        s.writes = writes;
        return;
    }
    if (offset >= REG_FEATURE_BASE && offset < REG_FEATURE_BASE + 0x100) {
        value |= 0x80000000u;  // presence is read-only
    }
    s.registers[offset] = value;
}

std::uint32_t bytes_per_pixel(const Format7& f) {
    return f.coding == MONO8_CODING ? 1 : 2;
}

std::uint32_t image_bytes(const Format7& f) {
    return f.width * f.height * bytes_per_pixel(f);
}

// A Format 7 register of mode m, at an offset within its block.
bool format7_access(State& s, int m, bool write, std::uint32_t offset, std::uint32_t& quad) {
    Format7& f = s.format7[m];
    const std::uint32_t max_width = SENSOR_WIDTH >> m, max_height = SENSOR_HEIGHT >> m;
    const std::uint32_t packet = f.packet != 0 ? f.packet : PACKET_MAX;
    switch (offset) {
        case 0x000:  // MAX_IMAGE_SIZE_INQ
            quad = max_width << 16 | max_height;
            return !write;
        case 0x004:  // UNIT_SIZE_INQ
            quad = WIDTH_UNIT << 16 | HEIGHT_UNIT;
            return !write;
        case 0x008:  // IMAGE_POSITION
            if (write) {
                f.left = quad >> 16;
                f.top = quad & 0xFFFF;
            }
            quad = f.left << 16 | f.top;
            return true;
        case 0x00C:  // IMAGE_SIZE
            if (write) {
                f.width = quad >> 16;
                f.height = quad & 0xFFFF;
            }
            quad = f.width << 16 | f.height;
            return true;
        case 0x010:  // COLOR_CODING_ID
            if (write) f.coding = quad >> 24;
            quad = f.coding << 24;
            return true;
        case 0x014:  // COLOR_CODING_INQ: MONO8 and MONO16
            quad = 0x80000000u >> MONO8_CODING | 0x80000000u >> MONO16_CODING;
            return !write;
        case 0x034:  // PIXEL_NUMBER_INQ
            quad = f.width * f.height;
            return !write;
        case 0x038:  // TOTAL_BYTES_HI_INQ
            quad = 0;
            return !write;
        case 0x03C:  // TOTAL_BYTES_LO_INQ
            quad = image_bytes(f);
            return !write;
        case 0x040:  // PACKET_PARA_INQ
            quad = PACKET_UNIT << 16 | PACKET_MAX;
            return !write;
        case 0x044:  // BYTE_PER_PACKET: the packet size set, and the one recommended
            if (write) f.packet = quad >> 16;
            quad = f.packet << 16 | PACKET_MAX;
            return true;
        case 0x048:  // PACKET_PER_FRAME_INQ
            quad = (image_bytes(f) + packet - 1) / packet;
            return !write;
        case 0x04C:  // UNIT_POSITION_INQ
            quad = LEFT_UNIT << 16 | TOP_UNIT;
            return !write;
        case 0x054:  // DATA_DEPTH_INQ
            quad = s.reports_depth ? 16u << 24 : 0;
            return !write;
        default:  // frame interval, colour filter, value setting (no handshake): none
            if (write) return offset < FORMAT7_BLOCK;
            quad = 0;
            return offset < FORMAT7_BLOCK;
    }
}

// Serves one quadlet read or write at an offset from 0xFFFFF0000000. Returns false for an
// address the camera does not answer.
bool access(State& s, bool write, std::uint32_t offset, std::uint32_t& quad) {
    if (offset >= FORMAT7_BASE && offset < FORMAT7_BASE + FORMAT7_MODES * FORMAT7_BLOCK) {
        const std::uint32_t relative = offset - FORMAT7_BASE;
        return format7_access(s, static_cast<int>(relative / FORMAT7_BLOCK), write,
                              relative % FORMAT7_BLOCK, quad);
    }
    if (offset >= CONFIG_ROM && offset < CONFIG_ROM + 4 * s.rom.size()) {
        if (write) return false;
        quad = s.rom[(offset - CONFIG_ROM) / 4];
        return true;
    }
    if (offset >= COMMAND_BASE && offset < COMMAND_BASE + COMMAND_SIZE) {
        const std::uint32_t reg = offset - COMMAND_BASE;
        if (write) {
            write_register(s, reg, quad);
        } else {
            const auto it = s.registers.find(reg);
            quad = it == s.registers.end() ? 0 : it->second;
        }
        return true;
    }
    return false;
}

void fill_frame(const State& s, std::uint64_t frame, unsigned char* out, int length) {
    std::memset(out, 0, static_cast<std::size_t>(length));
    const auto reg = [&s](std::uint32_t offset) {
        const auto it = s.registers.find(offset);
        return it == s.registers.end() ? 0u : it->second;
    };
    if (reg(REG_VIDEO_FORMAT) >> 29 == 7) {
        // A Format 7 frame: the region's samples, the sensor's (or, binned, the binned
        // sensor's) positions from its corner.
        const Format7& f = s.format7[std::min<std::uint32_t>(reg(REG_VIDEO_MODE) >> 29, 1)];
        const std::uint32_t bpp = bytes_per_pixel(f);
        for (std::uint32_t y = 0; y < f.height; ++y) {
            for (std::uint32_t x = 0; x < f.width; ++x) {
                const std::size_t k = static_cast<std::size_t>(y) * f.width + x;
                if (bpp * (k + 1) > static_cast<std::size_t>(length)) return;
                const std::uint16_t v =
                    sample(frame, static_cast<int>(f.left + x), static_cast<int>(f.top + y));
                if (bpp == 1) {
                    out[k] = static_cast<unsigned char>(v >> 4);
                } else {
                    out[2 * k] = static_cast<unsigned char>(v >> 8);
                    out[2 * k + 1] = static_cast<unsigned char>(v & 0xFF);
                }
            }
        }
        return;
    }
    const int bytes = std::min<int>(length, static_cast<int>(FRAME_BYTES));
    for (int k = 0; 2 * k + 1 < bytes; ++k) {
        const std::uint16_t v = sample(frame, k % 640, k / 640);
        out[2 * k] = static_cast<unsigned char>(v >> 8);  // most significant byte first
        out[2 * k + 1] = static_cast<unsigned char>(v & 0xFF);
    }
}

}  // namespace

void reset(Fault fault, bool reports_depth) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.fault_from_environment_read = true;
    s.fault = fault;
    s.reports_depth = reports_depth;
    s.rom = config_rom(reports_depth);
    s.pending.clear();
    power_on(s);
}

std::uint32_t command_register(std::uint32_t offset) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.registers.find(offset);
    return it == s.registers.end() ? 0 : it->second;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> command_writes() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.writes;
}

std::uint16_t sample(std::uint64_t frame, int x, int y) {
    const unsigned mask = state().reports_depth ? 0xFFFF : 0x0FFF;
    return static_cast<std::uint16_t>((3u * x + 5u * y + 7u * frame) & mask);
}

std::uint64_t frames_sent() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.frames;
}

}  // namespace usb_camera

using usb_camera::Fault;
using usb_camera::state;

// --- the libusb functions libdc1394 imports ----------------------------------------------

extern "C" {

int libusb_init(libusb_context** context) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    usb_camera::read_fault_from_environment(s);
    if (s.fault == Fault::init_fails) return LIBUSB_ERROR_OTHER;
    *context = &s.contexts[s.next_context++ % 8];
    return 0;
}

void libusb_exit(libusb_context*) {}

ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto** devices = static_cast<libusb_device**>(std::calloc(2, sizeof(libusb_device*)));
    const bool present = s.fault != Fault::absent;
    if (present) devices[0] = &s.device;
    *list = devices;
    return present ? 1 : 0;
}

void libusb_free_device_list(libusb_device** list, int) {
    std::free(list);
}

int libusb_get_device_descriptor(libusb_device*, libusb_device_descriptor* descriptor) {
    std::memset(descriptor, 0, sizeof *descriptor);
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->idVendor = usb_camera::VENDOR;
    descriptor->idProduct = usb_camera::PRODUCT;
    descriptor->bNumConfigurations = 1;
    return 0;
}

uint8_t libusb_get_bus_number(libusb_device*) {
    return 1;
}
uint8_t libusb_get_device_address(libusb_device*) {
    return 7;
}
int libusb_get_device_speed(libusb_device*) {
    return LIBUSB_SPEED_HIGH;
}

int libusb_get_active_config_descriptor(libusb_device*, libusb_config_descriptor** config) {
    // One interface with the bulk endpoint 0x81 that frames arrive on.
    static libusb_endpoint_descriptor endpoint{};
    static libusb_interface_descriptor setting{};
    static libusb_interface interface {};
    static libusb_config_descriptor descriptor{};
    endpoint.bEndpointAddress = 0x81;
    endpoint.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
    setting.bNumEndpoints = 1;
    setting.endpoint = &endpoint;
    interface.altsetting = &setting;
    interface.num_altsetting = 1;
    descriptor.bNumInterfaces = 1;
    descriptor.interface = &interface;
    *config = &descriptor;
    return 0;
}

libusb_device* libusb_get_device(libusb_device_handle* handle) {
    return handle->device;
}

int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    *handle = new libusb_device_handle{device};
    return 0;
}

void libusb_close(libusb_device_handle* handle) {
    delete handle;
}

int libusb_set_configuration(libusb_device_handle*, int) {
    return 0;
}
int libusb_claim_interface(libusb_device_handle*, int) {
    return 0;
}
int libusb_release_interface(libusb_device_handle*, int) {
    return 0;
}
int libusb_reset_device(libusb_device_handle*) {
    return 0;
}

int libusb_control_transfer(libusb_device_handle*, uint8_t request_type, uint8_t request,
                            uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                            unsigned int) {
    // IIDC over USB: request 0x7f reaches 0xFFFF'xxxx'xxxx, wIndex:wValue the low 32 bits;
    // quadlets travel little-endian.
    if (request != 0x7f || length % 4 != 0) return LIBUSB_ERROR_PIPE;
    const std::uint32_t address = std::uint32_t{index} << 16 | value;
    if (address < 0xF0000000u) return LIBUSB_ERROR_PIPE;
    const bool write = (request_type & 0x80) == 0;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (int q = 0; q < length / 4; ++q) {
        std::uint32_t quad = 0;
        if (write) {
            quad = std::uint32_t{data[4 * q]} | std::uint32_t{data[4 * q + 1]} << 8 |
                   std::uint32_t{data[4 * q + 2]} << 16 | std::uint32_t{data[4 * q + 3]} << 24;
        }
        if (!usb_camera::access(s, write, address - 0xF0000000u + 4 * q, quad)) {
            return q == 0 ? LIBUSB_ERROR_PIPE : 4 * q;
        }
        if (!write) {
            for (int b = 0; b < 4; ++b)
                data[4 * q + b] = static_cast<unsigned char>(quad >> (8 * b));
        }
    }
    return length;
}

libusb_transfer* libusb_alloc_transfer(int) {
    return static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer)));
}

void libusb_free_transfer(libusb_transfer* transfer) {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.pending.erase(std::remove(s.pending.begin(), s.pending.end(), transfer), s.pending.end());
    }
    std::free(transfer);
}

int libusb_submit_transfer(libusb_transfer* transfer) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.pending.push_back(transfer);
    return 0;
}

int libusb_handle_events_timeout(libusb_context*, timeval* tv) {
    auto& s = state();
    libusb_transfer* done = nullptr;
    {
        std::lock_guard lock(s.mutex);
        if (usb_camera::streaming(s) && s.fault != Fault::stall && !s.pending.empty()) {
            done = s.pending.front();
            s.pending.pop_front();
            usb_camera::fill_frame(s, s.frames++, done->buffer, done->length);
            done->status = s.fault == Fault::transfer_error ? LIBUSB_TRANSFER_ERROR
                                                            : LIBUSB_TRANSFER_COMPLETED;
            done->actual_length = s.fault == Fault::short_frame ? done->length / 2 : done->length;
        }
    }
    if (done != nullptr) {
        done->callback(done);  // outside the lock, as libusb calls it
        return 0;
    }
    const long wait_us = tv ? std::min<long>(tv->tv_sec * 1000000L + tv->tv_usec, 2000) : 2000;
    usleep(static_cast<useconds_t>(wait_us));
    return 0;
}

}  // extern "C"
