// Common include of the network library's public headers.
#pragma once
#include <cstdint>
#include "k7Base/k7ElementBase.h"
#include "k7Base/k7Export.h"
#include "k7Base/k7Factory.h"

// A socket handle as the library's classes hold it; all-ones means "no socket".
typedef uint32_t k7SocketHandle;
constexpr k7SocketHandle K7_INVALID_SOCKET = 0xFFFFFFFFu;
