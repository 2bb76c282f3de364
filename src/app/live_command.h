// `camavg live`: the camera's live frames in a browser, for focusing, aligning and choosing
// an exposure before averaging.
#pragma once

inline constexpr const char* LIVE_COMMAND = "live";

// argv[0] is "live"; returns the exit status.
int live_main(int argc, const char* const* argv);
