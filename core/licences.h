// The names of Flickr's photo licences.
#pragma once

#include <string>

// The licences a search asks for, as the window's licence choice offers them. Each group is a
// fact about its licences: commercial use allowed (no NC), changes allowed (no ND).
enum class licence_choice {
    any,
    creative_commons_or_public_domain,
    commercial_use,
    commercial_use_and_changes,
};

// "Else Unknown" for an id Flickr has not published.
std::string get_license_name(long long license_id);
