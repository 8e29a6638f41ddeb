// Small value types shared by the base library and everything built on it.
#pragma once
#include <cstdint>

// A 128-bit value (an MD5 digest), bytes in digest order.
struct UINT128 {
    uint8_t bytes[16];  // the value, first byte first
};

// How CopyTo copies; the library's classes never call it.
enum K7_COPY_METHOD { K7_COPY_SHALLOW = 0, K7_COPY_DEEP = 1 };

// Kind of a log line: 0 assertion, 1 report, 2 error report.
enum K7LOG_TYPE { K7LOG_ASSERT = 0, K7LOG_REPORT = 1, K7LOG_ERROR = 2 };
