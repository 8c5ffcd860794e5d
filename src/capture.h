// The capture loop: the prompt, the read and the decision of each cycle,
// over the console of console_io.h and the day file.
#ifndef SCANLOG_CAPTURE_H
#define SCANLOG_CAPTURE_H

#include "day_file.h"
#include "text.h"

struct Capture {
    Text RETEZEC;  // the entry just read
    Text STARY;    // the entry of the cycle before
    // A line that could not be stored must not refuse its own rescan.
    bool stary_not_stored;
    DayFile day;
};

// The banner; once, on a console already started.
void StartCapture(Capture& capture);
// One cycle: prompt, the looks of a quiet station, the line and what
// becomes of it. False when the input ended.
bool CaptureEntry(Capture& capture);
// After the input ended: the prompt's row ended, an unsure write settled.
void EndCapture(Capture& capture);

#endif
