// What reaches the disk, checked where it is promised: at the system calls. A job runs in a
// process of its own with a recorder of its syncs and renames preloaded, and every file it leaves
// under a final name must have been synced under its temporary name before the rename that gave
// it that name, and the folder synced after the last rename into it, however the job ended.
#include "core/disk/credentials_store.h"
#include "support/fake_flickr.h"
#include "support/test_environment.h"
#include "support/test_images.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct recorded_call {
    std::string kind;
    std::string path;
    // Where a rename put the file.
    std::string to;
};

std::vector<recorded_call> read_recorded_calls(const fs::path& log)
{
    std::vector<recorded_call> calls;
    std::istringstream lines(read_whole_file(log));
    for (std::string line; std::getline(lines, line);) {
        recorded_call call;
        std::istringstream fields(line);
        std::getline(fields, call.kind, '\t');
        std::getline(fields, call.path, '\t');
        std::getline(fields, call.to, '\t');
        calls.push_back(call);
    }
    return calls;
}

// The environment of this process with the recorder preloaded. ASan wants its runtime first in
// the list of libraries, which a preloaded one comes before.
std::vector<std::string> make_recording_environment(const fs::path& log)
{
    std::vector<std::string> variables;
    std::string asan_options = "verify_asan_link_order=0";
    for (char** variable = environ; *variable; ++variable) {
        const std::string text = *variable;
        if (text.starts_with("ASAN_OPTIONS="))
            asan_options = text.substr(13) + ":" + asan_options;
        else if (!text.starts_with("LD_PRELOAD=") && !text.starts_with("SYNC_RECORDER_LOG="))
            variables.push_back(text);
    }
    variables.push_back("ASAN_OPTIONS=" + asan_options);
    variables.push_back(std::string("LD_PRELOAD=") + SYNC_RECORDER_LIBRARY);
    variables.push_back("SYNC_RECORDER_LOG=" + log.string());
    return variables;
}

// Runs job_process for "cats" in the working directory, with its output in files there, and
// returns its exit status.
int run_recorded_job(const fake_flickr& fake, int photos, const fs::path& log)
{
    std::vector<std::string> environment = make_recording_environment(log);
    std::vector<char*> environment_pointers;
    for (std::string& variable : environment)
        environment_pointers.push_back(variable.data());
    environment_pointers.push_back(nullptr);
    std::vector<std::string> arguments
        = { JOB_PROCESS_PROGRAM, std::to_string(fake.port()), "cats", std::to_string(photos) };
    std::vector<char*> argument_pointers;
    for (std::string& argument : arguments)
        argument_pointers.push_back(argument.data());
    argument_pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(
        &actions, STDOUT_FILENO, "job-output.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(
        &actions, STDERR_FILENO, "job-errors.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, JOB_PROCESS_PROGRAM, &actions, nullptr,
        argument_pointers.data(), environment_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Every regular file in the folder that a rename put there must have been synced under the name
// it was renamed from, before that rename; and the folder synced after the last of them.
void expect_synced_before_and_after_renames(
    const std::vector<recorded_call>& calls, const fs::path& folder)
{
    const std::string folder_path = fs::canonical(folder).string();
    std::ptrdiff_t last_rename = -1;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        const std::string name = entry.path().filename().string();
        const std::string final_path = folder_path + "/" + name;
        std::ptrdiff_t renamed = -1;
        for (std::size_t index = 0; index < calls.size(); ++index)
            if (calls[index].kind == "rename" && calls[index].to == final_path)
                renamed = static_cast<std::ptrdiff_t>(index);
        ASSERT_GE(renamed, 0) << name << " took its name by no rename";
        last_rename = std::max(last_rename, renamed);
        bool synced = false;
        for (std::ptrdiff_t index = 0; index < renamed; ++index)
            synced = synced
                || (calls[index].kind == "sync" && calls[index].path == calls[renamed].path);
        EXPECT_TRUE(synced) << name << " was not synced under " << calls[renamed].path
                            << " before its rename";
    }
    ASSERT_GE(last_rename, 0) << "no file was renamed into " << folder_path;
    bool folder_synced = false;
    for (std::size_t index = last_rename + 1; index < calls.size(); ++index)
        folder_synced
            = folder_synced || (calls[index].kind == "sync" && calls[index].path == folder_path);
    EXPECT_TRUE(folder_synced) << "the folder was not synced after its last rename";
}

struct ending_case {
    const char* name;
    int photos;
    // The result whose getInfo Flickr refuses; 0 for none.
    int refused_result;
    // A folder stands where the workbook belongs, so that it can't be put in place.
    bool workbook_blocked;
    int exit_status;
    std::vector<std::string> files;
    // How the job file says the job ended; nullptr where the closing stage failed before it
    // wrote the job file, which then says the job is running.
    const char* ended;
};

TEST(durability, every_final_name_is_reached_by_a_synced_file_and_the_folder_synced_after)
{
    const ending_case cases[] = {
        { "a completed job with a broken photo", 4, 0, false, 0,
            { "cats_1.jpg", "cats_3.jpg", "cats_4.jpg", "cats_credits.html", "cats_details.xlsx",
                "cats_job.json", "cats_photos.csv" },
            "completed" },
        { "a workbook that can't be put in place", 3, 0, true, 1,
            { "cats_1.jpg", "cats_3.jpg", "cats_job.json", "cats_photos.csv" }, nullptr },
        { "a job stopped at result 3", 5, 3, false, 1,
            { "cats_1.jpg", "cats_3.jpg", "cats_credits.html", "cats_details.xlsx", "cats_job.json",
                "cats_photos.csv" },
            "stopped" },
        { "a job stopped at result 1", 5, 1, false, 1,
            { "cats_1.jpg", "cats_job.json", "cats_photos.csv" }, "stopped" },
    };
    for (const ending_case& ending : cases) {
        SCOPED_TRACE(ending.name);
        scoped_working_directory directory;
        replace_api_credentials("key", "secret");
        fake_flickr fake;
        auto records = fake.add_standard_photos(ending.photos, make_noise_jpeg(60, 40));
        // Result 2 is never saved, so it never takes a name.
        fake.set_image(fake_flickr::farm_image_host(records[1]),
            fake_flickr::image_path(records[1]), make_image("no image"));
        if (ending.refused_result > 0)
            fake.set_photo_info(records[ending.refused_result - 1]["id"],
                json::parse(R"({"stat":"fail","code":105,"message":"Service unavailable"})"));
        const fs::path folder = "downloaded_images/cats";
        if (ending.workbook_blocked)
            fs::create_directories(folder / "cats_details.xlsx" / "in the way");

        const fs::path log = directory.path() / "calls.log";
        ASSERT_EQ(run_recorded_job(fake, ending.photos, log), ending.exit_status)
            << read_whole_file("job-errors.txt");
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file())
                files.push_back(entry.path().filename().string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, ending.files);
        if (ending.ended) {
            EXPECT_EQ(
                json::parse(read_whole_file(folder / "cats_job.json"))["ended"], ending.ended);
        }
        expect_synced_before_and_after_renames(read_recorded_calls(log), folder);
    }
}

// A re-run that keeps the earlier workbook and page puts their new names on the disk before the
// new files take the old ones: a crash between the two then leaves the earlier credits under
// their new names, never under no name at all.
TEST(durability, the_kept_credits_new_names_reach_the_disk_before_the_new_files_take_the_old)
{
    scoped_working_directory directory;
    replace_api_credentials("key", "secret");
    fake_flickr fake;
    fake.add_standard_photos(5, make_noise_jpeg(60, 40));
    ASSERT_EQ(run_recorded_job(fake, 5, directory.path() / "first.log"), 0)
        << read_whole_file("job-errors.txt");
    const fs::path log = directory.path() / "calls.log";
    ASSERT_EQ(run_recorded_job(fake, 2, log), 0) << read_whole_file("job-errors.txt");

    const std::string folder = fs::canonical("downloaded_images/cats").string();
    const std::vector<recorded_call> calls = read_recorded_calls(log);
    std::ptrdiff_t last_kept = -1;
    std::ptrdiff_t first_replaced = -1;
    for (std::size_t index = 0; index < calls.size(); ++index) {
        if (calls[index].kind != "rename")
            continue;
        const std::string& to = calls[index].to;
        if (to.starts_with(folder + "/cats_details_") || to.starts_with(folder + "/cats_credits_"))
            last_kept = static_cast<std::ptrdiff_t>(index);
        if (first_replaced < 0
            && (to == folder + "/cats_details.xlsx" || to == folder + "/cats_credits.html"))
            first_replaced = static_cast<std::ptrdiff_t>(index);
    }
    ASSERT_GE(last_kept, 0) << "nothing was kept";
    ASSERT_GT(first_replaced, last_kept);
    bool synced = false;
    for (std::ptrdiff_t index = last_kept + 1; index < first_replaced; ++index)
        synced = synced || (calls[index].kind == "sync" && calls[index].path == folder);
    EXPECT_TRUE(synced) << "the folder was not synced between the kept names and the new files";
}

}
