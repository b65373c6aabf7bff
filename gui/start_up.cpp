#include "gui/start_up.h"

#include "core/error_log.h"

#include <QApplication>
#include <QByteArray>
#include <QMessageLogContext>
#include <QString>
#include <QtMessageHandler>

#include <cstdlib>
#include <exception>
#include <iostream>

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

}

int run_program(char* program_name, const main_window_settings& settings)
{
    try {
        open_error_log();
        default_message_handler = qInstallMessageHandler(handle_qt_message);
        // The program takes no arguments, so Qt sees none either; both must outlive the app.
        static int argument_count = 1;
        static char* arguments[] = { program_name, nullptr };
        QApplication application(argument_count, arguments);
        const main_window window = create_main_window(settings);
        window.view->show();
        event_loop_started = true;
        return application.exec();
    } catch (const std::exception& failure) {
        std::cerr << "Vantrelle could not start: " << failure.what() << std::endl;
        return EXIT_FAILURE;
    }
}
