// The status line and progress bar below START: what the running job is doing, then how the
// last one ended.
#pragma once

#include "core/download_job.h"
#include "core/job_reporter.h"

#include <cstddef>
#include <exception>
#include <string>

class QGraphicsRectItem;
class QGraphicsScene;
class QGraphicsSimpleTextItem;
class QWidget;

// The scene owns the items.
struct job_status {
    QGraphicsSimpleTextItem* line = nullptr;
    // A second line, for the photos a finished job had to skip.
    QGraphicsSimpleTextItem* detail = nullptr;
    QGraphicsRectItem* bar_track = nullptr;
    QGraphicsRectItem* bar_fill = nullptr;
};

// Adds the items, empty and with the bar hidden, in the band between START and the bottom
// buttons.
job_status add_job_status(QGraphicsScene& scene);

void clear_job_status(const job_status& status);
void show_searching_status(const job_status& status, const std::string& query);
void show_downloading_status(
    const job_status& status, std::size_t position, std::size_t result_count);
void show_completion_status(const job_status& status, const job_state& job);
void show_failure_status(const job_status& status, const std::exception& failure);
void show_no_key_status(const job_status& status);
// "Set Flickr Key" could not store the pair: the user must not take it for saved.
void show_key_not_saved_status(const job_status& status, const std::exception& failure);

// The window's reporter: boxes over the window, progress in the status items, and repaints
// while the job waits on the network, with the user's input left for after the job.
job_reporter create_window_reporter(QWidget* window, const job_status& status);
