// "camavg emva1288 capture|analyse DIR ...": characterising the camera the EMVA 1288 way.
#pragma once

// The subcommand's word on the command line.
inline constexpr const char* EMVA1288_COMMAND = "emva1288";

// argv[0] is the subcommand's word; returns the process's exit status.
int emva1288_main(int argc, const char* const* argv);
