#include "gvcp_probe.h"

#include <cstdint>

namespace genicam {

namespace {

// GVCP command header: key 0x42, flags (0x01: acknowledge), command, payload length and a
// request id, all big-endian; READREG's payload is the register's address.
constexpr std::uint8_t GVCP_KEY = 0x42;
constexpr std::uint8_t GVCP_ACK_REQUIRED = 0x01;
constexpr std::uint16_t READREG_CMD = 0x0080;
constexpr std::uint16_t READREG_ACK = 0x0081;
constexpr std::uint16_t PROBE_ID = 0x7A5E;

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

bool gvcp_camera_answers(GSocketAddress* device, int wait_ms) {
    GSocket* socket =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
    if (socket == nullptr) return true;  // cannot tell: not lost
    bool answered = false;
    if (g_socket_connect(socket, device, nullptr, nullptr)) {
        g_socket_set_timeout(socket, 0);
        std::uint8_t command[12] = {GVCP_KEY, GVCP_ACK_REQUIRED};
        put16(command + 2, READREG_CMD);
        put16(command + 4, 4);
        put16(command + 6, PROBE_ID);  // address 0: the version register
        for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
            GError* error = nullptr;
            if (g_socket_send(socket, reinterpret_cast<const gchar*>(command), sizeof command,
                              nullptr, &error) < 0) {
                g_clear_error(&error);
                break;
            }
            const gint64 deadline = g_get_monotonic_time() + gint64{wait_ms} * 1000 / 2;
            while (!answered) {
                const gint64 left = deadline - g_get_monotonic_time();
                if (left <= 0) break;
                if (!g_socket_condition_timed_wait(socket, G_IO_IN, left, nullptr, nullptr)) break;
                std::uint8_t ack[64];
                const gssize n = g_socket_receive(socket, reinterpret_cast<gchar*>(ack), sizeof ack,
                                                  nullptr, &error);
                if (n < 0) {
                    // A refusal (the port is closed) is an answer of a kind: nobody is there.
                    g_clear_error(&error);
                    g_object_unref(socket);
                    return false;
                }
                answered = n >= 8 && get16(ack + 2) == READREG_ACK && get16(ack + 6) == PROBE_ID;
            }
        }
    }
    g_object_unref(socket);
    return answered;
}

}  // namespace genicam
