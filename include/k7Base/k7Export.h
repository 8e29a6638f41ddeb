// Symbol visibility for the engine's shared libraries. Both libraries build with hidden
// visibility by default; what a host may call carries one of these marks.
#pragma once

// Marks what the base library exports.
#define K7BASE_API __attribute__((visibility("default")))
// Marks what the network library exports.
#define K7NET_API __attribute__((visibility("default")))
