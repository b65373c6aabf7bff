// Input during a job in the built program: clicks and keys made while the job runs are
// dropped, not carried out after it, while a close request still ends the program.
#include "gui/started_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

class held_input : public program_under_x11 { };

std::size_t count_lines(const std::string& text, const std::string& line)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    return count;
}

// A double click on START and text typed during the job: one search, and the field still holds
// "cats" for the next START. A close asked for during that second job ends the program after it.
TEST_F(held_input, clicks_and_keys_during_a_job_are_dropped)
{
    ASSERT_NO_FATAL_FAILURE(start(program_on_fake_flickr));
    click_window_at(175, 387);
    type_text("cats");
    click_window_at(425, 387);
    type_text("6");
    click_window_at(300, 525);
    ASSERT_TRUE(wait_for_progress(0.05, 0.95, 30s)) << read_standard_error(program);
    click_window_at(300, 525);
    click_window_at(300, 525);
    click_window_at(175, 387);
    type_text("dogs");
    const auto complete = wait_for_mapped_window(watch, "Download Complete", 60s);
    ASSERT_TRUE(complete) << read_standard_error(program);
    request_window_close(watch, *complete);
    EXPECT_FALSE(wait_for_progress(0.05, 0.95, 5s)) << "a START pressed during the job ran a job";

    click_window_at(300, 525);
    ASSERT_TRUE(wait_for_progress(0.05, 0.95, 30s)) << read_standard_error(program);
    request_window_close(watch, *window);
    const auto second = wait_for_mapped_window(watch, "Download Complete", 60s);
    ASSERT_TRUE(second) << read_standard_error(program);
    request_window_close(watch, *second);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);

    const std::string searches = read_whole_file(folder / "fake_searches.txt");
    EXPECT_EQ(count_lines(searches, "method=flickr.photos.search\n"), 2U) << searches;
    EXPECT_EQ(count_lines(searches, "text=cats\n"), 2U) << searches;
}

}
