// The cameras' modules (backend_modules.h), seen from the dynamic loader: what each kind of
// run maps (LD_DEBUG=files), which C++ runtime a module binds to (LD_DEBUG=bindings), and a
// module that is missing, broken or not a camera module. Every genicam run here names Aravis's
// in-process fake camera, so nothing is sent on any network, even where a module is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string camavg() {
    const char* exe = std::getenv("CAMAVG_EXE");
    if (exe == nullptr) throw std::runtime_error("CAMAVG_EXE is not set");
    return exe;
}
#ifdef CAMAVG_USB_CAMERA_EXE
const std::string USB_CAMERA_CAMAVG = CAMAVG_USB_CAMERA_EXE;  // links the simulated camera
#endif
#ifdef CAMAVG_LIVE_EXE
// The live view's program, camavg with its live command: it makes its cameras through the same
// table, and its C++ runtime is libstdc++.so, which cpp-httplib needs.
const std::string CAMAVG_LIVE = CAMAVG_LIVE_EXE;
#endif

// The files that the dynamic loader opened for a run, by their names (LD_DEBUG=files).
std::set<std::string> loaded_files(const std::string& ld_debug) {
    std::set<std::string> files;
    std::istringstream lines(ld_debug);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("file=");
        if (at == std::string::npos) continue;
        const std::string file = line.substr(at + 5, line.find(' ', at) - at - 5);
        files.insert(fs::path(file).filename().string());
    }
    return files;
}

bool loads(const std::set<std::string>& files, const std::string& library) {
    for (const std::string& file : files) {
        if (file.rfind(library, 0) == 0) return true;
    }
    return false;
}

ProcessResult run_with_ld_debug(const std::string& program, const std::vector<std::string>& args,
                                const fs::path& dir, const char* what) {
    ProcessOptions options;
    options.working_dir = dir;
    options.environment.emplace_back("LD_DEBUG", what);
    options.unset_environment.push_back("CAMAVG_TRACE");
    return run_process(program, args, options);
}

#ifdef CAMAVG_STATIC_LIBSTDCXX
constexpr bool CAMAVG_LINKS_ITS_RUNTIME = true;
#else
constexpr bool CAMAVG_LINKS_ITS_RUNTIME = false;
#endif

// Only the run of a camera maps its module and libraries; --version, --help and the simulated
// camera map none of them (nor a run of the other camera), in camavg and in camavg-live alike.
TEST(BackendModules, OnlyTheRunOfACameraMapsItsLibraries) {
    const std::vector<std::string> camera_libraries = {
        "camavg-genicam.so", "libaravis-0.8.so", "libglib-2.0.so", "libxml2.so",
        "camavg-iidc.so",    "libdc1394.so",     "libraw1394.so",  "libusb-1.0.so"};
    const std::vector<std::string> genicam_libraries = {
        "camavg-genicam.so", "libaravis-0.8.so", "libglib-2.0.so", "libxml2.so", "libusb-1.0.so"};
    struct Run {
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> loaded;  // of camera_libraries; none of the others
        bool runtime_linked_in;           // the program has libstdc++ in it
    };
    std::vector<Run> runs = {
        {camavg(), {"--version"}, {}, CAMAVG_LINKS_ITS_RUNTIME},
        {camavg(), {"--help"}, {}, CAMAVG_LINKS_ITS_RUNTIME},
        {camavg(), {"--camera", "sim", "-n", "2"}, {}, CAMAVG_LINKS_ITS_RUNTIME},
        {camavg(),
         {"--camera", "genicam:Fake_1", "-n", "2"},
         genicam_libraries,
         CAMAVG_LINKS_ITS_RUNTIME},
    };
#ifdef CAMAVG_USB_CAMERA_EXE
    // libusb itself is loaded for libdc1394, which binds to the simulated camera's functions.
    runs.push_back({USB_CAMERA_CAMAVG,
                    {"--camera", "iidc", "-n", "2"},
                    {"camavg-iidc.so", "libdc1394.so", "libraw1394.so", "libusb-1.0.so"},
                    CAMAVG_LINKS_ITS_RUNTIME});
    runs.push_back({USB_CAMERA_CAMAVG, {"--version"}, {}, CAMAVG_LINKS_ITS_RUNTIME});
#endif
#ifdef CAMAVG_LIVE_EXE
    runs.push_back({CAMAVG_LIVE, {"--version"}, {}, false});
    runs.push_back({CAMAVG_LIVE, {"--camera", "sim", "-n", "2"}, {}, false});
    runs.push_back(
        {CAMAVG_LIVE, {"--camera", "genicam:Fake_1", "-n", "2"}, genicam_libraries, false});
#endif
    for (const Run& run : runs) {
        TempDir dir;
        const ProcessResult r = run_with_ld_debug(run.program, run.args, dir.path(), "files");
        const std::string what = run.program + " " + run.args[0] + " " + run.args.back();
        ASSERT_EQ(r.exit_status, 0) << what << r.err;
        const std::set<std::string> files = loaded_files(r.err);
        ASSERT_TRUE(loads(files, "libc.so")) << what << ": no LD_DEBUG output\n" << r.err;
        for (const std::string& library : camera_libraries) {
            const bool expected =
                std::find(run.loaded.begin(), run.loaded.end(), library) != run.loaded.end();
            EXPECT_EQ(loads(files, library), expected) << what << ": " << library;
        }
        // Where the C++ runtime is linked in, only Aravis's own chain (libxml2, ICU) may bring
        // the shared one.
        if (run.runtime_linked_in && (run.loaded.empty() || loads(files, "camavg-iidc.so"))) {
            EXPECT_FALSE(loads(files, "libstdc++.so")) << what;
        }
    }
}

#ifdef CAMAVG_STATIC_LIBSTDCXX
// A module brings no C++ runtime of its own: every runtime symbol it uses (operator new, the
// exception support) binds to the runtime of the executable that loads it: camavg's static
// copy, never libstdc++.so, which Aravis's chain loads for ICU; camavg-live's libstdc++.so.
TEST(BackendModules, AModuleUsesTheExecutablesCxxRuntime) {
    struct Run {
        std::string program;
        std::vector<std::string> args;
        std::string module;
        std::string runtime;  // the file name of the executable's C++ runtime, or its start
    };
    std::vector<Run> runs = {
        {camavg(),
         {"--camera", "genicam:Fake_1", "-n", "1"},
         "camavg-genicam.so",
         fs::path(camavg()).filename().string()},
#ifdef CAMAVG_USB_CAMERA_EXE
        {USB_CAMERA_CAMAVG,
         {"--camera", "iidc", "-n", "1"},
         "camavg-iidc.so",
         fs::path(USB_CAMERA_CAMAVG).filename().string()},
#endif
#ifdef CAMAVG_LIVE_EXE
        {CAMAVG_LIVE,
         {"--camera", "genicam:Fake_1", "-n", "1"},
         "camavg-genicam.so",
         "libstdc++.so"},
#endif
    };
    const std::set<std::string> runtime_symbols = {"_Znwm", "__gxx_personality_v0",
                                                   "__cxa_begin_catch"};
    for (const Run& run : runs) {
        TempDir dir;
        const ProcessResult r = run_with_ld_debug(run.program, run.args, dir.path(), "bindings");
        const std::string what = run.program + " with " + run.module;
        ASSERT_EQ(r.exit_status, 0) << what << r.err;
        const bool runtime_linked_in = run.runtime.find("libstdc++") == std::string::npos;
        std::set<std::string> bound;  // of runtime_symbols, those the module bound
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            // "binding file FROM [0] to TO [0]: normal symbol `NAME' [VERSION]"
            const auto from = line.find("binding file ");
            const auto to = line.find(" to ");
            const auto symbol = line.find('`');
            if (from == std::string::npos || to == std::string::npos || symbol == std::string::npos)
                continue;
            if (line.find("/" + run.module + " ", from) > to) continue;
            const std::string target = line.substr(to + 4, line.find(' ', to + 4) - to - 4);
            const std::string name = line.substr(symbol + 1, line.find('\'', symbol) - symbol - 1);
            if (runtime_linked_in) {
                EXPECT_EQ(target.find("libstdc++"), std::string::npos) << what << ": " << name;
            }
            if (runtime_symbols.count(name) != 0) {
                EXPECT_EQ(fs::path(target).filename().string().rfind(run.runtime, 0), 0u)
                    << what << ": " << name << " bound to " << target;
                bound.insert(name);
            }
        }
        EXPECT_EQ(bound, runtime_symbols) << what << ": bindings not seen\n" << r.err;
    }
}
#endif

// Copies of camavg in a folder of their own, with what the test puts beside them or in the
// module folder of their install layout (bin/CAMAVG_MODULE_DIR_FROM_EXE), both inside it.
class MissingOrBrokenModule : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(installed);
        fs::copy_file(camavg(), bin / "camavg");
    }

    ProcessResult run(const std::string& camera) {
        ProcessOptions options;
        options.working_dir = dir.path();
        options.unset_environment.push_back("CAMAVG_TRACE");
        return run_process((bin / "camavg").string(), {"--camera", camera, "-n", "1"}, options);
    }

    TempDir dir;
    const fs::path bin = dir / "bin";
    const fs::path installed = (bin / CAMAVG_MODULE_DIR_FROM_EXE).lexically_normal();
};

// Each failure names the file and says why, with exit status 2 as for any camera that cannot
// be made, before any camera is touched and with nothing stored; never a crash.
TEST_F(MissingOrBrokenModule, IsAClearUsageError) {
    struct Case {
        std::string name;
        std::string camera;
        std::string beside;  // what is put beside the executable as camavg-genicam.so, if any
        std::string message;
    };
    const std::string genicam = "camavg: --camera genicam: ";
    const std::string module_beside = (bin / "camavg-genicam.so").string();
    std::vector<Case> cases = {
        {"missing", "genicam:Fake_1", "",
         genicam + "its module camavg-genicam.so is neither beside the executable in " +
             bin.string() + " nor in " + installed.string() +
             ": cannot open shared object file: No such file or directory\n"},
        {"not a shared object", "genicam:Fake_1", "text",
         genicam + "cannot load its module " + module_beside + ": file too short\n"},
        {"no camera module", "genicam:Fake_1", CAMAVG_FOREIGN_LIBRARY,
         genicam + module_beside +
             " is no camavg camera module: undefined symbol: camavg_backend_module\n"},
#ifdef CAMAVG_IIDC_MODULE_FILE
        {"the other camera's module", "genicam:Fake_1", CAMAVG_IIDC_MODULE_FILE,
         genicam + module_beside + " is the module of --camera iidc, not of genicam\n"},
        {"missing iidc", "iidc", "",
         "camavg: --camera iidc: its module camavg-iidc.so is neither beside the executable "
         "in " +
             bin.string() + " nor in " + installed.string() +
             ": cannot open shared object file: No such file or directory\n"},
#endif
    };
    for (const Case& c : cases) {
        fs::remove(bin / "camavg-genicam.so");
        if (c.beside == "text") {
            write_file(bin / "camavg-genicam.so", "not a module\n");
        } else if (!c.beside.empty()) {
            fs::copy_file(c.beside, bin / "camavg-genicam.so");
        }
        const ProcessResult r = run(c.camera);
        EXPECT_EQ(r.exit_status, 2) << c.name << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, c.message) << c.name;
        EXPECT_FALSE(fs::exists(dir / "test.png")) << c.name;
    }
}

// The install's module folder is the second place looked in; a module beside the executable
// comes first, a broken one too: it is reported, not passed over.
TEST_F(MissingOrBrokenModule, TheInstallFolderIsLookedInAfterTheExecutablesOwn) {
    fs::copy_file(CAMAVG_GENICAM_MODULE_FILE, installed / "camavg-genicam.so");
    const ProcessResult found = run("genicam:Fake_1");
    EXPECT_EQ(found.exit_status, 0) << found.err;
    EXPECT_TRUE(fs::exists(dir / "test.png"));

    write_file(bin / "camavg-genicam.so", "not a module\n");
    const ProcessResult broken = run("genicam:Fake_1");
    EXPECT_EQ(broken.exit_status, 2);
    EXPECT_NE(broken.err.find("cannot load its module " + (bin / "camavg-genicam.so").string()),
              std::string::npos)
        << broken.err;
}

}  // namespace
