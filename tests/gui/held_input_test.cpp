// Input held during a job in the built program: a click made while the job runs is carried out
// once the job and its closing box are done.
#include "gui/started_program.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

class held_input : public program_under_x11 { };

// A click while the job runs is carried out once the job and its closing box are done.
TEST_F(held_input, click_during_a_job_is_carried_out_after_it)
{
    ASSERT_NO_FATAL_FAILURE(start(program_on_fake_flickr));
    click_window_at(300, 525);
    ASSERT_TRUE(wait_for_progress(0.05, 0.95, 30s)) << read_standard_error(program);
    click_window_at(300, 775);
    const auto complete = wait_for_mapped_window(watch, "Download Complete", 60s);
    ASSERT_TRUE(complete) << read_standard_error(program);
    EXPECT_FALSE(wait_for_mapped_window(watch, "API Credentials", 0ms))
        << "Set Flickr Key ran during the job";

    request_window_close(watch, *complete);
    EXPECT_TRUE(wait_for_mapped_window(watch, "API Credentials", 10s))
        << "the click made during the job was lost";
    request_window_close(watch, *window);
    EXPECT_EQ(wait_for_exit(program, 10s), 0) << read_standard_error(program);
}

}
