/*
 * Makes detail rows and a finished job's outcome without running a job. The numbered rows derive
 * their names, pages and ids from a position, so rows at different positions can be told apart and
 * expected values worked out by hand. One kind of row is short, one carries texts of realistic
 * length, and one has a fixed credit where only the license varies. The saved job also creates its
 * folder on the disk, while the rows are plain data.
 */
#include "support/test_rows.h"

#include <filesystem>
#include <utility>

detail_row make_detail_row(int position)
{
    std::string number = std::to_string(position);
    std::string page = "https://www.flickr.com/photos/owner" + number + "/" + number + "000/";
    // Position 12 gives cats_12.jpg, a page ending in owner12/12000/ and license id 12 % 10 = 2.
    // The license name is the same for every id, so it does not tell rows apart.
    return {
        .img_name = "cats_" + number + ".jpg",
        .user_name = "owner" + number,
        .full_name = "Owner Number " + number,
        .user_url = "https://www.flickr.com/people/owner" + number + "/",
        .title = "Cat " + number,
        .description = "A cat on a wall.\nSecond line.",
        .photo_tags = "cat wall",
        .flickr_url = page,
        .img_url = "https://farm1.staticflickr.com/2/" + number + "000_abc.jpg",
        .license_id = position % 10,
        .license_name = "Attribution License",
        .embed_code = "<a data-flickr-embed=\"true\" href=\"" + page + "\">Cat</a>",
    };
}

std::vector<detail_row> make_detail_rows(int count)
{
    std::vector<detail_row> rows;
    // Positions start at 1, so the first row is cats_1.jpg; a count of 0 or less gives no rows.
    for (int position = 1; position <= count; ++position)
        rows.push_back(make_detail_row(position));
    return rows;
}

job_outcome make_saved_job(std::vector<detail_row> rows, std::size_t result_count)
{
    job_outcome job;
    job.base_path = std::filesystem::path("downloaded_images") / "cats";
    job.request = { "cats", "10" };
    job.term_on_disk = "cats";
    // result_count is taken as given and need not match the number of rows.
    job.result_count = result_count;
    job.image_details = std::move(rows);
    // The names are read from the job, since rows has been moved from by now.
    for (const detail_row& row : job.image_details)
        job.placed_names.push_back(row.img_name);
    // base_path is relative, so the folder appears under the current working directory, which a
    // test should have made its own. No image files are put in it.
    std::filesystem::create_directories(job.base_path);
    return job;
}

detail_row make_flickr_sized_row(int position)
{
    std::string number = std::to_string(position);
    std::string page = "https://www.flickr.com/photos/12345678@N0" + number + "/5" + number + "/";
    std::string description;
    // Whole sentences are added until the text has at least 600 characters. For position 7 each is
    // 52 long, so twelve of them make 624.
    while (description.size() < 600)
        description += "A tabby cat asleep on a sunny garden wall, photo " + number + ". ";
    return {
        .img_name = "cats_" + number + ".jpg",
        .user_name = "photographer" + number,
        .full_name = "Photographer Number " + number,
        .user_url = "https://www.flickr.com/people/12345678@N0" + number + "/",
        .title = "Sleeping cat " + number,
        .description = description,
        .photo_tags = "cat tabby garden wall sun sleep pet animal summer afternoon fur whiskers",
        .flickr_url = page,
        .img_url = "https://farm66.staticflickr.com/65535/5" + number + "_0123456789.jpg",
        .license_id = position % 11,
        .license_name = "Attribution-ShareAlike License",
        .embed_code = "<a data-flickr-embed=\"true\" href=\"" + page + "\" title=\"Sleeping cat "
            + number + "\"><img src=\"https://farm66.staticflickr.com/65535/5" + number
            + "_0123456789.jpg\" width=\"640\" height=\"480\" alt=\"cats\"></a><script async "
              "src=\"//embedr.flickr.com/assets/client-code.js\" charset=\"utf-8\"></script>",
    };
}

detail_row make_credited_row(long long license_id)
{
    // Fields not set below, such as photo_tags, img_url and embed_code, keep the default of
    // detail_row. The two pages come from shared constants, so that a test can compare against the
    // same values.
    detail_row row;
    row.img_name = "cats_7.jpg";
    row.user_name = "owner7";
    row.full_name = "Ada Lovelace";
    row.user_url = credited_owner_page;
    row.title = "Cat";
    row.description = "On a wall.";
    row.flickr_url = credited_photo_page;
    row.license_id = license_id;
    return row;
}
