// Start-up: the error log, the main window and the event loop, in that order.
#pragma once

#include "gui/main_window.h"

// Returns the exit status: 0 once the window has been closed, non-zero when start-up failed,
// in which case the failure is on standard error and no window was shown.
int run_program(char* program_name, const main_window_settings& settings);
