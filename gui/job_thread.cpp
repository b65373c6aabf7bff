#include "gui/job_thread.h"

#include "core/job/download_job.h"

#include <QMetaObject>

#include <utility>

namespace {

template <typename... arguments>
std::function<void(arguments...)> post_to(
    QObject* receiver, const std::function<void(arguments...)>& call)
{
    return [receiver, call](arguments... values) {
        QMetaObject::invokeMethod(
            receiver, [call, values...] { call(values...); }, Qt::QueuedConnection);
    };
}

}

job_thread::job_thread(QObject* window)
    : QObject(window)
{
}

job_thread::~job_thread()
{
    // Joined before QObject's destructor removes the events the job posted here.
    thread_.request_stop();
    if (thread_.joinable())
        thread_.join();
}

void job_thread::start(job_settings settings, std::function<void(const job_ending&)> on_end)
{
    running_ = true;
    thread_ = std::jthread([this, settings = std::move(settings), on_end = std::move(on_end)](
                               std::stop_token stop) mutable {
        settings.stop = std::move(stop);
        job_ending ending;
        try {
            ending.outcome = download_images(settings);
        } catch (...) {
            ending.failure = std::current_exception();
        }
        // Queued behind every report the job made, so that the window hears of the end last.
        QMetaObject::invokeMethod(
            this,
            [this, ending = std::move(ending), on_end = std::move(on_end)] {
                thread_.join();
                running_ = false;
                on_end(ending);
            },
            Qt::QueuedConnection);
    });
}

void job_thread::request_stop()
{
    if (running_)
        thread_.request_stop();
}

job_reporter report_on_thread_of(QObject* receiver, const job_reporter& reporter)
{
    return job_reporter {
        .print_line = reporter.print_line,
        .show_warning = post_to(receiver, reporter.show_warning),
        .show_searching = post_to(receiver, reporter.show_searching),
        .show_downloading = post_to(receiver, reporter.show_downloading),
        .show_status_line = post_to(receiver, reporter.show_status_line),
        .show_call_budget = post_to(receiver, reporter.show_call_budget),
        // Written from the job's thread as it fails, so that a window closed meanwhile loses no
        // record.
        .log_record = reporter.log_record,
    };
}
