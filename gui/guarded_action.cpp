/*
 * Runs an action and stops whatever it throws. The failure is printed first and then handed to the
 * optional handler, so it is on record even if the handler fails too.
 */
#include "gui/guarded_action.h"

#include <iostream>
#include <stdexcept>

namespace {

void print_failure(const std::string& action_name, const std::string& failure_text)
{
    std::cerr << "Vantrelle: the action \"" << action_name << "\" failed: " << failure_text
              << std::endl;
}

// The handler runs inside a catch block, where a second failure would escape the slot.
void report_failure(const std::string& action_name, const std::exception& failure,
    const failure_handler& on_failure)
{
    print_failure(action_name, failure.what());
    // Calling an empty std::function would itself throw.
    if (!on_failure)
        return;
    try {
        on_failure(failure);
    } catch (...) {
        print_failure(action_name, "its failure could not be shown in the window");
    }
}

}

void run_guarded_action(const std::string& action_name, const std::function<void()>& action,
    const failure_handler& on_failure)
{
    try {
        action();
    } catch (const std::exception& failure) {
        report_failure(action_name, failure, on_failure);
    } catch (...) {
        report_failure(
            action_name, std::runtime_error("a failure that carries no description"), on_failure);
    }
}
