/*
 * Maps a Flickr licence id to its display name by using the id as an index into a fixed table.
 */
#include "core/licences.h"

#include <array>

std::string get_license_name(long long license_id)
{
    // An entry's position is its licence id, so inserting or reordering names would mislabel every
    // id after the change.
    static const std::array<const char*, 17> available_licenses {
        "All Rights Reserved",
        "Attribution-NonCommercial-ShareAlike License",
        "Attribution-NonCommercial License",
        "Attribution-NonCommercial-NoDerivs License",
        "Attribution License",
        "Attribution-ShareAlike License",
        "Attribution-NoDerivs License",
        "No known copyright restrictions",
        "United States Government Work",
        "Public Domain Dedication (CC0)",
        "Public Domain Mark",
        "Attribution 4.0 International",
        "Attribution-ShareAlike 4.0 International",
        "Attribution-NoDerivatives 4.0 International",
        "Attribution-NonCommercial 4.0 International",
        "Attribution-NonCommercial-ShareAlike 4.0 International",
        "Attribution-NonCommercial-NoDerivatives 4.0 International",
    };
    // Ids 0 to 16 pass; -1 and 17 both give the fallback, so the cast below never sees a negative
    // value.
    if (license_id < 0 || license_id >= static_cast<long long>(available_licenses.size()))
        return "Else Unknown";
    return available_licenses[static_cast<std::size_t>(license_id)];
}
