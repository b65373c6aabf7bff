// The status line and progress bar below START: what the running job is doing, then how the
// last one ended.
#pragma once

#include "gui/guide_links.h"
#include "core/job/download_job.h"
#include "core/job/job_types.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <string>

class QGraphicsRectItem;
class QLabel;
class QProgressBar;
class QPushButton;
class QGraphicsScene;
class QGraphicsSimpleTextItem;
class QWidget;

// What a screen reader reads of the status band, which the canvas only paints, in the order the
// band shows it: a label for each line, named by its whole text, and the bar with the photos done
// as its value. Their parent owns them.
struct spoken_status {
    QLabel* line = nullptr;
    QLabel* detail = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* kept = nullptr;
    QLabel* budget = nullptr;
};

// The scene owns the items.
struct job_status {
    QGraphicsSimpleTextItem* line = nullptr;
    // A second line, for the photos a finished job had to skip.
    QGraphicsSimpleTextItem* detail = nullptr;
    // A third line, where the bar was, for a job that kept an earlier job's workbook and page.
    QGraphicsSimpleTextItem* kept = nullptr;
    // Below the bar, after every job: the calls made with the key in the last hour.
    QGraphicsSimpleTextItem* budget = nullptr;
    QGraphicsRectItem* bar_track = nullptr;
    QGraphicsRectItem* bar_fill = nullptr;
    // Shown after a job that wrote a credits page: one opens the page, one the job folder.
    QPushButton* credits_link = nullptr;
    QPushButton* folder_link = nullptr;
    spoken_status spoken;
};

// Adds the items, empty and with the bar hidden, in the band between START and the bottom
// buttons, and their spoken copies to the view's viewport.
job_status add_job_status(QGraphicsScene& scene, QWidget& viewport);

// Adds the two links, hidden, below the bar; they open what they show through open_url.
void add_credits_links(QGraphicsScene& scene, job_status& status, const url_opener& open_url);

void clear_job_status(const job_status& status);
void show_searching_status(const job_status& status, const std::string& query);
void show_downloading_status(
    const job_status& status, std::size_t position, std::size_t result_count);
void show_completion_status(const job_status& status, const job_outcome& job);
void show_failure_status(const job_status& status, const std::exception& failure);
void show_no_key_status(const job_status& status);
void show_call_budget_status(const job_status& status, const call_count& count);

// "Set Flickr Key" stored a pair: the status line says so, and the calls line counts its key.
void show_key_saved_status(const job_status& status, const call_count& count);

// "Set Flickr Key" could not store the pair: the user must not take it for saved.
void show_key_not_saved_status(const job_status& status, const std::exception& failure);

// The window's reporter: boxes over the window and progress in the status items.
job_reporter create_window_reporter(QWidget* window, const job_status& status);

// Repaints the window while the job waits on the network, with the user's input left for after
// the job.
void repaint_between_transfers();
