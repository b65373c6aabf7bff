/*
 * Turns the fixed guide addresses into URLs and passes each to the opener the caller supplies.
 */
#include "gui/guide_links.h"

#include <QDesktopServices>
#include <QString>

#include <string_view>

namespace {

QUrl build_guide_url(std::string_view address)
{
    // The length is given because a string_view need not end in a null.
    return QUrl(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())));
}

}

void open_url_in_browser(const QUrl& url) { QDesktopServices::openUrl(url); }

void open_key_guide(const url_opener& open_url) { open_url(build_guide_url(key_guide_address)); }

void open_usage_guide(const url_opener& open_url)
{
    open_url(build_guide_url(usage_guide_address));
}
