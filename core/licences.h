// The names of Flickr's photo licences.
#pragma once

#include <string>

// "Else Unknown" for an id Flickr has not published.
std::string get_license_name(long long license_id);
