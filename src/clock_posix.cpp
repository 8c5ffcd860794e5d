#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include "clock_fields.h"
#include "clock_io.h"

// localtime_r follows the machine's zone and daylight-saving rule.
static void ReadLocalClock(struct tm* fields, long* microseconds) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, fields);
    *microseconds = (long)now.tv_usec;
}

void ReadTime() {
    struct tm fields;
    long microseconds;
    ReadLocalClock(&fields, &microseconds);
    RR = (uint16_t)fields.tm_hour;
    MM = (uint16_t)fields.tm_min;
    DD = (uint16_t)fields.tm_sec;
    DT = (uint16_t)(microseconds / 10000);
}

void ReadDate() {
    struct tm fields;
    long microseconds;
    ReadLocalClock(&fields, &microseconds);
    RR = (uint16_t)(fields.tm_year + 1900);
    MM = (uint16_t)(fields.tm_mon + 1);
    DD = (uint16_t)fields.tm_mday;
    DT = (uint16_t)fields.tm_wday;
}

void SleepMilliseconds(int milliseconds) {
    struct timespec wait = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

unsigned MillisecondsNow() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned)now.tv_sec * 1000u + (unsigned)(now.tv_nsec / 1000000L);
}
