// The status band below START: the lines of what the running job is doing and how the last one
// ended, the progress bar and the links to a finished job's page.
#pragma once

#include "gui/guide_links.h"
#include "gui/window_layout.h"
#include "core/job/download_job.h"
#include "core/job/job_types.h"

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>

class QGraphicsRectItem;
class QLabel;
class QProgressBar;
class QPushButton;
class QGraphicsScene;
class QGraphicsSimpleTextItem;
class QWidget;

// One line of the status band, made from its entry of band_lines: the text the canvas paints, in
// rows no wider than the band, and the label a screen reader reads over those rows, named by the
// whole text. The scene owns the one and the view's viewport the other.
struct band_line_items {
    QGraphicsSimpleTextItem* painted = nullptr;
    QLabel* spoken = nullptr;
};

// The scene owns the items; the widgets a screen reader reads, which paint nothing, are the
// viewport's.
struct job_status {
    // In the order of band_lines; find_band_line finds one by its name.
    std::array<band_line_items, std::size(band_lines)> lines;
    QGraphicsRectItem* bar_track = nullptr;
    QGraphicsRectItem* bar_fill = nullptr;
    // The bar as a screen reader reads it: the photos done as its value.
    QProgressBar* spoken_bar = nullptr;
    // Shown after a job that wrote a credits page: one opens the page, one the job folder.
    QPushButton* credits_link = nullptr;
    QPushButton* folder_link = nullptr;
    // Hidden until a job ends with no box: a notification whose label holds how it ended, shown
    // anew at each such end, so that a screen reader tells a stopped or failed job.
    QWidget* notice = nullptr;
    QLabel* notice_text = nullptr;
    // Called with how far the band reaches past its room above what stands below it, in the
    // canvas's pixels, and 0 once it fits again: the window moves those items down by as much
    // and grows its canvas to hold them.
    std::function<void(double below)> make_room_below;
};

const band_line_items& find_band_line(const job_status& status, band_line line);

// Sets the line's text, drawn and read alike, and moves down what stands below it by the rows
// it takes.
void show_band_line(const job_status& status, band_line line, const QString& text);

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
// A job stopped at the user's request: what it saved, and the links when it wrote its page.
void show_stopped_status(const job_status& status, const job_outcome& job);
void show_failure_status(const job_status& status, const std::exception& failure);
void show_no_key_status(const job_status& status);
void show_call_budget_status(const job_status& status, const call_count& count);

// "Set Flickr Key" stored a pair: the status line says so, and the calls line counts its key.
void show_key_saved_status(const job_status& status, const call_count& count);

// "Set Flickr Key" could not store the pair: the user must not take it for saved.
void show_key_not_saved_status(const job_status& status, const std::exception& failure);

// The window's reporter: boxes over the window and progress in the status items.
job_reporter create_window_reporter(QWidget* window, const job_status& status);
