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
    // Codes given a failure line and not found stored since: the exit
    // status.
    int refused;
    DayFile day;
};

// The banner; once, on a console already started.
void StartCapture(Capture& capture);
// One cycle: prompt, the looks of a quiet station, the line and what
// becomes of it. False when the input ended.
bool CaptureEntry(Capture& capture);
// After the input ended: the prompt's row ended, a last look at the kept
// lines, an unsure write settled.
void EndCapture(Capture& capture);
// True when every code that got a failure line turned out stored after
// all: a script that piped the codes needs to send none again.
bool EveryCodeStored(const Capture& capture);

// The screen lines of the day file's reports, with the alert for a
// failure; a failure, an unsure write and lines written again also get a
// line in the system log (system_log_io.h). An entry's: what became of it, then the lines written
// again and an unsure write found stored.
void ShowEntryReport(const DayFile& day, const DayFileReport& report);
// A look's, each on a line of its own after a line end: true when it
// showed any, so that the prompt is shown again.
bool ShowLookReport(const DayFile& day, const DayFileReport& report);
void ShowEndReport(const DayFileReport& report);

#endif
