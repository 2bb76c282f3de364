#include "gvcp_probe.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace genicam {

namespace {

// GVCP command header: key 0x42, flags (0x01: acknowledge), command, payload length and a
// request id, all big-endian; READREG's payload is the register's address.
constexpr std::uint8_t GVCP_KEY = 0x42;
constexpr std::uint8_t GVCP_ACK_REQUIRED = 0x01;
constexpr std::uint16_t READREG_CMD = 0x0080;
constexpr std::uint16_t READREG_ACK = 0x0081;
constexpr std::uint16_t READMEM_CMD = 0x0084;
constexpr std::uint16_t READMEM_ACK = 0x0085;
constexpr std::uint16_t PROBE_ID = 0x7A5E;
constexpr std::uint32_t FIRST_URL = 0x0200;  // bootstrap register: 512 bytes of text
constexpr std::uint16_t URL_BYTES = 512;

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

// Sends a GVCP command and waits for its acknowledgement (`ack_command`, our request id, at
// least `least` bytes), two tries of about wait_ms / 2 each, other datagrams passed over. The
// bytes of the acknowledgement, into `ack`; 0 when none came (a refusal, as a closed port
// gives, is an answer of a kind: nobody is there); -1 when no socket could be made.
gssize exchange(GSocketAddress* device, const std::uint8_t* command, std::size_t size,
                std::uint16_t ack_command, gssize least, std::uint8_t* ack, std::size_t ack_size,
                int wait_ms) {
    GSocket* socket =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
    if (socket == nullptr) return -1;
    gssize answer = 0;
    if (g_socket_connect(socket, device, nullptr, nullptr)) {
        g_socket_set_timeout(socket, 0);
        for (int attempt = 0; attempt < 2 && answer == 0; ++attempt) {
            GError* error = nullptr;
            if (g_socket_send(socket, reinterpret_cast<const gchar*>(command), size, nullptr,
                              &error) < 0) {
                g_clear_error(&error);
                break;
            }
            const gint64 deadline = g_get_monotonic_time() + gint64{wait_ms} * 1000 / 2;
            while (answer == 0) {
                const gint64 left = deadline - g_get_monotonic_time();
                if (left <= 0) break;
                if (!g_socket_condition_timed_wait(socket, G_IO_IN, left, nullptr, nullptr)) break;
                const gssize n = g_socket_receive(socket, reinterpret_cast<gchar*>(ack), ack_size,
                                                  nullptr, &error);
                if (n < 0) {
                    g_clear_error(&error);
                    g_object_unref(socket);
                    return 0;
                }
                if (n >= least && get16(ack + 2) == ack_command && get16(ack + 6) == PROBE_ID)
                    answer = n;
            }
        }
    }
    g_object_unref(socket);
    return answer;
}

// Reads `count` bytes (a multiple of 4, at most 512) of the camera's memory at `address`
// with READMEM. false when no answer came.
bool read_memory(GSocketAddress* device, std::uint32_t address, std::uint16_t count,
                 std::uint8_t* out, int wait_ms) {
    std::uint8_t command[16] = {GVCP_KEY, GVCP_ACK_REQUIRED};
    put16(command + 2, READMEM_CMD);
    put16(command + 4, 8);
    put16(command + 6, PROBE_ID);
    put32(command + 8, address);
    put16(command + 14, count);
    std::uint8_t ack[12 + URL_BYTES];
    if (exchange(device, command, sizeof command, READMEM_ACK, 12 + count, ack, sizeof ack,
                 wait_ms) <= 0)
        return false;
    std::memcpy(out, ack + 12, count);
    return true;
}

}  // namespace

bool genicam_xml_url_acceptable(GSocketAddress* device, std::string& problem) {
    std::uint8_t bytes[URL_BYTES + 1] = {};
    if (!read_memory(device, FIRST_URL, URL_BYTES, bytes, 2000)) {
        problem = "the camera did not answer a read of its description's address";
        return false;
    }
    const std::string url(reinterpret_cast<const char*>(bytes));
    std::string shown;
    for (const char c : url.substr(0, 120)) shown += c >= 0x20 && c < 0x7F ? c : '?';
    const auto scheme_end = url.find(':');
    std::string scheme = url.substr(0, scheme_end == std::string::npos ? 0 : scheme_end);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme != "local") {
        problem = "the camera names its description '" + shown +
                  "', not one in its own memory (Local:): refused, as it could make this "
                  "machine read any of its files or download one";
        return false;
    }
    // Local:NAME;ADDRESS;LENGTH, the numbers in hexadecimal, maybe followed by ?... options.
    const auto first = url.find(';');
    const auto second = first == std::string::npos ? first : url.find(';', first + 1);
    if (second == std::string::npos) {
        problem = "the camera's description address '" + shown + "' is not NAME;ADDRESS;LENGTH";
        return false;
    }
    char* end = nullptr;
    const unsigned long long length = std::strtoull(url.c_str() + second + 1, &end, 16);
    if (end == url.c_str() + second + 1) {
        problem = "the camera's description address '" + shown + "' has no length";
        return false;
    }
    if (length > MAX_GENICAM_XML_BYTES) {
        problem = "the camera's description is " + std::to_string(length) +
                  " bytes, more than the " + std::to_string(MAX_GENICAM_XML_BYTES >> 20) +
                  " MiB taken from a camera";
        return false;
    }
    return true;
}

bool gvcp_camera_answers(GSocketAddress* device, int wait_ms) {
    std::uint8_t command[12] = {GVCP_KEY, GVCP_ACK_REQUIRED};
    put16(command + 2, READREG_CMD);
    put16(command + 4, 4);
    put16(command + 6, PROBE_ID);  // address 0: the version register
    std::uint8_t ack[64];
    const gssize n =
        exchange(device, command, sizeof command, READREG_ACK, 8, ack, sizeof ack, wait_ms);
    return n != 0;  // no socket (-1): cannot tell, so not lost
}

}  // namespace genicam
