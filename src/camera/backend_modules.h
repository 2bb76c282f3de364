// Camera backends in modules of their own (Linux): each backend that needs outside libraries
// (Aravis, libdc1394) is a loadable module, camavg-NAME.so, that the executable loads only when
// its camera is asked for, so that every other run, --help and --version among them, maps none
// of those libraries. A module calls back into the executable that loads it (the CameraBackend
// base, statuses, pixel formats): the executables that load modules export their symbols, and
// a module holds none of camavg's own code but its backend's.
//
// A module is looked for beside the executable (its real path, /proc/self/exe), then in the
// install's module folder as seen from there (CAMAVG_MODULE_DIR_FROM_EXE: bin/../lib/camavg).
#pragma once

#include <string>

#include "backends.h"

// What a module exports, under the name camavg_backend_module.
struct BackendModule {
    // The interface between the executable and its modules that the module was built against
    // (CAMAVG_BACKEND_INTERFACE): a module of another build is refused, never called.
    const char* interface;
    const char* name;  // its backend's name in the table
    MakeBackend* make;
};

// Defined by each module (genicam/genicam_module.cpp ...), with CAMAVG_BACKEND_INTERFACE.
extern "C" const BackendModule camavg_backend_module;

// Loads the module of `entry` (it stays loaded) and returns its backend's factory; on failure
// nullptr with a one-line reason that names the file: missing, unloadable (dlerror()'s reason)
// or no module of this build's.
MakeBackend* load_backend_module(const BackendEntry& entry, std::string& error);
