/*
 * Sorts the program's arguments into a start, a printed help or version text, or a refusal,
 * without starting Qt. Each argument is tried as one of the program's own options first, then
 * stripped of its dashes and looked up among Qt's. What belongs to Qt is gathered in its original
 * order, and the first argument that fits nowhere ends the reading with a message. The two text
 * builders only return strings, so printing them is left to the caller.
 */
#include "gui/command_line.h"

#include "gui/guide_links.h"

#include <array>
#include <optional>
#include <string_view>

namespace {

struct qt_option {
    std::string_view name;
    // True where the value is the next argument, as in "-platform xcb"; the reader then consumes
    // both.
    bool takes_value;
};

// The options QApplication and its X11 platform document for every program. Qt strips them
// from the arguments itself, but only once it has started, and this program must refuse a
// wrong argument before it opens a display, a window or its log; so they are known here.
constexpr std::array qt_options {
    qt_option { "platform", true },
    qt_option { "platformpluginpath", true },
    qt_option { "platformtheme", true },
    qt_option { "plugin", true },
    qt_option { "qwindowgeometry", true },
    qt_option { "qwindowicon", true },
    qt_option { "qwindowtitle", true },
    qt_option { "reverse", false },
    qt_option { "session", true },
    qt_option { "display", true },
    qt_option { "geometry", true },
    qt_option { "style", true },
    qt_option { "stylesheet", true },
    qt_option { "widgetcount", false },
};

// Qt reads its options after one dash or two alike; the name is what follows them.
std::optional<std::string_view> strip_dashes(std::string_view argument)
{
    // An empty argument or a lone "-" has no name to look up.
    if (argument.size() < 2 || argument[0] != '-')
        return std::nullopt;
    // "-style" and "--style" both give "style". A bare "--" gives an empty name, which matches no
    // option and so is refused.
    argument.remove_prefix(argument[1] == '-' ? 2 : 1);
    return argument;
}

// The match is exact and case-sensitive. The pointer leads into the constant table, so it stays
// valid for the whole run; null means the name isn't listed.
const qt_option* find_qt_option(std::string_view name)
{
    for (const qt_option& option : qt_options)
        if (option.name == name)
            return &option;
    return nullptr;
}

// Qt also takes a value after an equals sign for these.
bool is_qt_option_with_joined_value(std::string_view name)
{
    // The equals sign is part of the prefix, so "-qmljsdebugger" without one is still refused, as
    // is "-platform=xcb".
    for (std::string_view joined : { "style=", "stylesheet=", "qmljsdebugger=" })
        if (name.starts_with(joined))
            return true;
    return false;
}

command_line refuse(std::string problem)
{
    // Qt arguments gathered before the bad one are dropped, so a refusal carries its message
    // alone.
    return command_line {
        .action = command_line_action::refuse, .qt_arguments = {}, .problem = std::move(problem)
    };
}

}

command_line read_command_line(std::span<char* const> arguments)
{
    command_line result;
    // Qt expects the program's name in first place, even when the argument list is empty; the
    // options therefore start at index 1.
    result.qt_arguments.emplace_back(arguments.empty() ? "vantrelle" : arguments[0]);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            // The first of --help and --version wins. Reading goes on after it, so "--help
            // nonsense" is refused rather than answered with the usage text.
            if (result.action == command_line_action::start)
                result.action = command_line_action::print_usage;
            continue;
        }
        if (argument == "--version") {
            if (result.action == command_line_action::start)
                result.action = command_line_action::print_version;
            continue;
        }
        const std::optional<std::string_view> name = strip_dashes(argument);
        const qt_option* option = name ? find_qt_option(*name) : nullptr;
        // "-style=fusion" isn't in the table under that whole name, so it is tested here, before
        // the refusal below, and passed on in one piece.
        if (name && !option && is_qt_option_with_joined_value(*name)) {
            result.qt_arguments.emplace_back(argument);
            continue;
        }
        if (!option)
            return refuse("unknown argument '" + std::string(argument) + "'");
        result.qt_arguments.emplace_back(argument);
        if (!option->takes_value)
            continue;
        // Moves on to the value, so the loop never reads it as an option: in "-platform --help",
        // "--help" is the platform's value and prints nothing.
        if (++i == arguments.size())
            return refuse("the option '" + std::string(argument) + "' needs a value");
        result.qt_arguments.emplace_back(arguments[i]);
    }
    return result;
}

std::string build_usage_text()
{
    // The options listed here are written by hand, not drawn from the reader above, so a change to
    // either needs the same change in the other.
    return "Usage: vantrelle [--help | --version] [Qt option...]\n"
           "\n"
           "Vantrelle searches Flickr for photos, saves them as JPEG files and lists each\n"
           "photo's owner, title, links, licence and an HTML embed snippet in a spreadsheet\n"
           "beside them, with a page of credits to paste. Its licence choice can limit the\n"
           "search to photos you may reuse; at \"Any licence\", \"All Rights Reserved\" photos\n"
           "come back too: check each photo's licence before you reuse it. Its search options\n"
           "narrow the search by tags, upload and taken dates, order and photos only, and can\n"
           "take the credits from the search itself for fewer calls; the\n"
           "choices of the last job are kept in db/license.db and come back at the next start.\n"
           "\n"
           "A job takes 1 to 10,000 photos. Past 500 it walks Flickr's pages, and past the\n"
           "results one search reaches it walks them by upload date; a job that could pass\n"
           "the key's 3,600 calls an hour waits between pages until the hour allows.\n"
           "\n"
           "START goes on with a job of the same term, number and choices that did not\n"
           "complete (stopped, closed or killed): the photos it saved whose files still\n"
           "have the SHA-256 its manifest gives keep their names and are not fetched again.\n"
           "\n"
           "It writes into the folder it was started in:\n"
           "  db/license.db                                 your Flickr key and the last choices\n"
           "  downloaded_images/<term>/<term>_<n>.jpg       the saved photos\n"
           "  downloaded_images/<term>/<term>_details.xlsx  one row of credits per photo\n"
           "  downloaded_images/<term>/<term>_credits.html  a credit to paste per photo\n"
           "  downloaded_images/<term>/<term>_photos.csv    each saved photo with its SHA-256\n"
           "  downloaded_images/<term>/<term>_job.json      what the job asked for and walked\n"
           "  download_errors.log                           the photos that could not be saved\n"
           "\n"
           "Options:\n"
           "  -h, --help   print this text and exit\n"
           "  --version    print the version and exit\n"
           "Qt's own options, such as -platform NAME or -display DISPLAY, are passed on to Qt.\n"
           "\n"
           "Guides:\n"
           "  getting a Flickr API key: "
        + std::string(key_guide_address)
        + "\n"
          "  using Vantrelle: "
        + std::string(usage_guide_address)
        + "\n"
          "The Debian package also puts them in /usr/share/doc/vantrelle/guides/.\n";
}

// The literals are joined at compile time, so VANTRELLE_VERSION must be defined as a quoted
// string.
std::string build_version_text() { return "vantrelle " VANTRELLE_VERSION "\n"; }
