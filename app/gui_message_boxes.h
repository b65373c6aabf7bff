// The core's message boxes as Qt message boxes over the main window.
#pragma once

#include "download/message_boxes.h"

class QWidget;

// Application-modal boxes: while one is open the main window takes no input.
message_boxes create_gui_message_boxes(QWidget* parent);
