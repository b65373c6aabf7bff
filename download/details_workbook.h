// The closing stage of a download job: the details workbook and the completion messages.
#pragma once

#include "download/download_job.h"
#include "download/message_boxes.h"

// Writes <term>_details.xlsx into the job folder, replacing the earlier workbook only once the
// new one is complete, then prints the closing line and shows the "Download Complete" box.
// A workbook that can't be written raises, and nothing is printed or shown.
void write_details_workbook(const collected_photos& photos, const message_boxes& messages);
