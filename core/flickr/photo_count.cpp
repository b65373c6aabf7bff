/*
 * Trims the typed text, reads it digit by digit within the job's limit, and rounds an accepted
 * count up to whole pages.
 */
#include "core/flickr/photo_count.h"

#include <algorithm>

std::optional<photo_count> read_photo_count(const std::string& typed)
{
    const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const auto first = std::find_if_not(typed.begin(), typed.end(), is_blank);
    // For all-blank text this is begin() while first is end(), which the next test catches.
    const auto last = std::find_if_not(typed.rbegin(), typed.rend(), is_blank).base();
    if (first >= last)
        return std::nullopt;
    std::size_t value = 0;
    for (auto digit = first; digit != last; ++digit) {
        if (*digit < '0' || *digit > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(*digit - '0');
        // Checked at every digit, so that a long text can't overflow.
        if (value > most_photos_per_job)
            return std::nullopt;
    }
    if (value == 0)
        return std::nullopt;
    return photo_count { .photos = value };
}

std::size_t count_pages_needed(photo_count count)
{
    // Rounds up: 500 gives 999 / 500 = 1, 501 gives 1000 / 500 = 2.
    return (count.photos + most_results_per_page - 1) / most_results_per_page;
}
