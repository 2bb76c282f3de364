// The progress line on terminals that erase with "\033[K" and on those that show it as text.
#include <gtest/gtest.h>

#include <string>

#include "progress.h"

namespace {

std::string draw(bool erases_lines) {
    ::testing::internal::CaptureStderr();
    {
        Progress progress(1000, true, erases_lines);
        progress.update(1000);  // the last frame is always drawn
        progress.clear();
    }
    return ::testing::internal::GetCapturedStderr();
}

TEST(Progress, ClearsWithTheEscapeOrWithSpaces) {
    const std::string escaped = draw(true);
    EXPECT_EQ(escaped.rfind("\r\033[Kframe 1000 of 1000, ", 0), 0u) << escaped;
    EXPECT_TRUE(escaped.ends_with("\r\033[K")) << escaped;

    const std::string plain = draw(false);
    EXPECT_EQ(plain.find('\033'), std::string::npos) << plain;
    ASSERT_EQ(plain.rfind("\rframe 1000 of 1000, ", 0), 0u) << plain;
    // Cleared by as many spaces as the line had, between carriage returns.
    const std::size_t line = plain.find('\r', 1) - 1;
    std::string blank(line + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    EXPECT_EQ(plain.substr(line + 1), blank) << plain;
}

}  // namespace
