#include "core/disk/credits_page.h"

#include "core/platform/c_handles.h"
#include "core/disk/credits.h"
#include "core/disk/durable_files.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

namespace {

// The page's one template: the page, then the entry repeated for every photo. Every slot is
// filled with text that is already escaped, or built by this program.
constexpr std::string_view page_template = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src 'self' file:; style-src 'nonce-{{nonce}}'; script-src 'nonce-{{nonce}}'; base-uri 'none'; form-action 'none'">
<meta name="referrer" content="no-referrer">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Credits for {{term}}</title>
<style nonce="{{nonce}}">
body { font-family: sans-serif; margin: 0 auto; max-width: 64rem; padding: 1rem; color: #1a1a1a; }
header { border-bottom: 1px solid #ccc; margin-bottom: 1rem; }
.summary li.not-reusable { font-weight: bold; color: #a00; }
article { display: flex; gap: 1rem; padding: 1rem 0; border-bottom: 1px solid #eee; }
article.not-reusable { background: #fff4f4; }
.picture img { max-width: 12rem; max-height: 12rem; height: auto; object-fit: contain; object-position: left top; }
.about { flex: 1; min-width: 0; }
h2 { font-size: 1.1rem; margin: 0 0 0.3rem; }
.terms { font-weight: bold; }
.not-reusable .terms { color: #a00; }
.credit { margin: 0.5rem 0; }
.copyable { display: block; white-space: pre-wrap; overflow-wrap: anywhere; background: #f4f4f4; padding: 0.4rem; font-size: 0.9rem; }
code.copyable { font-family: monospace; }
.file { color: #666; font-size: 0.85rem; }
.cut { color: #666; font-style: italic; }
.announced { position: absolute; width: 1px; height: 1px; overflow: hidden; clip-path: inset(50%); white-space: nowrap; }
@media (max-width: 599.98px) { article { flex-direction: column; } }
</style>
</head>
<body>
<header>
<h1>Credits for “{{term}}”</h1>
<p>Retrieved from Flickr on <time datetime="{{machine_time}}">{{shown_time}}</time>, {{count}}. Licences can change later: this page shows them as they were then.</p>
{{choices}}{{note}}<ul class="summary">
{{summary}}</ul>
</header>
<main>
{{entries}}</main>
<p class="announced" role="status" aria-live="polite" id="copy-status"></p>
<script nonce="{{nonce}}">
// Copies exactly the text shown in the button's credit; where the clipboard can't be reached,
// the credit is left selected for the user to copy. The button's name stays as it is, so the
// outcome is also told in the page's status line, which screen readers announce.
var copy_status = document.getElementById("copy-status");
document.querySelectorAll("button[data-copy]").forEach(function (button) {
  var label = button.textContent;
  function tell(text) {
    button.textContent = text;
    copy_status.textContent = text;
    setTimeout(function () {
      button.textContent = label;
      if (copy_status.textContent === text)
        copy_status.textContent = "";
    }, 2000);
  }
  function select_credit(credit) {
    var range = document.createRange();
    range.selectNodeContents(credit);
    var selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    var copied = false;
    try { copied = document.execCommand("copy"); } catch (error) {}
    tell(copied ? "Copied" : "Selected: press Ctrl+C");
  }
  button.addEventListener("click", function () {
    var credit = document.getElementById(button.dataset.copy);
    if (!navigator.clipboard || !navigator.clipboard.writeText) {
      select_credit(credit);
      return;
    }
    navigator.clipboard.writeText(credit.textContent).then(function () { tell("Copied"); },
      function () { select_credit(credit); });
  });
});
</script>
</body>
</html>
)";

// A copy button shows only "Copy", the word its name begins with, so that what a user reads on
// it is part of what a screen reader or voice control calls it; the credit above it says which.
constexpr std::string_view entry_template
    = R"(<article class="{{entry_class}}" id="photo-{{number}}">
<a class="picture" href="{{file}}"><img src="{{file}}" alt="{{alt}}"{{box}} loading="lazy"></a>
<div class="about">
<h2>{{title}}</h2>
<p class="author">by {{author}}</p>
<p class="licence">{{licence}} · Commercial use: {{commercial}} · Changes: {{changes}}</p>
<p class="terms">{{terms}}</p>
<div class="credit">Credit as text
<span class="copyable" id="text-{{number}}">{{credit_text}}</span>
<button type="button" data-copy="text-{{number}}" aria-label="Copy the credit of {{named}} as text">Copy</button></div>
<div class="credit">Credit as HTML
<code class="copyable" id="html-{{number}}">{{credit_html}}</code>
<button type="button" data-copy="html-{{number}}" aria-label="Copy the credit of {{named}} as HTML">Copy</button></div>
{{description}}{{cut}}<p class="file">{{img_name}}</p>
</div>
</article>
)";

using slot_values = std::vector<std::pair<std::string_view, std::string>>;

void fill_template(std::string& page, std::string_view text, const slot_values& values)
{
    for (std::size_t at = 0; at < text.size();) {
        std::size_t open = text.find("{{", at);
        if (open == std::string_view::npos) {
            page.append(text.substr(at));
            return;
        }
        std::size_t close = text.find("}}", open);
        const std::string_view name = text.substr(open + 2, close - open - 2);
        auto value = std::find_if(
            values.begin(), values.end(), [name](const auto& slot) { return slot.first == name; });
        if (close == std::string_view::npos || value == values.end())
            throw std::logic_error("the credits page template has an unknown slot");
        page.append(text.substr(at, open - at));
        page.append(value->second);
        at = close + 2;
    }
}

// A file name as a relative link: every byte but the unreserved ones is percent-encoded, so that
// a "#", "%" or ":" in the term stays part of the name.
std::string encode_file_link(const std::string& name)
{
    std::string link;
    for (unsigned char c : name) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            link += static_cast<char>(c);
            continue;
        }
        char encoded[4];
        std::snprintf(encoded, sizeof encoded, "%%%02X", c);
        link += encoded;
    }
    return link;
}

// The escaping of escape_html_characters undone.
std::string undo_html_escapes(std::string_view text)
{
    static constexpr std::pair<std::string_view, char> references[] = { { "&amp;", '&' },
        { "&lt;", '<' }, { "&gt;", '>' }, { "&quot;", '"' }, { "&#39;", '\'' } };
    std::string plain;
    for (std::size_t at = 0; at < text.size();) {
        const auto reference = std::find_if(std::begin(references), std::end(references),
            [&](const auto& known) { return text.substr(at).starts_with(known.first); });
        plain += reference == std::end(references) ? text[at] : reference->second;
        at += reference == std::end(references) ? 1 : reference->first.size();
    }
    return plain;
}

// A value from Flickr keeps its direction to itself, whatever controls it holds.
std::string isolate(const std::string& escaped_text) { return "<bdi>" + escaped_text + "</bdi>"; }

// How much of each text the page shows. A reply's text may be as long as a workbook cell, and the
// page shows a title and a name in up to five places each, escaped: 500 photos of such texts would
// make a page of more than a gigabyte. The workbook keeps each text whole.
constexpr std::size_t shown_name_characters = 256;
constexpr std::size_t shown_description_characters = 1500;

[[noreturn]] void raise_break_failure(UErrorCode status)
{
    throw std::runtime_error(
        std::string("could not find where a text's characters end: ") + u_errorName(status));
}

// Opening an iterator loads ICU's rules, which costs as much as a thousand cuts; so one serves
// every cut of the thread, each setting its own text.
UBreakIterator* find_cluster_iterator()
{
    thread_local const break_iterator_handle clusters = [] {
        UErrorCode status = U_ZERO_ERROR;
        break_iterator_handle opened(ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status));
        if (U_FAILURE(status))
            raise_break_failure(status);
        return opened;
    }();
    return clusters.get();
}

// The last boundary between two user-perceived characters (grapheme clusters, by ICU's rules) at
// or before the byte offset, so that a cut there keeps a letter with its accents, a flag's two
// halves and an emoji sequence together.
std::size_t find_cluster_boundary(const std::string& text, std::size_t offset)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu_text_handle source(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    UBreakIterator* clusters = find_cluster_iterator();
    // The iterator keeps a shallow copy of the text, which it reads only until the next text is
    // set.
    if (U_SUCCESS(status))
        ubrk_setUText(clusters, source.get(), &status);
    if (U_FAILURE(status))
        raise_break_failure(status);
    const auto at = static_cast<int32_t>(offset);
    if (ubrk_isBoundary(clusters, at))
        return offset;
    const int32_t before = ubrk_preceding(clusters, at);
    return before == UBRK_DONE ? 0 : static_cast<std::size_t>(before);
}

// Cuts the text after at most that many characters (code points), between two user-perceived
// ones, and marks the cut; false when it was short enough.
bool cut_text(std::string& text, std::size_t characters)
{
    std::size_t counted = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // A UTF-8 continuation byte belongs to the character before it.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            continue;
        if (counted++ == characters) {
            text.resize(find_cluster_boundary(text, at));
            text += "…";
            return true;
        }
    }
    return false;
}

// The row as the page shows it, and the note that says what was cut from it, if anything.
struct shown_row {
    detail_row row;
    std::string cut_note;
};

shown_row cut_for_page(const detail_row& row)
{
    shown_row shown { row, "" };
    std::vector<std::string> cut;
    if (cut_text(shown.row.title, shown_name_characters))
        cut.push_back("title");
    bool author_cut = cut_text(shown.row.full_name, shown_name_characters);
    author_cut = cut_text(shown.row.user_name, shown_name_characters) || author_cut;
    if (author_cut)
        cut.push_back("author's name");
    if (cut_text(shown.row.description, shown_description_characters))
        cut.push_back("description");
    if (cut.empty())
        return shown;
    std::string names;
    for (std::size_t index = 0; index < cut.size(); ++index)
        names += (index == 0                       ? "The "
                         : index + 1 == cut.size() ? " and the "
                                                   : ", the ")
            + cut[index];
    shown.cut_note = "<p class=\"cut\">" + names + (cut.size() == 1 ? " is" : " are")
        + " cut short on this page; the workbook beside it holds "
        + (cut.size() == 1 ? "it" : "them") + " whole.</p>\n";
    return shown;
}

const char* describe_terms(reuse_terms terms)
{
    switch (terms) {
    case reuse_terms::credit_required:
        return "Credit required by the licence.";
    case reuse_terms::credit_appreciated:
        return "Credit not required, but appreciated.";
    case reuse_terms::not_reusable:
        break;
    }
    return "Not reusable without the owner's permission.";
}

std::string describe_description(const std::string& description)
{
    if (description.empty())
        return {};
    return "<details><summary>Description</summary><p class=\"copyable\">"
        + escape_html(description) + "</p></details>\n";
}

// The photo as its copy buttons name it: by its title, or by its file where it has none or shares
// it with another photo, so that each button's name is its own.
std::string name_for_buttons(const detail_row& row, bool title_shared)
{
    const std::string file = escape_html(row.img_name);
    const std::string title = escape_html(drop_bidi_controls(row.title));
    if (title.empty())
        return file;
    return title_shared ? title + " (" + file + ")" : title;
}

// The saved JPEG's pixel size, from which the page sets the image's box before it loads: the
// box takes the width up to its bound and the height by the same ratio, so nothing below it moves
// when the image arrives. A portrait image that the height bound holds is fitted inside its box.
std::string describe_image_box(const saved_file* file)
{
    if (!file || file->width <= 0 || file->height <= 0)
        return {};
    return " width=\"" + std::to_string(file->width) + "\" height=\"" + std::to_string(file->height)
        + "\"";
}

void append_entry(std::string& page, const detail_row& whole_row, const saved_file* file,
    std::size_t number, bool title_shared)
{
    const shown_row shown = cut_for_page(whole_row);
    const detail_row& row = shown.row;
    const licence_terms licence = find_licence_terms(row.license_id);
    const std::string author = escape_html(choose_author(row));
    const std::string title = row.title.empty() ? "Untitled" : escape_html(row.title);
    const bool reusable = licence.terms != reuse_terms::not_reusable;
    fill_template(page, entry_template,
        {
            { "entry_class", reusable ? "photo" : "photo not-reusable" },
            { "number", std::to_string(number) },
            { "file", encode_file_link(row.img_name) },
            { "box", describe_image_box(file) },
            { "alt", row.title.empty() ? "Untitled photo by " + author : title },
            { "title", link_or_text(choose_flickr_link(row.flickr_url), isolate(title)) },
            { "author", link_or_text(choose_flickr_link(row.user_url), isolate(author)) },
            { "licence", link_or_text(licence.deed_url, escape_html(licence.short_name)) },
            { "commercial", licence.commercial_use ? "allowed" : "not allowed" },
            { "changes", licence.changes_allowed ? "allowed" : "not allowed" },
            { "terms", describe_terms(licence.terms) },
            { "credit_text", show_credit_text(row) },
            { "credit_html", show_credit_html(row) },
            { "named", name_for_buttons(row, title_shared) },
            { "description", describe_description(row.description) },
            { "cut", shown.cut_note },
            { "img_name", escape_html(row.img_name) },
        });
}

std::string count_photos(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " photo" : " photos");
}

// One line per licence, the ones that can't be reused first, then by id.
std::string build_summary(const std::vector<detail_row>& rows)
{
    std::map<long long, std::size_t> counts;
    for (const detail_row& row : rows)
        ++counts[row.license_id];
    std::vector<std::pair<long long, std::size_t>> ordered(counts.begin(), counts.end());
    std::stable_partition(ordered.begin(), ordered.end(), [](const auto& entry) {
        return find_licence_terms(entry.first).terms == reuse_terms::not_reusable;
    });
    std::string summary;
    const std::string total = std::to_string(rows.size());
    for (const auto& [license_id, count] : ordered) {
        const licence_terms licence = find_licence_terms(license_id);
        const bool reusable = licence.terms != reuse_terms::not_reusable;
        std::string line = std::to_string(count) + " of " + total + (count == 1 ? " is " : " are ")
            + escape_html(licence.short_name);
        if (!reusable)
            line += ": not reusable without the owner's permission";
        summary += std::string("<li") + (reusable ? "" : " class=\"not-reusable\"") + ">" + line
            + "</li>\n";
    }
    return summary;
}

std::string create_nonce()
{
    std::random_device source;
    std::string nonce;
    for (int part = 0; part < 4; ++part) {
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(source()));
        nonce += digits;
    }
    return nonce;
}

}

static retrieval_time format_retrieval_time(std::chrono::system_clock::time_point when)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char date[32], offset[8];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &local);
    std::strftime(offset, sizeof offset, "%z", &local);
    // "+0200" becomes "+02:00", the form both readers and the time element take.
    std::string zone = std::string(offset).insert(3, ":");
    std::string shown = std::string(date) + " (UTC" + zone + ")";
    std::string machine = std::string(date).replace(10, 1, "T") + zone;
    return { shown, machine };
}

std::filesystem::path build_credits_page_path(
    const std::filesystem::path& base_path, const std::string& term_on_disk)
{
    return base_path / (term_on_disk + "_credits.html");
}

std::string build_credits_page(const std::string& query, const std::vector<detail_row>& rows,
    const std::vector<saved_file>& files, const retrieval_time& retrieved, std::string_view nonce,
    std::string_view note, std::string_view choices)
{
    // The entries go straight into the page, which is built once and never copied whole.
    constexpr std::string_view entries_slot = "{{entries}}";
    const std::size_t entries_at = page_template.find(entries_slot);
    const slot_values values {
        { "nonce", std::string(nonce) },
        { "term", escape_html(query) },
        { "machine_time", escape_html(retrieved.machine) },
        { "shown_time", escape_html(retrieved.shown) },
        { "count", count_photos(rows.size()) },
        { "summary", build_summary(rows) },
        { "note", note.empty() ? "" : "<p class=\"note\">" + escape_html(note) + "</p>\n" },
        { "choices",
            choices.empty() ? "" : "<p class=\"choices\">" + escape_html(choices) + "</p>\n" },
    };
    std::string page;
    page.reserve(page_template.size() + rows.size() * 4096);
    fill_template(page, page_template.substr(0, entries_at), values);
    std::map<std::string, std::size_t> titles;
    for (const detail_row& row : rows)
        ++titles[row.title];
    for (std::size_t index = 0; index < rows.size(); ++index)
        append_entry(page, rows[index], index < files.size() ? &files[index] : nullptr, index + 1,
            titles[rows[index].title] > 1);
    fill_template(page, page_template.substr(entries_at + entries_slot.size()), values);
    return page;
}

void write_credits_page(const std::string& query, const std::vector<detail_row>& rows,
    const std::vector<saved_file>& files, const std::filesystem::path& target,
    std::string_view note, std::string_view choices)
{
    const std::string page = build_credits_page(query, rows, files,
        format_retrieval_time(std::chrono::system_clock::now()), create_nonce(), note, choices);
    try {
        write_file_durably(target, page);
    } catch (const std::exception& failure) {
        throw std::runtime_error(
            "could not write the credits page " + target.string() + ": " + failure.what());
    }
}

std::optional<std::vector<std::string>> read_credits_page_file_names(
    const std::filesystem::path& page)
{
    std::ifstream file(page, std::ios::binary);
    const std::string text { std::istreambuf_iterator<char>(file), {} };
    // A page cut short, or one this program did not write, names no photos it can be sure of.
    if (!file || !text.starts_with("<!DOCTYPE html>") || !text.ends_with("</html>\n"))
        return std::nullopt;
    constexpr std::string_view opening = "<p class=\"file\">";
    std::vector<std::string> names;
    for (std::size_t at = text.find(opening); at != std::string::npos;
         at = text.find(opening, at)) {
        at += opening.size();
        const std::size_t end = text.find("</p>", at);
        if (end == std::string::npos)
            return std::nullopt;
        names.push_back(undo_html_escapes(std::string_view(text).substr(at, end - at)));
    }
    return names;
}
