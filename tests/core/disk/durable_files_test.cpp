// Writing a file so that its name holds a whole one or the earlier one, and the temporary names
// that it leaves when a job is killed in between.
#include "core/disk/durable_files.h"

#include "support/test_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

mode_t read_ordinary_file_mode()
{
    // The mask can only be read by setting it, so it is put back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666u & ~mask;
}

mode_t read_file_mode(const std::filesystem::path& path)
{
    struct stat status { };
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

TEST(durable_files, writing_replaces_a_file_only_once_complete)
{
    scoped_working_directory directory;
    write_file_durably("photo.jpg", "first");
    write_file_durably("photo.jpg", "second");
    EXPECT_EQ(read_whole_file("photo.jpg"), "second");
    // An ordinary file, not the private one mkstemp makes.
    EXPECT_EQ(read_file_mode("photo.jpg"), read_ordinary_file_mode());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1);

    // A folder where the file should go: the rename fails and nothing is left behind.
    std::filesystem::create_directories("taken.jpg/inner");
    EXPECT_THROW(write_file_durably("taken.jpg", "bytes"), std::runtime_error);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 2);
    EXPECT_THROW(write_file_durably("missing/photo.jpg", "bytes"), std::runtime_error);
}

// A file that a library writes by its name, as the workbook is: it is handed a temporary file
// that an ordinary open would have made, and a failure of its own leaves the earlier file.
TEST(durable_files, a_file_filled_by_name_takes_its_place_only_when_filled)
{
    scoped_working_directory directory;
    write_file_durably("cats_details.xlsx", "earlier");
    std::filesystem::path handed;
    auto fill = [&handed](const std::filesystem::path& temporary) {
        handed = temporary;
        EXPECT_EQ(read_whole_file(temporary), "");
        EXPECT_EQ(read_file_mode(temporary), read_ordinary_file_mode());
        std::ofstream(temporary) << "written";
    };
    write_file_durably("cats_details.xlsx", fill);
    EXPECT_EQ(handed.parent_path(), ".");
    EXPECT_EQ(read_whole_file("cats_details.xlsx"), "written");
    EXPECT_EQ(read_file_mode("cats_details.xlsx"), read_ordinary_file_mode());

    EXPECT_THROW(write_file_durably("cats_details.xlsx",
                     [](const std::filesystem::path& temporary) {
                         std::ofstream(temporary) << "half";
                         throw std::runtime_error("cut short");
                     }),
        std::runtime_error);
    EXPECT_EQ(read_whole_file("cats_details.xlsx"), "written");
    EXPECT_EQ(list_files("."), std::vector<std::string> { "cats_details.xlsx" });
}

// The final name is what tells a job's clean-up whose temporary file it is, so a name that only
// looks like one must not be taken for one.
TEST(durable_files, a_temporary_name_tells_the_final_name_it_stands_for)
{
    const std::pair<std::string_view, std::string_view> names[] = {
        { ".cats_2.jpg.Ab12Cd", "cats_2.jpg" },
        { ".cats_credits.html.zzzzzz", "cats_credits.html" },
        { ".x.Ab12Cd", "x" },
        { "cats_2.jpg", "" },
        { "cats_2.jpg.Ab12Cd", "" },
        { ".cats_2.jpg.Ab12C", "" },
        { ".cats_2.jpg.Ab12Cde", "" },
        { ".cats_notes", "" },
        { "..Ab12Cd", "" },
        { "", "" },
    };
    for (const auto& [name, final_name] : names)
        EXPECT_EQ(find_final_name(name), final_name) << name;

    scoped_working_directory directory;
    std::filesystem::path page, photo;
    write_file_durably(
        "cats_credits.html", [&page](const std::filesystem::path& temporary) { page = temporary; });
    write_photo_ahead(
        { .folder = ".", .sync_each_photo = true, .files = {} }, "cats_3.jpg", "photo", photo);
    EXPECT_EQ(find_final_name(page.filename().string()), "cats_credits.html") << page;
    EXPECT_EQ(find_final_name(photo.filename().string()), "cats_3.jpg") << photo;
}

// The photo loop writes photos ahead and names them in their turn: a stop removes the ones
// written ahead, and leaves the placed ones.
TEST(durable_files, photos_written_ahead_are_placed_in_turn_or_removed_at_a_stop)
{
    scoped_working_directory directory;
    placed_photos placed { .folder = ".", .sync_each_photo = false, .files = {} };
    std::filesystem::path first, second;
    write_photo_ahead(placed, "cats_1.jpg", "first", first);
    write_photo_ahead(placed, "cats_2.jpg", "second", second);
    EXPECT_EQ(list_files(".").size(), 2u);
    place_photo(placed, first, "cats_1.jpg");
    abandon_photos_ahead(placed, { second });
    EXPECT_EQ(list_files("."), std::vector<std::string> { "cats_1.jpg" });
    EXPECT_EQ(read_whole_file("cats_1.jpg"), "first");
    EXPECT_EQ(placed.files, std::vector<std::filesystem::path> { "./cats_1.jpg" });
    sync_placed_photos(placed);

    // A photo that can't take its name raises, and its temporary file goes.
    std::filesystem::create_directories("cats_3.jpg/inner");
    std::filesystem::path third;
    write_photo_ahead(placed, "cats_3.jpg", "third", third);
    EXPECT_THROW(place_photo(placed, third, "cats_3.jpg"), std::runtime_error);
    EXPECT_EQ(list_files("."), (std::vector<std::string> { "cats_1.jpg", "cats_3.jpg" }));
}

}
