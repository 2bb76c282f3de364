// Whether a GigE Vision camera still answers: one register read of its bootstrap (the
// version register, readable by any application) from a socket of our own, with a short
// wait. Aravis's own reads retry for seconds; a camera that is gone should be known sooner.
#pragma once

#include <gio/gio.h>

#include <string>

namespace genicam {

// True when the camera at `device` (its GVCP address and port) answered within about
// `wait_ms` (two tries); false when it did not or refused.
bool gvcp_camera_answers(GSocketAddress* device, int wait_ms);

// The largest GenICam description taken from a camera.
inline constexpr unsigned long long MAX_GENICAM_XML_BYTES = 64ull << 20;

// Whether the description the camera at `device` names in its bootstrap registers (the first
// URL, at 0x200) may be read: only from the camera's own memory ("Local:"), of at most
// MAX_GENICAM_XML_BYTES. A "File:" URL would have the camera choose a file of this machine to
// be read as its description, and an "http:" one a download. false with the reason.
bool genicam_xml_url_acceptable(GSocketAddress* device, std::string& problem);

}  // namespace genicam
