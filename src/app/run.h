// One run of camavg, from the command line to the stored image.
#pragma once

#include <string>

#include "options.h"

// A message with its control bytes escaped, so that a file name or a scenario line cannot
// write to the terminal.
std::string printable(const std::string& text);

// The UTC time now, ISO 8601 with milliseconds.
std::string utc_now();

// The live view's command, in the program that has it (camavg-live); camavg itself starts
// that program for `camavg live`.
void set_live_command(int (*live)(int argc, const char* const* argv));

// Parses the command line and runs the command it names; returns the exit status.
int camavg_main(int argc, const char* const* argv);
