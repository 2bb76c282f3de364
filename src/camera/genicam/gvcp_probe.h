// Whether a GigE Vision camera still answers: one register read of its bootstrap (the
// version register, readable by any application) from a socket of our own, with a short
// wait. Aravis's own reads retry for seconds; a camera that is gone should be known sooner.
#pragma once

#include <gio/gio.h>

namespace genicam {

// True when the camera at `device` (its GVCP address and port) answered within about
// `wait_ms` (two tries); false when it did not or refused.
bool gvcp_camera_answers(GSocketAddress* device, int wait_ms);

}  // namespace genicam
