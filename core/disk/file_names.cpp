#include "core/disk/file_names.h"

#include <string_view>

namespace {

// Leaves room for "_<position>.jpg" and the temporary names within a 255-byte file name.
constexpr std::size_t longest_term_bytes = 200;

bool is_forbidden_in_name(unsigned char c)
{
    if (c < 0x20 || c == 0x7f)
        return true;
    return std::string_view("/\\<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_continuation_byte(unsigned char c) { return (c & 0xc0) == 0x80; }

// C1 control characters arrive as the two bytes C2 80 to C2 9F.
bool is_c1_control_at(std::string_view text, std::size_t i)
{
    return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size()
        && static_cast<unsigned char>(text[i + 1]) >= 0x80
        && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

// Bytes that are no UTF-8 have no character boundary to respect, and a name must not come out
// empty for them: the cut then falls at the limit itself.
std::string cut_to_character_boundary(std::string name, std::size_t limit)
{
    if (name.size() <= limit)
        return name;
    std::size_t end = limit;
    while (end > 0 && is_continuation_byte(static_cast<unsigned char>(name[end])))
        --end;
    name.resize(end > 0 ? end : limit);
    return name;
}

}

std::string convert_term_to_file_name(std::string_view query)
{
    std::string name;
    name.reserve(query.size());
    for (std::size_t i = 0; i < query.size(); ++i) {
        if (is_c1_control_at(query, i)) {
            name += '_';
            ++i;
        } else if (is_forbidden_in_name(static_cast<unsigned char>(query[i]))) {
            name += '_';
        } else {
            name += query[i];
        }
    }
    // Checked after the cut, which can leave a dot or two of a longer name.
    name = cut_to_character_boundary(std::move(name), longest_term_bytes);
    if (name == "." || name == "..")
        return "_";
    return name;
}

std::filesystem::path build_base_path(const std::string& term_on_disk)
{
    std::filesystem::path base_path = "downloaded_images";
    if (!term_on_disk.empty())
        base_path /= term_on_disk;
    return base_path;
}

std::optional<std::size_t> read_photo_number(std::string_view name, std::string_view term_on_disk)
{
    constexpr std::string_view extension = ".jpg";
    if (!name.starts_with(term_on_disk) || !name.ends_with(extension))
        return std::nullopt;
    std::string_view rest = name.substr(term_on_disk.size());
    if (!rest.starts_with('_'))
        return std::nullopt;
    const std::string_view digits = rest.substr(1, rest.size() - 1 - extension.size());
    // Nine digits hold every name a job of up to 10,000 photos gives, however often it goes on.
    if (digits.empty() || digits.size() > 9 || digits[0] == '0'
        || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::size_t number = 0;
    for (char digit : digits)
        number = number * 10 + static_cast<std::size_t>(digit - '0');
    return number;
}
