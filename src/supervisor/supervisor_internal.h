// Shared inside the supervisor's folder.
#pragma once

#include "supervisor/supervisor.h"

// Sleeps through ctx.sleep_s when a test set one.
void vwatch_sleep(const vwatch_context& ctx, int seconds);
