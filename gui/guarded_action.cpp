#include "gui/guarded_action.h"

#include <exception>
#include <iostream>

namespace {

void report_failure(const std::string& action_name, const std::string& failure_text)
{
    std::cerr << "Vantrelle: the action \"" << action_name << "\" failed: " << failure_text
              << std::endl;
}

}

void run_guarded_action(const std::string& action_name, const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& failure) {
        report_failure(action_name, failure.what());
    } catch (...) {
        report_failure(action_name, "a failure that carries no description");
    }
}
