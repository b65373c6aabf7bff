// The program's one window: the canvas with its fixed layout, and the button wiring.
#pragma once

#include "gui/guide_links.h"
#include "gui/job_status.h"
#include "gui/job_thread.h"
#include "core/flickr/api_credentials.h"
#include "core/transport/endpoint_settings.h"
#include "core/flickr/flickr_client.h"
#include "core/disk/choices_store.h"

#include <QComboBox>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <memory>
#include <optional>

struct main_window_settings {
    // What START's jobs talk to: the built-in hosts in the program, a fake service in tests.
    endpoint_settings endpoints = built_in_endpoints;
    transport_settings transport;
    url_opener open_url = open_url_in_browser;
    // The "Set Flickr Key" action, handed the main window, returning the pair it stored, if any;
    // until it is given the button does nothing.
    std::function<std::optional<api_credentials>(QWidget* main_window)> ask_and_store_credentials;
    // How a job at the key's pace waits; unset, it sleeps while the window repaints.
    std::function<void(call_clock::time_point until)> wait_until = {};
};

// The window is the canvas itself. Its scene owns the fields, buttons and status items named
// here.
struct main_window {
    std::unique_ptr<QGraphicsView> view;
    QLineEdit* query_input = nullptr;
    QLineEdit* download_limit_input = nullptr;
    QComboBox* licence_choice = nullptr;
    QComboBox* size_choice = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* set_key_button = nullptr;
    QPushButton* get_key_button = nullptr;
    QPushButton* usage_guide_button = nullptr;
    QPushButton* search_options_button = nullptr;
    // The options that differ from their defaults, in one line under the choice boxes.
    QGraphicsSimpleTextItem* options_line = nullptr;
    job_status status = {};
    // START's job, which the view owns.
    job_thread* job = nullptr;
    // The search options the "Search Options" dialog holds, shared with START's job.
    std::shared_ptr<search_options> options = std::make_shared<search_options>();
};

// What START asks the job for: the two fields' texts as typed and the two choices.
search_request read_search_request(const main_window& window);

// Sets the two choice boxes and the search options to what the last job started with.
void apply_remembered_choices(const main_window& window, const remembered_choices& choices);

// Builds the window, not yet shown; raises when the logo can't be read.
main_window create_main_window(const main_window_settings& settings);
