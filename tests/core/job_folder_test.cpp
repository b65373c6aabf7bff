// The job folder's earlier workbook and page: when they are kept beside the new ones, and that a
// rename that fails keeps them under their names.
#include "core/job_folder.h"

#include "core/download_job.h"
#include "core/user_messages.h"
#include "support/test_environment.h"
#include "support/test_rows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path folder = "downloaded_images/cats";

// Only a photo of this term that the new job did not place can have its credits in the earlier
// files alone.
TEST(job_folder, the_earlier_files_are_kept_only_beside_a_photo_the_new_job_did_not_place)
{
    struct folder_case {
        std::vector<std::string> other_files;
        bool keeps;
    };
    const folder_case cases[] = {
        { {}, false },
        { { "cats_7.jpg" }, true },
        { { "cats_10.jpg", "cats_old.jpg" }, true },
        { { "cats_old.jpg", "cats_7.jpeg", "dogs_7.jpg", ".cats_7.jpg.Ab12Cd", "cats_.jpg",
              "cats_details_2026-12-19T07-23.xlsx" },
            false },
    };
    for (const folder_case& contents : cases) {
        scoped_working_directory directory;
        fs::create_directories(folder);
        for (const char* name : { "cats_1.jpg", "cats_2.jpg" })
            std::ofstream(folder / name) << "placed";
        for (const std::string& name : contents.other_files)
            std::ofstream(folder / name) << "earlier";
        // Not a photo, whatever its name.
        fs::create_directory(folder / "cats_8.jpg");
        std::ofstream(folder / "cats_details.xlsx") << "earlier workbook";

        const kept_credits kept = keep_earlier_credits(folder / "cats_details.xlsx",
            folder / "cats_credits.html", "cats", { "cats_1.jpg", "cats_2.jpg" });
        EXPECT_EQ(fs::exists(folder / "cats_details.xlsx"), !contents.keeps)
            << testing::PrintToString(contents.other_files);
        EXPECT_EQ(kept.workbook.empty(), !contents.keeps);
        // There was no earlier page to keep.
        EXPECT_TRUE(kept.page.empty());
        if (contents.keeps) {
            EXPECT_EQ(read_whole_file(kept.workbook), "earlier workbook");
        }
    }
}

// 230 bytes of term leave room for the workbook's and the page's temporary names, but not for the
// time in a kept name: its rename fails, as on a full or read-only file system.
TEST(job_folder, an_earlier_file_that_cannot_be_renamed_is_neither_kept_nor_replaced)
{
    scoped_working_directory directory;
    job_outcome job;
    job.request = { "cats", "2" };
    job.term_on_disk = std::string(230, 'x');
    job.base_path = folder;
    job.result_count = 2;
    job.image_details = { make_detail_row(2) };
    job.image_details[0].img_name = job.term_on_disk + "_2.jpg";
    fs::create_directories(folder);
    const std::vector<std::string> earlier = { job.term_on_disk + "_1.jpg",
        job.term_on_disk + "_credits.html", job.term_on_disk + "_details.xlsx" };
    for (const std::string& name : earlier)
        std::ofstream(folder / name) << "earlier";

    recorded_messages messages;
    EXPECT_THROW(finish_download_job(job, messages.record()), credits_not_written);
    EXPECT_EQ(list_files(folder), earlier);
    for (const std::string& name : earlier)
        EXPECT_EQ(read_whole_file(folder / name), "earlier") << name;
}

// A folder that takes no file fails every photo, then the closing stage; the user hears of the
// folder first, not only of the earlier credits that could not be kept.
TEST(job_folder, a_folder_that_takes_no_file_is_named_before_the_credits_it_failed)
{
    scoped_working_directory directory;
    fs::create_directories(folder);
    for (const char* name : { "cats_1.jpg", "cats_2.jpg", "cats_details.xlsx" })
        std::ofstream(folder / name) << "earlier";
    job_outcome job;
    job.request = { "cats", "5" };
    job.term_on_disk = "cats";
    job.base_path = folder;
    job.result_count = 5;
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);

    std::string text;
    {
        const file_permissions_obeyed obeyed;
        recorded_messages messages;
        try {
            finish_download_job(job, messages.record());
        } catch (const credits_not_written& failure) {
            text = describe_job_failure(failure);
        }
    }
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(text.rfind("Nothing can be written into downloaded_images/cats: Permission denied. "
                         "Saved 0 of 5 images, but could not keep the earlier ",
                  0),
        0u)
        << text;
    EXPECT_EQ(read_whole_file(folder / "cats_details.xlsx"), "earlier");
}

}
