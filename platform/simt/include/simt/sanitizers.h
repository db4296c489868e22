// Which sanitizer the host build has: SIMT_ASAN (AddressSanitizer) or SIMT_TSAN (ThreadSanitizer,
// the race detector), for the executor and the few tests that differ by build.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define SIMT_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define SIMT_TSAN 1
#endif
