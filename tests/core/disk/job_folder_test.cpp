// The job folder's earlier workbook and page: when they are kept beside the new ones, and that a
// rename that fails keeps them under their names.
#include "core/disk/job_folder.h"

#include "core/disk/credits_page.h"
#include "core/disk/details_workbook.h"
#include "core/job/download_job.h"
#include "core/job/user_messages.h"
#include "support/test_environment.h"
#include "support/test_rows.h"

#include <gtest/gtest.h>
#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <optional>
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
        ASSERT_EQ(kept.workbooks.empty(), !contents.keeps);
        // There was no earlier page to keep.
        EXPECT_TRUE(kept.pages.empty());
        if (contents.keeps) {
            EXPECT_EQ(read_whole_file(kept.workbooks[0]), "earlier workbook");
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

// The earlier workbook and page are each kept on their own where they may credit a photo still
// in the folder, a page without its workbook too, and a pair under one name.
TEST(job_folder, each_earlier_file_is_kept_on_its_own_and_a_pair_under_one_name)
{
    struct files_case {
        bool workbook;
        bool page;
    };
    for (const files_case earlier :
        { files_case { true, false }, files_case { false, true }, files_case { true, true } }) {
        SCOPED_TRACE(
            testing::Message() << "workbook " << earlier.workbook << ", page " << earlier.page);
        scoped_working_directory directory;
        fs::create_directories(folder);
        std::ofstream(folder / "cats_7.jpg") << "earlier";
        if (earlier.workbook)
            std::ofstream(folder / "cats_details.xlsx") << "earlier workbook";
        if (earlier.page)
            std::ofstream(folder / "cats_credits.html") << "earlier page";

        const kept_credits kept = keep_earlier_credits(
            folder / "cats_details.xlsx", folder / "cats_credits.html", "cats", { "cats_1.jpg" });
        ASSERT_EQ(kept.workbooks.size(), earlier.workbook ? 1u : 0u);
        ASSERT_EQ(kept.pages.size(), earlier.page ? 1u : 0u);
        EXPECT_FALSE(fs::exists(folder / "cats_details.xlsx"));
        EXPECT_FALSE(fs::exists(folder / "cats_credits.html"));
        if (earlier.workbook) {
            EXPECT_EQ(read_whole_file(kept.workbooks[0]), "earlier workbook");
        }
        if (earlier.page) {
            EXPECT_EQ(read_whole_file(kept.pages[0]), "earlier page");
        }
        if (earlier.workbook && earlier.page) {
            // "cats_details" and "cats_credits" are as long, and the stamps after them alike.
            EXPECT_EQ(kept.workbooks[0].stem().string().substr(12),
                kept.pages[0].stem().string().substr(12));
        }
    }
}

// A folder that can be written but not listed may hold photos that only the earlier workbook
// credits, so the workbook is kept rather than replaced.
TEST(job_folder, a_folder_that_cannot_be_listed_keeps_the_earlier_workbook)
{
    scoped_working_directory directory;
    fs::create_directories(folder);
    std::ofstream(folder / "cats_7.jpg") << "earlier";
    std::ofstream(folder / "cats_details.xlsx") << "earlier workbook";
    fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec);
    {
        const file_permissions_obeyed obeyed;
        ASSERT_EQ(::opendir(folder.c_str()), nullptr) << "the folder can be listed";
        try {
            keep_earlier_credits(folder / "cats_details.xlsx", folder / "cats_credits.html", "cats",
                { "cats_1.jpg" });
        } catch (const std::exception&) {
            // Such a folder can't be synced either; what counts is the workbook's name.
        }
    }
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(folder / "cats_details.xlsx"));
    std::vector<std::string> kept;
    for (const std::string& name : list_files(folder))
        if (name.starts_with("cats_details_"))
            kept.push_back(name);
    ASSERT_EQ(kept.size(), 1u) << testing::PrintToString(list_files(folder));
    EXPECT_EQ(read_whole_file(folder / kept[0]), "earlier workbook");
}

// What a kept file credits is read back from the file itself; one cut short, or not of this
// program, credits nothing sure and so is never taken for one that credits nothing.
TEST(job_folder, the_photos_a_kept_file_credits_are_read_from_it_and_a_damaged_one_is_unknown)
{
    scoped_working_directory directory;
    fs::create_directories(folder);
    std::vector<detail_row> rows = make_detail_rows(3);
    rows[1].img_name = "c&ts <\"_x0041_\">_2.jpg";
    rows[2].img_name = "=cats_3.jpg";
    const std::vector<std::string> names = { rows[0].img_name, rows[1].img_name, rows[2].img_name };
    write_details_workbook(rows, folder / "a.xlsx");
    write_credits_page("cats", rows, {}, folder / "a.html");
    EXPECT_EQ(read_workbook_file_names(folder / "a.xlsx"), names);
    EXPECT_EQ(read_credits_page_file_names(folder / "a.html"), names);
    write_details_workbook({}, folder / "empty.xlsx");
    EXPECT_EQ(read_workbook_file_names(folder / "empty.xlsx"), std::vector<std::string>());

    const std::string workbook = read_whole_file(folder / "a.xlsx");
    const std::string page = read_whole_file(folder / "a.html");
    std::ofstream(folder / "cut.xlsx", std::ios::binary) << workbook.substr(0, workbook.size() / 2);
    std::ofstream(folder / "cut.html", std::ios::binary) << page.substr(0, page.size() - 20);
    std::ofstream(folder / "other.html") << "<!DOCTYPE html>\n<p>mine</p>\n";
    for (const char* unknown : { "cut.xlsx", "a.html", "missing.xlsx" })
        EXPECT_EQ(read_workbook_file_names(folder / unknown), std::nullopt) << unknown;
    for (const char* unknown : { "cut.html", "other.html", "a.xlsx", "missing.html" })
        EXPECT_EQ(read_credits_page_file_names(folder / unknown), std::nullopt) << unknown;
}

}
