// The two guide pages the main window opens in the web browser.
#pragma once

#include <QUrl>

#include <functional>
#include <string_view>

// Where the project publishes the two guides.
inline constexpr std::string_view key_guide_address = "https://kestovar.com/s/flickr-api-key";
inline constexpr std::string_view usage_guide_address = "https://kestovar.com/s/vantrelle";

// Opens a URL; what it returns or whether a browser started is of no interest.
using url_opener = std::function<void(const QUrl& url)>;

// The desktop's URL handler, normally the default web browser.
void open_url_in_browser(const QUrl& url);

// The page on getting a Flickr API key and secret.
void open_key_guide(const url_opener& open_url);
// The page on using the program.
void open_usage_guide(const url_opener& open_url);
