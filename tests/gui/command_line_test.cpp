// Which arguments the program takes as its own, which it hands to Qt, and which it refuses.
#include "gui/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct command_line_case {
    std::vector<std::string> arguments;
    command_line_action action;
    // For a command line that starts the program: what Qt is given after the program's name.
    std::vector<std::string> qt_arguments;
    // For a refused one: a part of the reason.
    std::string problem_part;
};

const command_line_case command_line_cases[] = {
    { {}, command_line_action::start, {}, "" },
    { { "--version" }, command_line_action::print_version, {}, "" },
    { { "--help" }, command_line_action::print_usage, {}, "" },
    { { "-h" }, command_line_action::print_usage, {}, "" },
    { { "--help", "--version" }, command_line_action::print_usage, {}, "" },
    // Qt's options, with one dash or two, a value apart or joined, or none.
    { { "-platform", "offscreen", "--display", ":7" }, command_line_action::start,
        { "-platform", "offscreen", "--display", ":7" }, "" },
    { { "-style=Fusion", "-reverse", "-qwindowtitle", "--version" }, command_line_action::start,
        { "-style=Fusion", "-reverse", "-qwindowtitle", "--version" }, "" },
    { { "-display", ":3", "--version" }, command_line_action::print_version, {}, "" },
    { { "--bogus" }, command_line_action::refuse, {}, "'--bogus'" },
    { { "cats" }, command_line_action::refuse, {}, "'cats'" },
    { { "-" }, command_line_action::refuse, {}, "'-'" },
    { { "--" }, command_line_action::refuse, {}, "'--'" },
    { { "--version", "--bogus" }, command_line_action::refuse, {}, "'--bogus'" },
    // Qt reads no joined value for these, so it would leave them behind unread.
    { { "-platform=xcb" }, command_line_action::refuse, {}, "'-platform=xcb'" },
    { { "--versions" }, command_line_action::refuse, {}, "'--versions'" },
    { { "-display" }, command_line_action::refuse, {}, "needs a value" },
};

std::string join(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += "[" + word + "]";
    return text;
}

TEST(command_line, sorts_the_arguments_into_the_programs_qts_and_refused_ones)
{
    for (const command_line_case& example : command_line_cases) {
        SCOPED_TRACE(join(example.arguments));
        std::vector<std::string> texts { "/usr/bin/vantrelle" };
        texts.insert(texts.end(), example.arguments.begin(), example.arguments.end());
        std::vector<char*> argv;
        for (std::string& text : texts)
            argv.push_back(text.data());

        const command_line result = read_command_line(argv);
        EXPECT_EQ(result.action, example.action);
        if (example.action == command_line_action::start) {
            std::vector<std::string> expected { "/usr/bin/vantrelle" };
            expected.insert(
                expected.end(), example.qt_arguments.begin(), example.qt_arguments.end());
            EXPECT_EQ(result.qt_arguments, expected);
        }
        EXPECT_NE(result.problem.find(example.problem_part), std::string::npos) << result.problem;
    }
}

}
