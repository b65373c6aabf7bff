// Feeds search terms to the rule that names a term's folder and files: the name is always one
// plain folder name that fits, whatever the term holds.
#include "core/disk/file_names.h"

#include "fuzz/fuzz_checks.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view term(reinterpret_cast<const char*>(data), size);
    std::string name = convert_term_to_file_name(term);
    require(name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
    require(name != "." && name != "..");
    require(name.size() <= 200);
    require(term.empty() == name.empty());
    // No control byte gets into a name, where a shell or a file manager would show it raw.
    for (char c : name)
        require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    // A term in UTF-8 gives a name in UTF-8, with no C1 control character and no character cut
    // in two.
    if (decode_strict_utf8(term)) {
        auto points = decode_strict_utf8(name);
        require(points.has_value());
        for (char32_t point : *points)
            require(point < 0x80 || point > 0x9f);
    }
    return 0;
}
