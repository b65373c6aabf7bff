#include "gui/start_up.h"

#include "gui/canvas_view.h"
#include "gui/command_line.h"
#include "core/disk/error_log.h"
#include "core/platform/libcurl_process.h"
#include "core/platform/memory_use.h"
#include "core/disk/choices_store.h"
#include "core/job/user_messages.h"

#include <QApplication>
#include <QByteArray>
#include <QMessageLogContext>
#include <QString>
#include <QtMessageHandler>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <span>
#include <string>
#include <vector>

namespace {

QtMessageHandler default_message_handler = nullptr;
bool event_loop_started = false;

// Qt aborts on a fatal message, for instance when there is no display to open; an ordinary
// failing exit with the message on standard error is what start-up promises instead.
void handle_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg && default_message_handler != nullptr) {
        default_message_handler(type, context, message);
        return;
    }
    if (type != QtFatalMsg) {
        std::cerr << message.toLocal8Bit().constData() << std::endl;
        return;
    }
    std::cerr << (event_loop_started ? "Vantrelle stopped: " : "Vantrelle could not start: ")
              << message.toLocal8Bit().constData() << std::endl;
    std::_Exit(EXIT_FAILURE);
}

// The choices the last job started with; a value this version doesn't know, or a store that
// can't be read, leaves its choice at the default and is told on standard output.
void restore_remembered_choices(const main_window& window)
{
    try {
        const read_choices read = load_remembered_choices();
        for (const stored_choice& row : read.dropped)
            std::cout << describe_dropped_choice(row) << std::endl;
        apply_remembered_choices(window, read.choices);
    } catch (const std::exception& failure) {
        std::cout << describe_choices_not_read(failure.what()) << std::endl;
    }
}

// The window and its event loop, with Qt given only the options that are its own.
int run_window(std::vector<std::string> qt_arguments, const main_window_settings& settings)
{
    return_large_blocks_when_freed();
    open_error_log();
    default_message_handler = qInstallMessageHandler(handle_qt_message);
    // QApplication keeps argc and argv for its lifetime, and removes from them what it reads.
    std::vector<char*> argument_pointers;
    for (std::string& argument : qt_arguments)
        argument_pointers.push_back(argument.data());
    argument_pointers.push_back(nullptr);
    int argument_count = static_cast<int>(qt_arguments.size());
    QApplication application(argument_count, argument_pointers.data());
    const main_window window = create_main_window(settings);
    restore_remembered_choices(window);
    fit_window_to_screen(*window.view);
    window.view->show();
    event_loop_started = true;
    return application.exec();
}

}

int run_program(int argc, char* argv[], const main_window_settings& settings)
{
    command_line arguments = read_command_line(std::span(argv, static_cast<std::size_t>(argc)));
    switch (arguments.action) {
    case command_line_action::print_usage:
        std::cout << build_usage_text() << std::flush;
        return EXIT_SUCCESS;
    case command_line_action::print_version:
        std::cout << build_version_text() << std::flush;
        return EXIT_SUCCESS;
    case command_line_action::refuse:
        std::cerr << "vantrelle: " << arguments.problem << "\n\n" << build_usage_text();
        return 2;
    case command_line_action::start:
        break;
    }
    try {
        const libcurl_process libcurl;
        return run_window(std::move(arguments.qt_arguments), settings);
    } catch (const std::exception& failure) {
        std::cerr << "Vantrelle could not start: " << failure.what() << std::endl;
        return EXIT_FAILURE;
    }
}
