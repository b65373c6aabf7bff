// Feeds search records, page links and terms to the embed snippet: every value stays inside its
// attribute and reads back as given, and the snippet links to a well-formed page on Flickr's web
// host: the reply's when it is one, and otherwise the one built from the record.
#include "core/flickr/photo_urls.h"

#include "core/transport/endpoint_settings.h"
#include "core/flickr/flickr_replies.h"

#include "fuzz/fuzz_checks.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Reads one attribute value up to its closing quote, and undoes the escaping of its five
// characters; any other raw markup character or stray ampersand breaks the invariant.
std::string read_attribute(std::string_view& snippet)
{
    std::size_t end = snippet.find('"');
    require(end != std::string_view::npos);
    std::string_view escaped = snippet.substr(0, end);
    snippet.remove_prefix(end);
    static constexpr std::pair<std::string_view, char> entities[] = {
        { "&amp;", '&' },
        { "&lt;", '<' },
        { "&gt;", '>' },
        { "&quot;", '"' },
        { "&#39;", '\'' },
    };
    std::string value;
    while (!escaped.empty()) {
        char c = escaped.front();
        require(c != '<' && c != '>' && c != '\'');
        if (c != '&') {
            value += c;
            escaped.remove_prefix(1);
            continue;
        }
        bool known = false;
        for (auto [entity, character] : entities) {
            if (escaped.starts_with(entity)) {
                value += character;
                escaped.remove_prefix(entity.size());
                known = true;
                break;
            }
        }
        require(known);
    }
    return value;
}

void take_literal(std::string_view& snippet, std::string_view literal)
{
    require(snippet.starts_with(literal));
    snippet.remove_prefix(literal.size());
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    std::string flickr_url = input.ConsumeRandomLengthString();
    std::string query = input.ConsumeRandomLengthString();
    photo_record record;
    record.id = input.ConsumeRandomLengthString();
    record.owner = input.ConsumeRandomLengthString();
    record.secret = input.ConsumeRandomLengthString();
    record.server = input.ConsumeRandomLengthString();
    record.farm = input.ConsumeIntegral<long long>();
    // The job passes the address the record gives; any text is tried as well.
    std::string embed_url = input.ConsumeBool() ? input.ConsumeRemainingBytesAsString()
                                                : build_embed_url(record, built_in_endpoints);

    std::string code = build_embed_code(flickr_url, record, query, embed_url, built_in_endpoints);

    std::string_view snippet = code;
    take_literal(snippet, "<a data-flickr-embed=\"true\" href=\"");
    std::string link = read_attribute(snippet);
    take_literal(snippet, "\" title=\"");
    std::string title = read_attribute(snippet);
    take_literal(snippet, "\"><img src=\"");
    std::string source = read_attribute(snippet);
    take_literal(snippet, "\" width=\"575\" height=\"381\" alt=\"");
    std::string alt = read_attribute(snippet);
    take_literal(snippet,
        "\"/></a><script async src=\"//embedr.flickr.com/assets/client-code.js\" "
        "charset=\"utf-8\"></script>");
    require(snippet.empty());

    require(title == query && alt == query);
    require(source == embed_url);
    const std::string web_prefix = "https://www.flickr.com/";
    require(link.starts_with(web_prefix));
    require(is_well_formed_link(link));
    require(link == choose_photo_page_url(flickr_url, record, built_in_endpoints));
    if (flickr_url.starts_with(web_prefix) && is_well_formed_link(flickr_url))
        require(link == flickr_url);
    return 0;
}
