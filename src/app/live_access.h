// Who may use the live view's page, decided from each request's own headers: the Host a
// browser sent (no page of another site reaches the camera by a name of its own, as DNS
// rebinding would), its Origin and Sec-Fetch-Site (no page of another origin reads the frames
// or sets the camera) and the access token (what a non-loopback listen and every control
// request need).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What a request asks for.
enum class LiveResource {
    asset,    // the page's script and style sheet: nothing of the camera's
    page,     // the page, which carries the token
    view,     // frames, figures, stored files
    control,  // requests that set the camera or start an average
};

struct AccessPolicy {
    bool loopback_only = true;               // listening on a loopback address
    std::string token;                       // the access token
    std::vector<std::string> allowed_hosts;  // further names for Host, lower case
};

struct RequestHeaders {
    std::string_view method;
    std::string_view host;
    std::string_view origin;          // empty when absent
    std::string_view sec_fetch_site;  // empty when absent
    std::string_view sec_fetch_mode;
    std::string_view token;  // from the X-Camavg-Token header or the token parameter
};

enum class Access { allowed, unknown_host, cross_origin, needs_token };

Access judge_request(const AccessPolicy& policy, LiveResource resource,
                     const RequestHeaders& request);

// The host part of a Host header ("[::1]:8765" → "[::1]", "Lab-PC:80" → "lab-pc"), lower
// case; empty when the header is malformed.
std::string host_of(std::string_view host_header);

// Whether two tokens are equal, in a time that does not depend on where they differ.
bool same_token(std::string_view a, std::string_view b);

// A new random access token: 32 hexadecimal digits (128 bits). false when the system's
// randomness cannot be read.
bool make_access_token(std::string& token);

// The reason for a refusal, for the response's body.
const char* refusal_text(Access access);
