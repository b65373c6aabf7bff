// The message boxes the core shows, handed in by the caller so that tests can record them.
#pragma once

#include <functional>
#include <string>

struct message_boxes {
    // Each call returns once the user has dismissed the box.
    std::function<void(const std::string& title, const std::string& text)> show_warning;
    std::function<void(const std::string& title, const std::string& text)> show_information;
};
