#pragma once

// QUARN_ADDRESS_SANITIZER is 1 in builds with the address sanitizer: gcc names it with
// __SANITIZE_ADDRESS__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QUARN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef QUARN_ADDRESS_SANITIZER
#define QUARN_ADDRESS_SANITIZER 0
#endif
