// Symbol visibility for the engine's shared libraries. Both libraries build with hidden
// visibility by default; what a host may call carries one of these marks.
#pragma once

#define K7BASE_API __attribute__((visibility("default")))
#define K7NET_API __attribute__((visibility("default")))
