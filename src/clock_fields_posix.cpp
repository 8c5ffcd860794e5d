#include <sys/time.h>
#include <time.h>

#include "clock_fields.h"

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
