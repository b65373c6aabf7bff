/*
 * Checks that build_method_url percent-encodes values and the key byte by byte, é becoming %C3%A9,
 * and keeps a parameter whose value is empty.
 */
#include "core/flickr/flickr_client.h"

#include <gtest/gtest.h>

namespace {

TEST(flickr_client, method_url_carries_the_key_json_choice_and_encoded_parameters)
{
    std::string url = build_method_url("https://api.flickr.com/services/rest/",
        "flickr.photos.search", { { "text", "red fox & co/é" }, { "per_page", "" } }, "k y");
    EXPECT_EQ(url,
        "https://api.flickr.com/services/rest/?method=flickr.photos.search"
        "&text=red%20fox%20%26%20co%2F%C3%A9&per_page=&api_key=k%20y&format=json&nojsoncallback=1");
}

}
