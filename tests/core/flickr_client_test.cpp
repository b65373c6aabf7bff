/*
 * Checks both ends of a Flickr call without making one: how a method and its parameters become a
 * URL, and how a reply's text becomes a JSON object or an exception. Replies enter through
 * parse_service_reply; the last test hands one on to read_photo_info, so a bad value may be
 * refused at either step.
 */
#include "core/flickr_client.h"

#include "core/flickr_replies.h"

#include <gtest/gtest.h>

namespace {

TEST(photo_service, method_url_carries_the_key_json_choice_and_encoded_parameters)
{
    std::string url = build_method_url("https://api.flickr.com/services/rest/",
        "flickr.photos.search", { { "text", "red fox & co/é" }, { "per_page", "" } }, "k y");
    // A space becomes %20 rather than a plus sign, and é becomes %C3%A9, one escape for each of
    // its two UTF-8 bytes. The empty per_page is still sent.
    EXPECT_EQ(url,
        "https://api.flickr.com/services/rest/?method=flickr.photos.search"
        "&text=red%20fox%20%26%20co%2F%C3%A9&per_page=&api_key=k%20y&format=json&nojsoncallback=1");
}

TEST(photo_service, a_reply_that_reports_failure_raises_flickrs_message)
{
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

TEST(photo_service, only_a_json_object_with_stat_ok_is_a_reply)
{
    const char* refused[] = {
        "<html>Too Many Requests</html>",
        "",
        "jsonFlickrApi({\"stat\":\"ok\"})",
        "[1,2]",
        R"({"photos":{"photo":[]}})",
        R"({"stat":"fail"})",
    };
    // The JSON library's own parse error is no std::runtime_error, so one that came through
    // unconverted would fail here.
    for (const char* body : refused)
        EXPECT_THROW(parse_service_reply(body), std::runtime_error) << body;
    EXPECT_EQ(parse_service_reply(R"({"stat":"ok","x":1})")["x"], 1);
}
TEST(photo_service, a_reply_nested_without_end_fails_with_a_text)
{
    // The brackets balance, so this is valid JSON; code that recurses once a level would go
    // 100,000 calls deep.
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
        EXPECT_EQ(refusal.code, "(an array)");
    }
    EXPECT_THROW(read_photo_info(parse_service_reply(replies[1])), std::runtime_error);
}

}
