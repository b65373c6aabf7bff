// Holding back a request to close the main window while a job runs.
#pragma once

#include <functional>

class QWidget;

// Runs the job; a request to close the window made meanwhile takes effect once it has ended.
// The job's message boxes run nested event loops, where a close would otherwise either close
// the window under the running job or, from the window manager, be dropped as blocked input.
void run_holding_close_requests(QWidget* window, const std::function<void()>& job);
