#include <windows.h>

#include "clock_fields.h"
#include "clock_io.h"

// GetLocalTime follows the zone and daylight-saving rule set in Windows.
void ReadTime() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    RR = now.wHour;
    MM = now.wMinute;
    DD = now.wSecond;
    DT = (uint16_t)(now.wMilliseconds / 10);
}

void ReadDate() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    RR = now.wYear;
    MM = now.wMonth;
    DD = now.wDay;
    DT = now.wDayOfWeek;
}

void SleepMilliseconds(int milliseconds) { Sleep((DWORD)milliseconds); }

// GetTickCount64 would need Windows Vista; the wrap of this one after 49
// days does not disturb a difference.
unsigned MillisecondsNow() { return GetTickCount(); }
