#include "backend_modules.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// dlerror()'s reason for the last failure, less the file name it starts with when that is
// the file's own (a missing dependency is named instead).
std::string load_failure(const std::string& path) {
    const char* message = dlerror();
    std::string reason = message != nullptr ? message : "unknown reason";
    if (reason.rfind(path + ": ", 0) == 0) reason.erase(0, path.size() + 2);
    return reason;
}

// The backend's factory from a loaded module, or nullptr with the reason.
MakeBackend* module_factory(void* module, const std::string& path, const BackendEntry& entry,
                            std::string& error) {
    const auto* found = static_cast<const BackendModule*>(dlsym(module, "camavg_backend_module"));
    if (found == nullptr) {
        error = path + " is no camavg camera module: " + load_failure(path);
    } else if (std::strcmp(found->interface, CAMAVG_BACKEND_INTERFACE) != 0) {
        error = path + " belongs to another build of camavg (its interface " + found->interface +
                ", this one's " + CAMAVG_BACKEND_INTERFACE + ")";
    } else if (found->name != entry.name || found->make == nullptr) {
        error = path + " is the module of --camera " + found->name + ", not of " +
                std::string(entry.name);
    } else {
        return found->make;
    }
    dlclose(module);
    return nullptr;
}

}  // namespace

MakeBackend* load_backend_module(const BackendEntry& entry, std::string& error) {
    const std::string camera = "--camera " + std::string(entry.name) + ": ";
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        error = camera + "its module " + std::string(entry.module) +
                " is looked for beside the executable, which /proc/self/exe does not name: " +
                ec.message();
        return nullptr;
    }
    const fs::path beside = executable.parent_path();
    const fs::path installed = (beside / CAMAVG_MODULE_DIR_FROM_EXE).lexically_normal();
    std::string missing;  // dlerror()'s reason for the first folder, where both lack it
    for (const fs::path& folder : {beside, installed}) {
        const std::string path = (folder / entry.module).string();
        // Every reference resolved now, so that a module that cannot work fails here, with
        // its reason, never partway through a run; its symbols kept to itself.
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module != nullptr) {
            MakeBackend* make = module_factory(module, path, entry, error);
            if (make == nullptr) error.insert(0, camera);
            return make;
        }
        const std::string reason = load_failure(path);
        if (fs::exists(path, ec) || ec) {
            error = camera + "cannot load its module " + path + ": " + reason;
            return nullptr;
        }
        if (missing.empty()) missing = reason;
    }
    error = camera + "its module " + std::string(entry.module) + " is neither beside the " +
            "executable in " + beside.string() + " nor in " + installed.string() + ": " + missing;
    return nullptr;
}
