// The daemon's command line.
#pragma once

enum class start_mode { normal, reload, print_version };

// Options count only when they are the only argument; anything else starts normally.
start_mode parse_options(int argc, const char* const* argv);
