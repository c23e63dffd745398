#ifndef QTCORE_TSAN_OPTIONS_H
#define QTCORE_TSAN_OPTIONS_H

// For a suite whose threads meet inside QtCore: QtCore is not built with
// ThreadSanitizer here, so QThread's start and teardown, moveToThread() and
// the posting of events order their libc calls through QtCore's own mutexes,
// which it cannot see. What QtCore does inside libc is left unjudged; every
// access made by the port and the tests is still checked. A suite that
// cancels a thread inside such a call must not include it: the cancelled call
// would leave its thread ignored.

#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}
#endif

#endif
