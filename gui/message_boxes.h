// The message boxes of the main window, and the job reporter that shows the core's through them.
#pragma once

#include "core/job/job_types.h"

#include <string>

class QWidget;

// Application-modal boxes: while one is open the main window takes no input.
void show_information_box(QWidget* parent, const std::string& title, const std::string& text);
void show_warning_box(QWidget* parent, const std::string& title, const std::string& text);

// Progress lines on standard output, warnings in boxes over the parent.
job_reporter create_gui_reporter(QWidget* parent);
