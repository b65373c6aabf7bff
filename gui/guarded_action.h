// The one place that catches what a button action lets escape.
#pragma once

#include <functional>
#include <string>

// Runs the action; a failure ends it alone and is reported on standard error with its name,
// so that the window keeps running. Nothing may escape a Qt slot.
void run_guarded_action(const std::string& action_name, const std::function<void()>& action);
