// Whether the tests run under a sanitizer that changes what they can measure or limit.
#pragma once

// gcc and clang each say in their own way that AddressSanitizer is built in.
#if defined(__SANITIZE_ADDRESS__)
#define WITH_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WITH_ADDRESS_SANITIZER 1
#endif
#endif
