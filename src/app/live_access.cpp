#include "live_access.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (fold(a[k]) != fold(b[k])) return false;
    }
    return true;
}

bool ipv4_literal(const std::string& host, bool& loopback) {
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    loopback = (ntohl(a.s_addr) >> 24) == 127;
    return true;
}

bool ipv6_literal(const std::string& host, bool& loopback) {
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr a{};
    if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
    loopback = IN6_IS_ADDR_LOOPBACK(&a);
    return true;
}

// Whether the page may be reached by this Host. A name is only ever one that cannot be made
// to point elsewhere by another site: loopback's, or one given on the command line; an
// address literal names no site, so any is taken where the view listens beyond loopback.
bool host_allowed(const AccessPolicy& policy, std::string_view header) {
    const std::string host = host_of(header);
    if (host.empty()) return false;
    if (host == "localhost") return true;
    bool loopback = false;
    if (ipv4_literal(host, loopback) || ipv6_literal(host, loopback)) {
        return loopback || !policy.loopback_only;
    }
    return std::find(policy.allowed_hosts.begin(), policy.allowed_hosts.end(), host) !=
           policy.allowed_hosts.end();
}

}  // namespace

std::string host_of(std::string_view header) {
    std::string_view host = header;
    if (host.starts_with("[")) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return "";
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(":")) return "";
        host = host.substr(0, close + 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        if (host.find(':', colon + 1) != std::string_view::npos) return "";
        host = host.substr(0, colon);
    }
    const auto port_ok = [&] {
        const std::string_view rest = header.substr(host.size());
        if (rest.empty()) return true;
        if (rest.size() < 2 || rest.size() > 6) return false;
        return std::all_of(rest.begin() + 1, rest.end(),
                           [](char c) { return c >= '0' && c <= '9'; });
    };
    if (host.empty() || !port_ok()) return "";
    std::string out;
    for (const char c : host) {
        const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '[' || c == ']' ||
                          c == ':';
        if (!fine) return "";
        out += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    return out;
}

bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char difference = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        difference |= static_cast<unsigned char>(a[k] ^ b[k]);
    }
    return difference == 0;
}

bool make_access_token(std::string& token) {
    unsigned char bytes[16];
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t n = ::read(fd, bytes + have, sizeof bytes - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    static constexpr char DIGITS[] = "0123456789abcdef";
    token.clear();
    for (const unsigned char b : bytes) {
        token += DIGITS[b >> 4];
        token += DIGITS[b & 15];
    }
    return true;
}

Access judge_request(const AccessPolicy& policy, LiveResource resource,
                     const RequestHeaders& request) {
    if (!host_allowed(policy, request.host)) return Access::unknown_host;
    // A browser names the page that makes a request: only the live view's own may.
    if (!request.origin.empty()) {
        const std::string_view scheme = "http://";
        if (!request.origin.starts_with(scheme) ||
            !equal_ignoring_case(request.origin.substr(scheme.size()), request.host))
            return Access::cross_origin;
    }
    // Requests that carry no Origin (images, plain GETs) still say where they come from; only
    // going to the page itself, from a link or bookmark, may come from elsewhere.
    if (request.sec_fetch_site == "cross-site" || request.sec_fetch_site == "same-site") {
        const bool navigation = resource == LiveResource::page && request.method == "GET" &&
                                request.sec_fetch_mode == "navigate";
        if (!navigation) return Access::cross_origin;
    }
    const bool token_needed = resource == LiveResource::control ||
                              (!policy.loopback_only && resource != LiveResource::asset);
    if (token_needed && !same_token(request.token, policy.token)) return Access::needs_token;
    return Access::allowed;
}

const char* refusal_text(Access access) {
    switch (access) {
        case Access::allowed:
            return "";
        case Access::unknown_host:
            return "refused: the page is not served under this host name (camavg live "
                   "--allow-host NAME adds one)\n";
        case Access::cross_origin:
            return "refused: a request from another site's page\n";
        case Access::needs_token:
            return "refused: this needs the access token that camavg live printed with its "
                   "address\n";
    }
    return "refused\n";
}
