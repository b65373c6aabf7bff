/*
 * Builds a modal form from a set of search options, lets the user edit it, and turns the widgets
 * back into options or into a sentence saying why they can't be used. Values pass both ways
 * between the options and the widgets, with dates as text and choices as numbers attached to the
 * box entries. Reading the form is the one place where input is checked: OK does it to decide
 * whether the dialog may close, and the caller's side does it again to fetch the result. The boxes
 * must be filled before options are shown in them.
 */
#include "gui/search_options_dialog.h"

#include "core/job/user_messages.h"
#include "gui/choice_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <ctime>

namespace {

// The entries of the order box, from the top. An order left out here couldn't be shown: findData
// would give -1 and the box would stand with nothing selected.
constexpr search_order orders[] = { search_order::relevance, search_order::newest_uploads,
    search_order::oldest_uploads, search_order::newest_taken, search_order::most_interesting };

// The name does double duty: a screen reader says it, and read_date_entry puts it in the message
// about a date it can't read.
QLineEdit* create_date_entry(const QString& name)
{
    auto* entry = new QLineEdit;
    entry->setAccessibleName(name);
    entry->setPlaceholderText(QStringLiteral("YYYY-MM-DD"));
    return entry;
}

// A choice box like the window's, which a screen reader knows by its caption and hears change.
QComboBox* create_choice(const QString& name)
{
    auto* box = new choice_box;
    box->setAccessibleName(name);
    return box;
}

// A from and a to entry side by side, named so that a screen reader tells them apart.
QWidget* create_range_row(QLineEdit* from, QLineEdit* to)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(from);
    layout->addWidget(new QLabel(QStringLiteral("to")));
    layout->addWidget(to);
    return row;
}

// Each entry carries its enumerator as an int, by which show_options_in_form finds it and
// read_options_form casts it back, so neither depends on an entry's wording or position.
void fill_form_choices(const search_options_form& form)
{
    form.tag_mode->addItem(QStringLiteral("Any of them"), static_cast<int>(tag_match::any));
    form.tag_mode->addItem(QStringLiteral("All of them"), static_cast<int>(tag_match::all));
    for (search_order order : orders)
        form.order->addItem(
            QString::fromStdString(describe_search_order(order)), static_cast<int>(order));
    form.credits->addItem(QStringLiteral("Each photo's details (2 calls a photo)"),
        static_cast<int>(credit_source::photo_details));
    form.credits->addItem(
        QStringLiteral("The search (fewer calls)"), static_cast<int>(credit_source::search));
}

// The widgets are made without a parent. Installing the layouts on the dialog makes it their
// owner, so deleting the dialog deletes them too.
void lay_out_form(const search_options_form& form)
{
    auto* fields = new QFormLayout;
    fields->addRow(QStringLiteral("&Tags:"), form.tags);
    fields->addRow(QStringLiteral("Tags &match:"), form.tag_mode);
    fields->addRow(
        QStringLiteral("&Uploaded:"), create_range_row(form.uploaded_from, form.uploaded_to));
    // The mnemonic is K because Tags already has T; the letters must differ across the rows, the
    // check box and Reset.
    fields->addRow(QStringLiteral("Ta&ken:"), create_range_row(form.taken_from, form.taken_to));
    fields->addRow(QStringLiteral("&Order:"), form.order);
    fields->addRow(QString(), form.photos_only);
    fields->addRow(QStringLiteral("&Credits from:"), form.credits);
    auto* layout = new QVBoxLayout(form.dialog);
    layout->addLayout(fields);
    layout->addWidget(form.problem);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(form.reset_button);
    buttons->addStretch();
    buttons->addWidget(form.ok_button);
    buttons->addWidget(form.cancel_button);
    layout->addLayout(buttons);
    // The Tab order follows the rows, then OK, Cancel and Reset.
    QWidget* order[] = { form.tags, form.tag_mode, form.uploaded_from, form.uploaded_to,
        form.taken_from, form.taken_to, form.order, form.photos_only, form.credits, form.ok_button,
        form.cancel_button, form.reset_button };
    // Starts at 1 because each call links a widget to the one before it: twelve widgets take
    // eleven calls. The widgets must already share a window, so this follows the layouts.
    for (std::size_t index = 1; index < std::size(order); ++index)
        QWidget::setTabOrder(order[index - 1], order[index]);
}

// An empty entry and an unreadable one both give no date; only the latter sets problem, so the
// caller must look at problem before it takes a missing date as no limit.
std::optional<std::chrono::year_month_day> read_date_entry(
    const QLineEdit* entry, std::string& problem)
{
    const std::string typed = entry->text().trimmed().toStdString();
    if (typed.empty())
        return std::nullopt;
    std::optional<std::chrono::year_month_day> date = parse_iso_date(typed);
    // The first problem is kept: if Uploaded to and Taken from are both unreadable, the message
    // names Uploaded to.
    if (!date && problem.empty())
        problem = describe_unreadable_date(entry->accessibleName().toStdString(), typed);
    return date;
}

QString show_date(const std::optional<std::chrono::year_month_day>& date)
{
    return date ? QString::fromStdString(format_iso_date(*date)) : QString();
}

// OK takes the options only when they can be searched; otherwise the dialog stays and says why.
void check_and_accept(const search_options_form& form)
{
    // Read only for the verdict; the options themselves are read again by ask_search_options once
    // the dialog has closed.
    auto read = read_options_form(form, find_local_date());
    if (auto* problem = std::get_if<std::string>(&read)) {
        form.problem->setText(QString::fromStdString(*problem));
        form.problem->show();
        form.ok_button->setAccessibleDescription(form.problem->text());
        return;
    }
    form.dialog->accept();
}

}

search_options_form create_search_options_form(QWidget* parent, const search_options& options)
{
    make_choice_boxes_speak();
    search_options_form form;
    form.dialog = new QDialog(parent);
    form.dialog->setWindowTitle(QStringLiteral("Search Options"));
    form.tags = new QLineEdit;
    form.tags->setAccessibleName(QStringLiteral("Tags"));
    form.tags->setPlaceholderText(QStringLiteral("cat, kitten, -dog"));
    form.tag_mode = create_choice(QStringLiteral("Tags match"));
    form.uploaded_from = create_date_entry(QStringLiteral("Uploaded from"));
    form.uploaded_to = create_date_entry(QStringLiteral("Uploaded to"));
    form.taken_from = create_date_entry(QStringLiteral("Taken from"));
    form.taken_to = create_date_entry(QStringLiteral("Taken to"));
    form.order = create_choice(QStringLiteral("Order"));
    form.photos_only = new QCheckBox(QStringLiteral("&Photos only"));
    form.credits = create_choice(QStringLiteral("Credits from"));
    form.problem = new QLabel;
    form.problem->setWordWrap(true);
    form.problem->setAccessibleName(QStringLiteral("Why not"));
    // Hidden explicitly, or showing the dialog would show the empty label with it.
    form.problem->hide();
    form.ok_button = new QPushButton(QStringLiteral("OK"));
    form.ok_button->setDefault(true);
    form.cancel_button = new QPushButton(QStringLiteral("Cancel"));
    form.reset_button = new QPushButton(QStringLiteral("&Reset"));
    fill_form_choices(form);
    lay_out_form(form);
    show_options_in_form(form, options);
    // The lambda copies the form, since this local one is gone when the function returns. The copy
    // holds plain pointers, valid as long as the dialog, whose end also ends the connection.
    QObject::connect(
        form.ok_button, &QPushButton::clicked, form.dialog, [form] { check_and_accept(form); });
    QObject::connect(form.cancel_button, &QPushButton::clicked, form.dialog, &QDialog::reject);
    QObject::connect(form.reset_button, &QPushButton::clicked, form.dialog, [form] {
        // Empty braces are the default options. Only the widgets change, so Cancel after Reset
        // still leaves the caller's options as they were.
        show_options_in_form(form, {});
        form.problem->hide();
        // Back on the first field, from where Enter takes the defaults with OK.
        form.tags->setFocus(Qt::OtherFocusReason);
    });
    return form;
}

void show_options_in_form(const search_options_form& form, const search_options& options)
{
    form.tags->setText(QString::fromStdString(options.tags));
    form.tag_mode->setCurrentIndex(form.tag_mode->findData(static_cast<int>(options.tag_mode)));
    form.uploaded_from->setText(show_date(options.uploaded.from));
    form.uploaded_to->setText(show_date(options.uploaded.to));
    form.taken_from->setText(show_date(options.taken.from));
    form.taken_to->setText(show_date(options.taken.to));
    form.order->setCurrentIndex(form.order->findData(static_cast<int>(options.order)));
    form.photos_only->setChecked(options.photos_only);
    form.credits->setCurrentIndex(form.credits->findData(static_cast<int>(options.credits)));
}

std::variant<search_options, std::string> read_options_form(
    const search_options_form& form, std::chrono::year_month_day today)
{
    std::string problem;
    // Braced initializers run in the order written, so the dates are read from the top of the form
    // down and the topmost unreadable one is reported.
    search_options options {
        .tags = form.tags->text().toStdString(),
        .tag_mode = static_cast<tag_match>(form.tag_mode->currentData().toInt()),
        .uploaded = { read_date_entry(form.uploaded_from, problem),
            read_date_entry(form.uploaded_to, problem) },
        .taken
        = { read_date_entry(form.taken_from, problem), read_date_entry(form.taken_to, problem) },
        .order = static_cast<search_order>(form.order->currentData().toInt()),
        .photos_only = form.photos_only->isChecked(),
        .credits = static_cast<credit_source>(form.credits->currentData().toInt()),
    };
    // Comes before the check of the options, in which an unreadable date would pass for one left
    // empty.
    if (!problem.empty())
        return problem;
    if (const std::optional<option_problem> found = find_option_problem(options, today))
        return describe_option_problem(*found);
    return options;
}

std::optional<search_options> ask_search_options(QWidget* parent, const search_options& options)
{
    const search_options_form form = create_search_options_form(parent, options);
    std::optional<search_options> taken;
    if (form.dialog->exec() == QDialog::Accepted) {
        // The closed dialog is hidden, not destroyed, so its widgets still hold what was accepted.
        // Should this second reading find a problem, nothing is returned, as after Cancel.
        const auto read = read_options_form(form, find_local_date());
        if (const auto* accepted = std::get_if<search_options>(&read))
            taken = *accepted;
    }
    // Otherwise a parent would keep every dialog opened until its own end. The form's pointers
    // dangle from here on; taken is a copy.
    delete form.dialog;
    return taken;
}

std::chrono::year_month_day find_local_date()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    // tm counts years from 1900 and months from 0, but days from 1: 124, 1 and 29 make 29 February
    // 2024.
    return { std::chrono::year(local.tm_year + 1900),
        std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
        std::chrono::day(static_cast<unsigned>(local.tm_mday)) };
}
