/*
 * Feeds small JSON texts to the readers of Flickr's replies and checks what they accept, fill in
 * and refuse. parse_service_reply takes the raw body and lets through only an object with stat ok;
 * read_photo_info, read_person_info and read_photo_record then turn parsed JSON into plain
 * structs. A needed member that is missing raises std::runtime_error, while a size URL or a search
 * record's licence that can't be read comes back as nullopt. The tests share no state, and
 * make_photo_info_reply builds a new reply on each call, so a test may spoil its copy.
 */
#include "core/flickr/flickr_replies.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

using nlohmann::json;

namespace {

json make_photo_info_reply()
{
    return json::parse(R"({"photo":{"id":"51246104729","license":"4",
        "title":{"_content":"A cat"},"description":{"_content":"<b>soft</b>"},
        "tags":{"tag":[{"raw":"Cat","_content":"cat"},{"raw":"Kitten","_content":"kitten"}]},
        "urls":{"url":[{"type":"photopage","_content":"https://www.flickr.com/photos/x/51246104729/"}]}},
        "stat":"ok"})");
}

TEST(flickr_replies, photo_info_gives_licence_page_texts_and_tags)
{
    photo_info info = read_photo_info(make_photo_info_reply());
    EXPECT_EQ(info.license_id, 4);
    EXPECT_EQ(info.flickr_url, "https://www.flickr.com/photos/x/51246104729/");
    EXPECT_EQ(info.title, "A cat");
    EXPECT_EQ(info.description, "<b>soft</b>");
    // The names come from each tag's _content; raw would have given "Cat, Kitten".
    EXPECT_EQ(info.photo_tags, "cat, kitten");

    // An empty list is a photo without tags and gets a fixed text, whereas a reply without the
    // list itself is refused, as the removals below show.
    json untagged = make_photo_info_reply();
    untagged["photo"]["tags"]["tag"] = json::array();
    EXPECT_EQ(read_photo_info(untagged).photo_tags, "no tags");
}

TEST(flickr_replies, licence_is_read_from_a_text_or_a_number)
{
    // Blanks around the number and one sign are allowed, and so is a float with a whole value: 2.0
    // reads as 2. The refused ones below include 1.5 both as a text and as a number, and a text
    // such as 4a that only starts with a digit.
    const std::pair<json, long long> accepted[]
        = { { "4", 4 }, { " 7 ", 7 }, { "+3", 3 }, { "-1", -1 }, { 9, 9 }, { 2.0, 2 } };
    for (const auto& [license, id] : accepted) {
        json reply = make_photo_info_reply();
        reply["photo"]["license"] = license;
        EXPECT_EQ(read_photo_info(reply).license_id, id) << license.dump();
    }
    const json refused[] = { "", "four", "4a", "1.5", "+-2", 1.5, nullptr, json::array() };
    for (const json& license : refused) {
        json reply = make_photo_info_reply();
        reply["photo"]["license"] = license;
        EXPECT_THROW(read_photo_info(reply), std::runtime_error) << license.dump();
    }
}

TEST(flickr_replies, photo_info_without_a_needed_member_fails)
{
    const std::vector<std::vector<std::string>> removals = {
        { "photo" },
        { "photo", "license" },
        { "photo", "urls" },
        { "photo", "title" },
        { "photo", "description" },
        { "photo", "tags" },
        { "photo", "tags", "tag" },
    };
    for (const auto& path : removals) {
        json reply = make_photo_info_reply();
        json* parent = &reply;
        // Walks to the object that holds the last name of the path, which is then erased there.
        // For photo, tags, tag it stops at tags; for photo alone the loop does not run and the
        // reply itself loses the member. A pointer is used because a reference could not be moved
        // on.
        for (std::size_t i = 0; i + 1 < path.size(); ++i)
            parent = &(*parent)[path[i]];
        parent->erase(path.back());
        EXPECT_THROW(read_photo_info(reply), std::runtime_error) << path.back();
    }
    // The list is there but holds no page, and unlike an empty tag list that is a failure: there
    // is no text to stand in for the photo's URL.
    json no_pages = make_photo_info_reply();
    no_pages["photo"]["urls"]["url"] = json::array();
    EXPECT_THROW(read_photo_info(no_pages), std::runtime_error);
    json wrong_type = make_photo_info_reply();
    wrong_type["photo"]["title"]["_content"] = 5;
    EXPECT_THROW(read_photo_info(wrong_type), std::runtime_error);
}

TEST(flickr_replies, full_name_is_the_real_name_when_the_owner_gave_one)
{
    json person = json::parse(R"({"person":{"username":{"_content":"kitty"},
        "realname":{"_content":"Kit Cat"}},"stat":"ok"})");
    EXPECT_EQ(read_person_info(person).user_name, "kitty");
    EXPECT_EQ(read_person_info(person).full_name, "Kit Cat");
    // An empty name is kept as it is; only a missing member gives N/A. The user name has no such
    // substitute, so its absence raises.
    person["person"]["realname"]["_content"] = "";
    EXPECT_EQ(read_person_info(person).full_name, "");
    person["person"].erase("realname");
    EXPECT_EQ(read_person_info(person).full_name, "N/A");
    person["person"].erase("username");
    EXPECT_THROW(read_person_info(person), std::runtime_error);
}

TEST(flickr_replies, search_record_needs_its_url_members)
{
    json record = json::parse(R"({"id":"1","owner":"o@N01","secret":"s","server":"2","farm":66,
        "title":"t","ispublic":1,"isfriend":0,"isfamily":0})");
    EXPECT_EQ(read_photo_record(record).farm, 66);
    for (const char* member : { "id", "owner", "secret", "server", "farm" }) {
        json broken = record;
        broken.erase(member);
        EXPECT_THROW(read_photo_record(broken), std::runtime_error) << member;
    }
    // A farm must be a JSON number. Unlike a licence, it is not read from a text.
    json text_farm = record;
    text_farm["farm"] = "66";
    EXPECT_THROW(read_photo_record(text_farm), std::runtime_error);
}

// The larger sizes' URLs are there only when the search asked for them and Flickr has the size;
// a member that is no text counts as not listed and leaves the record readable.
TEST(flickr_replies, a_search_record_gives_the_size_urls_it_lists_as_texts)
{
    json record = json::parse(R"({"id":"1","owner":"o@N01","secret":"s","server":"2","farm":66,
        "url_z":"https://live.staticflickr.com/2/1_s_z.jpg","height_z":427,"width_z":640,
        "url_c":800,"url_l":null})");
    photo_record read = read_photo_record(record);
    EXPECT_EQ(read.url_z, "https://live.staticflickr.com/2/1_s_z.jpg");
    EXPECT_EQ(read.url_c, std::nullopt);
    EXPECT_EQ(read.url_l, std::nullopt);
    record.erase("url_z");
    EXPECT_EQ(read_photo_record(record).url_z, std::nullopt);
}

// The licence extra decides before a photo is fetched only when it reads as an id; otherwise
// the photo's details decide, so an odd member must not stop the record.
TEST(flickr_replies, a_search_record_gives_its_licence_when_it_reads_as_an_id)
{
    const std::pair<const char*, std::optional<long long>> cases[] = {
        { R"("license":"4")", 4 },
        { R"("license":0)", 0 },
        { R"("license":" 10 ")", 10 },
        { R"("license":"x")", std::nullopt },
        { R"("license":null)", std::nullopt },
        { R"("license":[4])", std::nullopt },
        { R"("nolicense":1)", std::nullopt },
    };
    for (const auto& [member, licence] : cases) {
        // The text before the member ends in a comma, so each case supplies one whole member. The
        // last has an unrelated name, to leave the record without a licence. Zero is an id and
        // must not be confused with nullopt.
        const json record = json::parse(
            std::string(R"({"id":"1","owner":"o@N01","secret":"s","server":"2","farm":66,)")
            + member + "}");
        EXPECT_EQ(read_photo_record(record).license_id, licence) << member;
    }
}

TEST(flickr_replies, a_record_is_named_by_its_position_and_its_photo_id_when_it_gives_one_as_text)
{
    // The name must also work for records that can't be read: the first has a farm that is no
    // number, and the last two are not objects at all. An id given as a number is left out, and
    // the position appears as it was passed.
    const std::pair<const char*, const char*> cases[] = {
        { R"({"id":"51246104729","farm":"x"})", "(search result 3, photo 51246104729)" },
        { R"({"id":51246104729})", "(search result 3)" },
        { R"({"owner":"o@N01"})", "(search result 3)" },
        { R"(["51246104729"])", "(search result 3)" },
        { R"("51246104729")", "(search result 3)" },
    };
    for (const auto& [record, named] : cases)
        EXPECT_EQ(describe_record(json::parse(record), 3), named) << record;
}

TEST(flickr_replies, a_reply_that_reports_failure_raises_flickrs_message)
{
    // EXPECT_THROW would check only the type, so the failure is caught here to look into its text.
    // The raw string has a delimiter of its own because the message contains a parenthesis
    // followed by a quote, which would end a plain one.
    try {
        parse_service_reply(
            R"json({"stat":"fail","code":100,"message":"Invalid API Key (Key has invalid format)"})json");
        FAIL() << "no failure raised";
    } catch (const std::runtime_error& failure) {
        std::string text = failure.what();
        EXPECT_NE(text.find("Invalid API Key (Key has invalid format)"), std::string::npos) << text;
        EXPECT_NE(text.find("100"), std::string::npos) << text;
    }
}

TEST(flickr_replies, only_a_json_object_with_stat_ok_is_a_reply)
{
    // The third is the callback form, which Flickr sends unless nojsoncallback=1 is asked for. The
    // last two show that a missing stat is not taken for ok and that a failure without code or
    // message still raises.
    const char* refused[] = {
        "<html>Too Many Requests</html>",
        "",
        "jsonFlickrApi({\"stat\":\"ok\"})",
        "[1,2]",
        R"({"photos":{"photo":[]}})",
        R"({"stat":"fail"})",
    };
    for (const char* body : refused)
        EXPECT_THROW(parse_service_reply(body), std::runtime_error) << body;
    EXPECT_EQ(parse_service_reply(R"({"stat":"ok","x":1})")["x"], 1);
}

// A surrogate escape without its partner is no UTF-16, and a strict parser refuses the reply;
// Flickr has sent such texts cut from emoji. Each reads as U+FFFD, and nothing else changes.
TEST(flickr_replies, a_lone_surrogate_escape_reads_as_the_replacement_character)
{
    const std::pair<const char*, const char*> cases[] = {
        { R"(\ud83d)", "\xEF\xBF\xBD" },
        { R"(a\ud83d b)", "a\xEF\xBF\xBD b" },
        { R"(\ude00\ud83d)", "\xEF\xBF\xBD\xEF\xBF\xBD" },
        { R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80" },
        { R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80" },
        { R"(\ud83d\n)", "\xEF\xBF\xBD\n" },
        { R"(\ud83d\u0041)",
            "\xEF\xBF\xBD"
            "A" },
        // An escaped backslash before "ud83d" is no escape of a surrogate.
        { R"(\\ud83d)", "\\ud83d" },
        { R"(\\\ud83d)", "\\\xEF\xBF\xBD" },
    };
    for (const auto& [escaped, text] : cases) {
        const std::string body
            = std::string(R"({"stat":"ok","photo":{"title":{"_content":")") + escaped + R"("}}})";
        EXPECT_EQ(parse_service_reply(body)["photo"]["title"]["_content"], text) << escaped;
    }
    // Replacing the surrogate must not mend the rest: this text and its object are never closed,
    // so the reply is still refused.
    EXPECT_THROW(parse_service_reply(R"({"stat":"ok","t":"\ud83d)"), std::runtime_error);
}

TEST(flickr_replies, a_reply_nested_without_end_fails_with_a_text)
{
    // 100,000 arrays inside one another: code that writes such a value out by calling itself for
    // each level could use up the stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string replies[] = {
        R"({"stat":"fail","code":)" + deep + "}",
        R"({"stat":"ok","photo":{"license":)" + deep
            + R"(,"urls":{"url":[{"_content":"https://www.flickr.com/photos/x/1/"}]}}})",
    };
    try {
        parse_service_reply(replies[0]);
        FAIL() << "no failure raised";
    } catch (const flickr_refusal& refusal) {
        // The code is named by its kind instead of being written out, so the failure's text stays
        // short however deep the value is.
        EXPECT_EQ(refusal.code, "(an array)");
    }
    EXPECT_THROW(read_photo_info(parse_service_reply(replies[1])), std::runtime_error);
}

}
