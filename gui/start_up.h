// Start-up: the command line, the error log, the main window and the event loop, in that order.
#pragma once

#include "gui/main_window.h"

// Takes main's arguments. Returns the exit status: 0 once the window has been closed or
// after --help or --version, 2 for a command line it refuses (with the usage on standard
// error, before any log or window is made), and another non-zero status when start-up
// failed, in which case the failure is on standard error and no window was shown.
int run_program(int argc, char* argv[], const main_window_settings& settings);
