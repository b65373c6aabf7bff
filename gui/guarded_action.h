// The one place that catches what a button action lets escape.
#pragma once

#include <exception>
#include <functional>
#include <string>

using failure_handler = std::function<void(const std::exception& failure)>;

// Runs the action; a failure ends it alone and is reported on standard error with its name,
// so that the window keeps running. Nothing may escape a Qt slot. When given, on_failure is
// handed the failure once it has been reported, so that the window can show it too.
void run_guarded_action(const std::string& action_name, const std::function<void()>& action,
    const failure_handler& on_failure = {});
