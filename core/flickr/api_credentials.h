// The Flickr API key and secret, as the user typed them.
#pragma once

#include <string>

struct api_credentials {
    std::string api_key;
    std::string api_secret;
};
