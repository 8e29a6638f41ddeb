// Clock calls: a millisecond tick and the local wall-clock time.
#pragma once
#include "sys/os/k7sysTypes.h"

namespace k7sys {

struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};

// Milliseconds since an arbitrary start, monotonic, wrapping at 2^32 (compare with subtraction).
DWORD GetTickCount();
void GetLocalTime(SYSTEMTIME* time);

}  // namespace k7sys
