#ifndef INTERPOSER_H
#define INTERPOSER_H

// What the suites that define C library functions themselves share: the
// attribute that makes such a definition the one the library calls, and the
// lookup of the definition it stands in front of (the C library, or a
// sanitizer's interceptor).

#include <atomic>
#include <dlfcn.h>

#define INTERPOSER extern "C" __attribute__((visibility("default")))

namespace interposer {

// Null while a lookup is under way, so that a call made from inside dlsym
// falls back to the raw system call instead of looking up again.
inline std::atomic<int> resolving{0};

// Each function has a slot of its own: two functions of one signature must
// not share a lookup.
template <typename Fn>
Fn next(std::atomic<Fn> &slot, const char *name)
{
    Fn fn = slot.load(std::memory_order_acquire);
    if (fn || resolving.load() > 0)
        return fn;
    ++resolving;
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    --resolving;
    slot.store(fn, std::memory_order_release);
    return fn;
}

} // namespace interposer

#endif
