// Whole jobs in processes of their own, as copies of the program run them: one killed halfway, and
// two started together for one folder.
#include "core/flickr/call_ledger.h"
#include "core/disk/credentials_store.h"
#include "core/job/download_job.h"
#include "core/disk/error_log.h"
#include "core/platform/sha256.h"
#include "support/fake_flickr.h"
#include "support/job_on_fake_flickr.h"
#include "support/test_environment.h"
#include "support/test_images.h"
#include "support/workbook_reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

// Another copy of the program running a whole job for "cats", in a child process. The child is
// made before the fake starts its threads, since a child forked beside other threads can find a
// lock that one of them held taken for good. It waits for the fake's port on the pipe, which also
// lets two children start together. It exits 0 once its job has completed; otherwise its
// failure's text is in the file.
pid_t start_job_process(
    int photos, const int port_pipe[2], const std::filesystem::path& failure_file)
{
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    const int null_output = ::open("/dev/null", O_WRONLY);
    ::dup2(null_output, STDOUT_FILENO);
    ::close(port_pipe[1]);
    int port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port)
        ::_exit(2);
    try {
        recorded_messages boxes;
        download_images(job_settings {
            .read_search_request =
                [photos] {
                    return search_request { "cats", std::to_string(photos) };
                },
            .endpoints = built_in_endpoints,
            .transport = fake_transport(port),
            .reporter = boxes.record(),
        });
        ::_exit(0);
    } catch (const std::exception& failure) {
        std::ofstream(failure_file) << failure.what();
        ::_exit(1);
    }
}

// Lets every child started on the pipe go on to the fake.
void release_job_processes(const int port_pipe[2], const fake_flickr& fake, int children)
{
    const int port = fake.port();
    for (int child = 0; child < children; ++child)
        ASSERT_EQ(::write(port_pipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(port_pipe[0]);
    ::close(port_pipe[1]);
}

std::vector<std::string> list_temporary_files(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") || name.ends_with(".partial"))
            names.push_back(name);
    }
    return names;
}

// Sets up the key and the log, and starts a job of that many photos in a child that waits on
// the pipe for the fake's port: the child is forked before the fake's threads exist.
pid_t start_job_to_kill(int photos, int port_pipe[2])
{
    open_error_log();
    replace_api_credentials("key", "secret");
    if (::pipe(port_pipe) != 0)
        throw std::runtime_error("no pipe for the job's child");
    return start_job_process(photos, port_pipe, "failure.txt");
}

// Waits until the photo is in the folder, then kills the job that saves it.
void kill_job_once_saved(pid_t job, const std::filesystem::path& photo)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(photo) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(job, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(job, &status, 0), job);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the job ended before it could be killed";
}

TEST(job_processes, a_killed_job_leaves_only_whole_photos_and_the_next_job_starts_clean)
{
    scoped_working_directory directory;
    recorded_messages boxes;
    int port_pipe[2];
    const pid_t killed = start_job_to_kill(40, port_pipe);
    fake_flickr fake;
    const std::string jpeg = make_noise_jpeg(200, 150);
    fake.add_standard_photos(40, jpeg);
    fake.set_reply_delay(std::chrono::milliseconds(20));
    release_job_processes(port_pipe, fake, 1);
    const std::filesystem::path folder = "downloaded_images/cats";
    kill_job_once_saved(killed, folder / "cats_3.jpg");
    if (HasFatalFailure())
        return;
    ASSERT_FALSE(std::filesystem::exists(folder / "cats_details.xlsx"));
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".jpg")
            continue;
        EXPECT_EQ(read_whole_file(entry.path()), jpeg) << entry.path();
    }
    EXPECT_EQ(json::parse(read_whole_file(folder / "cats_job.json"))["ended"], "running");

    std::optional<job_outcome> job = download_images(prepare_cats_job(fake, boxes, 5));
    ASSERT_TRUE(job);
    EXPECT_TRUE(list_temporary_files(folder).empty());
    json rows = read_workbook(folder / "cats_details.xlsx")["rows"];
    EXPECT_EQ(rows.size(), 6u);
}

// The photo ids that the requests name, each as often as it is named: in an image's path or as
// a getInfo's photo.
std::map<std::string, int> count_photos_asked_for(
    const fake_flickr& fake, const std::set<std::string>& ids)
{
    std::map<std::string, int> asked;
    for (const recorded_request& sent : fake.requests()) {
        const auto named = sent.params.find("photo_id");
        if (named != sent.params.end() && ids.contains(named->second))
            ++asked[named->second];
        const std::size_t slash = sent.path.rfind('/');
        const std::string file = sent.path.substr(slash + 1);
        const std::string id = file.substr(0, file.find('_'));
        if (sent.host != "api.flickr.com" && ids.contains(id))
            ++asked[id];
    }
    return asked;
}

// Killed on its second page, a job of 600 photos leaves the manifest of its first page's photos
// and the job file; the next START goes on with it. A photo changed since goes again.
TEST(job_processes, a_job_killed_on_its_second_page_is_gone_on_with_and_saves_each_photo_once)
{
    scoped_working_directory directory;
    recorded_messages boxes;
    int port_pipe[2];
    const pid_t killed = start_job_to_kill(600, port_pipe);
    fake_flickr fake;
    const std::string jpeg = make_noise_jpeg(60, 40);
    const std::vector<json> records = fake.add_standard_photos(600, jpeg);
    fake.set_reply_delay(std::chrono::milliseconds(2));
    release_job_processes(port_pipe, fake, 1);
    const std::filesystem::path folder = "downloaded_images/cats";
    kill_job_once_saved(killed, folder / "cats_520.jpg");
    if (HasFatalFailure())
        return;

    const json left = read_csv_file(folder / "cats_photos.csv");
    ASSERT_GT(left.size(), 400u) << "no manifest of the first page's photos";
    ASSERT_LE(left.size(), 501u);
    std::set<std::string> kept_ids;
    for (std::size_t row = 1; row < left.size(); ++row)
        kept_ids.insert(left[row][0].get<std::string>());
    const std::string changed_id = left[7][0];
    kept_ids.erase(changed_id);
    std::ofstream(folder / "cats_7.jpg", std::ios::binary | std::ios::trunc)
        << make_noise_jpeg(30, 20);
    fake.clear_requests();
    fake.set_reply_delay(std::chrono::milliseconds(0));
    std::optional<job_outcome> job = download_images(prepare_cats_job(fake, boxes, 600));

    ASSERT_TRUE(job);
    ASSERT_FALSE(boxes.status_lines.empty());
    EXPECT_EQ(boxes.status_lines.front(),
        "Going on with the earlier job: " + std::to_string(kept_ids.size())
            + " photos already saved");
    EXPECT_TRUE(count_photos_asked_for(fake, kept_ids).empty()) << "a photo fetched again";
    EXPECT_EQ(count_photos_asked_for(fake, { changed_id })[changed_id], 2);
    // Every photo of the search once, named in its order, and the manifest true to every file.
    const json manifest = read_csv_file(folder / "cats_photos.csv");
    const json rows = read_workbook(folder / "cats_details.xlsx")["rows"];
    ASSERT_EQ(manifest.size(), 601u);
    ASSERT_EQ(rows.size(), 601u);
    for (std::size_t row = 1; row <= 600; ++row) {
        const std::string name = "cats_" + std::to_string(row) + ".jpg";
        ASSERT_EQ(manifest[row][0], records[row - 1]["id"]) << row;
        ASSERT_EQ(manifest[row][1], name);
        ASSERT_EQ(rows[row][0], text_cell(name));
        ASSERT_EQ(manifest[row][2], hash_sha256(read_whole_file(folder / name))) << name;
    }
    EXPECT_EQ(read_whole_file(folder / "cats_7.jpg"), jpeg);
    EXPECT_TRUE(list_temporary_files(folder).empty());
}

// Its reservation of 1,001 calls beside the 2,000 of the hour would leave no room for another
// job of 500 photos until it lapsed.
TEST(job_processes, a_killed_jobs_reservation_leaves_with_it_and_the_next_job_runs)
{
    scoped_working_directory directory;
    recorded_messages boxes;
    open_error_log();
    replace_api_credentials("key", "secret");
    call_ledger earlier = open_call_ledger("key");
    for (int call = 0; call < 2000; ++call)
        note_call(earlier, call_clock::now());
    ASSERT_TRUE(earlier.failure.empty()) << earlier.failure;
    int port_pipe[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    const pid_t killed = start_job_process(500, port_pipe, "failure.txt");
    fake_flickr fake;
    fake.add_standard_photos(40, make_noise_jpeg(60, 40));
    fake.set_reply_delay(std::chrono::milliseconds(20));
    release_job_processes(port_pipe, fake, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists("downloaded_images/cats/cats_3.jpg")
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(killed, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the job ended before it could be killed";
    std::size_t sent_by_killed = 0;
    for (const recorded_request& sent : fake.requests())
        sent_by_killed += sent.host == "api.flickr.com";

    job_settings next = prepare_cats_job(fake, boxes, 500);
    EXPECT_TRUE(download_images(next));
    ASSERT_FALSE(boxes.call_budgets.empty());
    // Every call the killed job sent is still counted, and at most a batch less one more.
    const std::size_t counted = boxes.call_budgets.back().value_or(0);
    EXPECT_GE(counted, 2000 + 81 + sent_by_killed);
    EXPECT_LE(counted, 2000 + 81 + sent_by_killed + 99);
}

TEST(job_processes, of_two_jobs_for_one_folder_started_together_one_fails_at_once)
{
    scoped_working_directory directory;
    open_error_log();
    replace_api_credentials("key", "secret");
    int port_pipe[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    const pid_t first = start_job_process(10, port_pipe, "first.txt");
    const pid_t second = start_job_process(10, port_pipe, "second.txt");
    fake_flickr fake;
    const std::string jpeg = make_noise_jpeg(60, 40);
    fake.add_standard_photos(10, jpeg);
    fake.set_reply_delay(std::chrono::milliseconds(30));
    release_job_processes(port_pipe, fake, 2);
    // In the order they end.
    std::vector<std::pair<pid_t, int>> ended;
    for (int count = 0; count < 2; ++count) {
        int status = 0;
        const pid_t child = ::waitpid(-1, &status, 0);
        ASSERT_TRUE(child == first || child == second);
        ASSERT_TRUE(WIFEXITED(status));
        ended.emplace_back(child, WEXITSTATUS(status));
    }
    ASSERT_EQ(ended[0].second, 1) << "the job that failed did not end first";
    ASSERT_EQ(ended[1].second, 0);
    const std::string failure
        = read_whole_file(ended[0].first == first ? "first.txt" : "second.txt");
    EXPECT_NE(failure.find("another job is saving into"), std::string::npos) << failure;

    const std::filesystem::path folder = "downloaded_images/cats";
    EXPECT_TRUE(list_temporary_files(folder).empty());
    for (int position = 1; position <= 10; ++position)
        EXPECT_EQ(read_whole_file(folder / ("cats_" + std::to_string(position) + ".jpg")), jpeg);
    json rows = read_workbook(folder / "cats_details.xlsx")["rows"];
    ASSERT_EQ(rows.size(), 11u);
    for (int row = 1; row <= 10; ++row)
        EXPECT_EQ(rows[row][0], text_cell("cats_" + std::to_string(row) + ".jpg"));
}

}
