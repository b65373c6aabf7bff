// START's job on a thread of its own beside the window: the reporter's calls reach the window's
// thread as queued events, and a stop request reaches the job through its stop token.
#pragma once

#include "core/job/job_types.h"

#include <QObject>

#include <exception>
#include <functional>
#include <optional>
#include <thread>

// How a job ended, as the window's thread hears of it.
struct job_ending {
    // Nothing when no credentials were stored, or when the job failed.
    std::optional<job_outcome> outcome;
    // What the job raised, to be handled where a button's failures are.
    std::exception_ptr failure;
};

// One job at a time. The window owns it as a child; as it goes, a job still running is stopped
// and waited for, so that no job outlives the window it reports to.
class job_thread : public QObject {
public:
    explicit job_thread(QObject* window);
    ~job_thread() override;
    job_thread(const job_thread&) = delete;
    job_thread& operator=(const job_thread&) = delete;

    // Runs download_images on a new thread with the settings' stop set to this job's, and the
    // reporter's members other than print_line called on this object's thread. Once the job has
    // ended and its thread is gone, on_end runs there too, after every report the job made.
    void start(job_settings settings, std::function<void(const job_ending&)> on_end);

    // From the start until on_end has been called.
    bool is_running() const { return running_; }

    // Asks the running job to stop; nothing when none runs.
    void request_stop();

private:
    std::jthread thread_;
    bool running_ = false;
};

// The reporter whose members, print_line aside, hand each call to the receiver's thread as a
// queued event and return at once. A call made after the receiver has gone is dropped.
job_reporter report_on_thread_of(QObject* receiver, const job_reporter& reporter);
