// The genicam backend as a module of its own (backend_modules.h).
#include "backend_modules.h"
#include "genicam_camera.h"

const BackendModule camavg_backend_module{CAMAVG_BACKEND_INTERFACE, "genicam",
                                          genicam::make_camera};
