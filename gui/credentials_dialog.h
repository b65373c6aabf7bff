// The "Set Flickr Key" action: a small window that asks for the API key and secret.
#pragma once

#include "core/disk/credentials_store.h"

#include <QRect>
#include <QSize>

#include <optional>

class QWidget;

// The "Set Flickr Key" button's action: asks for a new pair and stores it when the user confirms
// it with OK. The wait runs the event loop, so the main window stays usable meanwhile; closing
// it closes the dialog too. Returns the pair stored, or nothing when none was.
std::optional<api_credentials> ask_and_store_credentials(QWidget* main_window);

// Shows the dialog and waits until it is gone: the pair typed, or nothing when it was
// closed without OK. A second call while one is open raises that one and returns nothing.
std::optional<api_credentials> ask_credentials(QWidget* main_window);

// Sizes the window and centres it on its screen, in one request to the window system.
void center_window(QWidget* window, int width = 300, int height = 200);

QRect compute_centered_geometry(QSize screen, int width, int height);
