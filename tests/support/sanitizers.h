// Which sanitizer the test build has, for the few tests that differ by build.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TARNVIK_TEST_RACE_DETECTOR 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNVIK_TEST_RACE_DETECTOR 1
#endif
#endif
