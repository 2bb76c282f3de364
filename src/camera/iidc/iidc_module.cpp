// The iidc backend as a module of its own (backend_modules.h).
#include "backend_modules.h"
#include "iidc_camera.h"

const BackendModule camavg_backend_module{CAMAVG_BACKEND_INTERFACE, "iidc", iidc::make_camera};
