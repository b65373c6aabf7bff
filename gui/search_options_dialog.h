// The "Search Options" dialog: tags, dates, order, photos only and where credits come from, each
// checked before OK takes them.
#pragma once

#include "core/flickr/search_options.h"

#include <chrono>
#include <optional>
#include <string>
#include <variant>

class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// The dialog's widgets, owned by its window.
struct search_options_form {
    QDialog* dialog = nullptr;
    QLineEdit* tags = nullptr;
    QComboBox* tag_mode = nullptr;
    QLineEdit* uploaded_from = nullptr;
    QLineEdit* uploaded_to = nullptr;
    QLineEdit* taken_from = nullptr;
    QLineEdit* taken_to = nullptr;
    QComboBox* order = nullptr;
    QCheckBox* photos_only = nullptr;
    QComboBox* credits = nullptr;
    // Why OK was refused, empty until it was.
    QLabel* problem = nullptr;
    QPushButton* ok_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* reset_button = nullptr;
};

// The dialog showing the options, not yet shown; its OK checks them against the local date and
// accepts only options that can be searched.
search_options_form create_search_options_form(QWidget* parent, const search_options& options);
void show_options_in_form(const search_options_form& form, const search_options& options);

// The options the form holds, or why they can't be searched, as the dialog tells it.
std::variant<search_options, std::string> read_options_form(
    const search_options_form& form, std::chrono::year_month_day today);

// Opens the dialog and waits: the options taken with OK, or nothing after Cancel or Escape.
std::optional<search_options> ask_search_options(QWidget* parent, const search_options& options);

// Today's date where the user is, against which the dialog refuses dates in the future.
std::chrono::year_month_day find_local_date();
