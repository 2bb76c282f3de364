// Where an output would be written, as the writer resolves it: the checks that keep a run
// from writing over its own inputs, or two of its files over each other.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "output_file.h"
#include "temp_dir.h"

namespace {

class Destinations : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(dir / "in.tif", "input");
        write_file(dir / "other.tif", "another input");
        std::filesystem::create_symlink("in.tif", dir / "link");
        std::filesystem::create_symlink("link", dir / "chain");
        std::filesystem::create_hard_link(dir / "in.tif", dir / "hard");
        std::filesystem::create_directory(dir / "sub");
        std::filesystem::create_directory_symlink("..", dir / "sub" / "up");
        std::filesystem::create_symlink("new.tif", dir / "dangling");
        std::filesystem::create_symlink("dangling", dir / "dangling-chain");
        std::filesystem::create_symlink("../new.tif", dir / "sub" / "dangling");
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    }

    std::string at(const char* name) const { return (dir / name).string(); }

    TempDir dir;
};

TEST_F(Destinations, AnOutputWritesToAnInputThroughAnyName) {
    struct Case {
        const char* destination;
        const char* input;
        bool writes_to;
    };
    for (const Case& c : {
             Case{"in.tif", "in.tif", true},
             Case{"link", "in.tif", true},
             Case{"chain", "in.tif", true},
             Case{"hard", "in.tif", true},
             Case{"sub/up/in.tif", "in.tif", true},
             Case{"in.tif", "chain", true},
             Case{"fifo", "fifo", true},
             Case{"other.tif", "in.tif", false},
             Case{"dangling", "in.tif", false},  // creates new.tif
             Case{"new.tif", "in.tif", false},
             Case{"in.tif", "missing.tif", false},
         }) {
        EXPECT_EQ(output_writes_to(at(c.destination).c_str(), at(c.input).c_str()), c.writes_to)
            << c.destination << " -> " << c.input;
    }
}

TEST_F(Destinations, TwoNamesOfOneFileAreOneDestinationEvenBeforeItExists) {
    struct Case {
        const char* a;
        const char* b;
        bool coincide;
    };
    for (const Case& c : {
             Case{"dangling", "new.tif", true},
             Case{"dangling-chain", "new.tif", true},
             Case{"sub/dangling", "new.tif", true},  // relative to the link's own folder
             Case{"dangling", "sub/dangling", true},
             Case{"new.tif", "sub/up/new.tif", true},
             Case{"in.tif", "hard", true},
             Case{"in.tif", "chain", true},
             Case{"new.tif", "newer.tif", false},
             Case{"in.tif", "new.tif", false},
             Case{"dangling", "in.tif", false},
             Case{"sub/new.tif", "new.tif", false},
         }) {
        EXPECT_EQ(outputs_coincide(at(c.a).c_str(), at(c.b).c_str()), c.coincide)
            << c.a << " and " << c.b;
        EXPECT_EQ(outputs_coincide(at(c.b).c_str(), at(c.a).c_str()), c.coincide)
            << c.b << " and " << c.a;
    }
    // A relative name and an absolute one for the same place.
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_TRUE(outputs_coincide("dangling", at("new.tif").c_str()));
    EXPECT_TRUE(outputs_coincide("./new.tif", "new.tif"));
    std::filesystem::current_path(here);
}

}  // namespace
