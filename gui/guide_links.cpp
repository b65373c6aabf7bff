#include "gui/guide_links.h"

#include <QDesktopServices>
#include <QString>

#include <string>

namespace {

// Where the project publishes its guides.
const std::string guide_link_host = "kestovar.com";

QUrl build_guide_url(const std::string& path)
{
    return QUrl(QString::fromStdString("https://" + guide_link_host + path));
}

}

void open_url_in_browser(const QUrl& url) { QDesktopServices::openUrl(url); }

void open_url_flickrapi(const url_opener& open_url)
{
    open_url(build_guide_url("/s/flickr-api-key"));
}

void open_url_training(const url_opener& open_url) { open_url(build_guide_url("/s/vantrelle")); }
