// The daemon's start-up order, step by step.
#pragma once

#include "options.h"

// Runs the whole start-up; returns only when the daemon's steps are done (it then waits for
// ever). Exits the process with the documented statuses where a step ends the daemon.
[[noreturn]] void run_daemon(start_mode mode);
