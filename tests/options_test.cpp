#include "options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

ParsedCommandLine parse(std::vector<const char*> args) {
    args.insert(args.begin(), "camavg");
    return parse_options(static_cast<int>(args.size()), args.data());
}

TEST(Options, DefaultsOrderAndOverriding) {
    struct Case {
        std::vector<const char*> args;
        int shutter, frames;
    };
    for (const Case& c : {
             Case{{}, 20, 1},
             Case{{"-s", "300", "-n", "4"}, 300, 4},
             Case{{"-n", "4", "-s", "300"}, 300, 4},
             Case{{"-s", "1", "-n", "2", "-s", "3"}, 3, 2},
             Case{{"-s", "0", "-n", "2147483647"}, 0, 2147483647},
             Case{{"-s", "4095", "-n", "+7"}, 4095, 7},
         }) {
        const ParsedCommandLine p = parse(c.args);
        ASSERT_EQ(p.command, Command::run) << p.error;
        EXPECT_EQ(p.options.shutter, c.shutter);
        EXPECT_EQ(p.options.frames, c.frames);
    }
}

TEST(Options, OutputCameraAndScenario) {
    const ParsedCommandLine p =
        parse({"-o", "dark.png", "--camera", "sim", "--scenario=flat.scenario"});
    ASSERT_EQ(p.command, Command::run) << p.error;
    EXPECT_EQ(p.options.output, "dark.png");
    EXPECT_EQ(p.options.camera, "sim");
    EXPECT_EQ(p.options.scenario, std::filesystem::path("flat.scenario"));

    const ParsedCommandLine defaults = parse({});
    EXPECT_EQ(defaults.options.output, "test.png");
    EXPECT_EQ(defaults.options.camera, "");
    EXPECT_FALSE(defaults.options.scenario);
}

TEST(Options, BadCommandLinesAreRefusedWithTheProblemNamed) {
    struct Case {
        std::vector<const char*> args;
        const char* error;
    };
    for (const Case& c : {
             Case{{"-s"}, "option -s needs a value"},
             Case{{"-n", "3", "-o"}, "option -o needs a value"},
             Case{{"-s", "-n", "7"}, "invalid value '-n' for -s"},
             Case{{"-n", "x"}, "invalid value 'x' for -n: expected a whole number from 1"},
             Case{{"-n", "0"}, "invalid value '0' for -n"},
             Case{{"-n", "-3"}, "invalid value '-3' for -n"},
             Case{{"-s", "+-0"}, "invalid value '+-0' for -s"},
             Case{{"-n", "++1"}, "invalid value '++1' for -n"},
             Case{{"-n", "2147483648"}, "invalid value '2147483648' for -n"},
             Case{{"-s", "70000"},
                  "invalid value '70000' for -s: expected a whole number from 0 to 4095"},
             Case{{"-s", "4096"}, "invalid value '4096' for -s"},
             Case{{"-s", "12abc"}, "invalid value '12abc' for -s"},
             Case{{"-s", " 12"}, "invalid value ' 12' for -s"},
             Case{{"-s", ""}, "invalid value '' for -s"},
             Case{{"-o", ""}, "option -o needs a non-empty value"},
             Case{{"--camera="}, "option --camera needs a non-empty value"},
             Case{{"-x"}, "unknown option '-x'"},
             Case{{"--shutter", "5"}, "unknown option '--shutter'"},
             Case{{"300"}, "unexpected argument '300'"},
         }) {
        const ParsedCommandLine p = parse(c.args);
        EXPECT_EQ(p.command, Command::error) << c.error;
        EXPECT_EQ(p.error.rfind(c.error, 0), 0u) << p.error;
    }
}

// A combine's method, its memory and the --rejected file, with what cannot go together
// refused before anything is touched.
TEST(Options, CombineMemoryAndRejected) {
    const ParsedCommandLine defaults = parse({});
    EXPECT_EQ(defaults.options.combine.method, CombineMethod::mean);
    EXPECT_EQ(defaults.options.memory_bytes, DEFAULT_MEMORY_BYTES);

    const ParsedCommandLine p = parse(
        {"--combine", "sigma-clip:2:4", "--memory", "64M", "--rejected", "r.png", "-n", "65535"});
    ASSERT_EQ(p.command, Command::run) << p.error;
    EXPECT_EQ(p.options.combine.method, CombineMethod::sigma_clip);
    EXPECT_EQ(p.options.combine.low_millionths, 2000000u);
    EXPECT_EQ(p.options.combine.high_millionths, 4000000u);
    EXPECT_EQ(p.options.combine.iterations, 5);
    EXPECT_EQ(p.options.memory_bytes, 64u << 20);
    EXPECT_EQ(p.options.rejected, "r.png");

    struct Size {
        const char* text;
        std::uint64_t bytes;  // 0: refused
    };
    for (const Size& c : {Size{"1M", 1u << 20}, Size{"1048576", 1u << 20}, Size{"3GiB", 3ull << 30},
                          Size{"2048K", 2u << 20}, Size{"1T", 1ull << 40}, Size{"1023K", 0},
                          Size{"1048575", 0}, Size{"0", 0}, Size{"-1M", 0}, Size{"1.5G", 0},
                          Size{"M", 0}, Size{"1MB", 0}, Size{"2000T", 0}, Size{"", 0}}) {
        const ParsedCommandLine m = parse({"--memory", c.text});
        EXPECT_EQ(m.command == Command::run, c.bytes != 0) << c.text << ": " << m.error;
        if (c.bytes != 0) {
            EXPECT_EQ(m.options.memory_bytes, c.bytes) << c.text;
        }
    }

    struct Refused {
        std::vector<const char*> args;
        const char* error;
    };
    for (const Refused& c : {
             Refused{{"--rejected", "r.png"},
                     "--rejected needs a method that rejects samples: --combine sigma-clip, "
                     "sigma-clip-mad or minmax"},
             Refused{{"--combine", "median", "--rejected", "r.png"}, "--rejected needs a method"},
             Refused{{"--combine", "median", "-n", "65536"},
                     "--combine median keeps every frame: at most 65535 frames (-n)"},
             Refused{{"--combine", "trimmed"},
                     "invalid value 'trimmed' for --combine: expected mean, median, sigma-clip, "
                     "sigma-clip-mad or minmax"},
             Refused{{"--combine", "minmax:3"}, "invalid value 'minmax:3' for --combine"},
             Refused{{"--memory", "lots"}, "invalid value 'lots' for --memory"},
         }) {
        const ParsedCommandLine r = parse(c.args);
        EXPECT_EQ(r.command, Command::error) << c.error;
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    }
    // The mean keeps nothing: any frame count.
    EXPECT_EQ(parse({"--combine", "mean", "-n", "2147483647"}).command, Command::run);
}

TEST(Options, HelpAndVersionWinWherever) {
    EXPECT_EQ(parse({"-h"}).command, Command::help);
    EXPECT_EQ(parse({"-n", "3", "--help"}).command, Command::help);
    EXPECT_EQ(parse({"--version"}).command, Command::version);
}

}  // namespace
