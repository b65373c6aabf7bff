// The stored Flickr API key and secret, kept in db/license.db under the working directory.
#pragma once

#include "core/flickr/api_credentials.h"

#include <optional>
#include <string>

// Returns the stored pair, or nothing when none is stored; the caller decides what to tell.
std::optional<api_credentials> load_stored_credentials();

// Replaces the stored pair as a whole, or leaves the old one in place on failure.
void replace_api_credentials(const std::string& api_key, const std::string& api_secret);
