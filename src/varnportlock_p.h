#ifndef VARNPORTLOCK_P_H
#define VARNPORTLOCK_P_H

// Internal to the library and its test suites; not installed.

#include <QtCore/QRecursiveMutex>

#if defined(__SANITIZE_THREAD__)
#  define VARNPORT_TSAN_ANNOTATIONS 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define VARNPORT_TSAN_ANNOTATIONS 1
#  endif
#endif
#ifdef VARNPORT_TSAN_ANNOTATIONS
#  include <sanitizer/tsan_interface.h>
#endif

// Orderings made inside code that ThreadSanitizer does not see (QtCore's
// mutexes, its event queue, QThread::wait()) are announced to it: a release
// where the ordering starts, an acquire where it ends. Elsewhere these do
// nothing.
#ifdef VARNPORT_TSAN_ANNOTATIONS
inline void announceAcquire(void *sync)
{
    __tsan_acquire(sync);
}
inline void announceRelease(void *sync)
{
    __tsan_release(sync);
}
#else
inline void announceAcquire(void *) {}
inline void announceRelease(void *) {}
#endif

#if defined(VARNPORT_BUILDING_LIBRARY)
// Counts the port locks the calling thread holds. A failure recorded while
// it holds one is announced by errorOccurred() once it holds none, so that a
// slot may call anything on the port.
namespace portLocks {
void enter();
void leave();
}

// Counts a lock that is not a VarnPortLock (a shared use of a descriptor)
// as one of the port's.
class PortLockHeld
{
public:
    PortLockHeld() { portLocks::enter(); }
    ~PortLockHeld() { portLocks::leave(); }
    PortLockHeld(const PortLockHeld &) = delete;
    PortLockHeld &operator=(const PortLockHeld &) = delete;
};
#endif

/*
 * Holds a port's recursive mutex for a scope. Qt locks the mutex inside its
 * own library, which ThreadSanitizer does not instrument: without these
 * annotations every field the mutex guards would be reported as a race, and
 * a real race on them could not be told from the false ones.
 */
class VarnPortLock
{
public:
    explicit VarnPortLock(QRecursiveMutex *mutex) : mutex_(mutex)
    {
#if defined(VARNPORT_BUILDING_LIBRARY)
        portLocks::enter();
#endif
#ifdef VARNPORT_TSAN_ANNOTATIONS
        __tsan_mutex_pre_lock(mutex_, __tsan_mutex_write_reentrant);
#endif
        mutex_->lock();
#ifdef VARNPORT_TSAN_ANNOTATIONS
        __tsan_mutex_post_lock(mutex_, __tsan_mutex_write_reentrant, 0);
#endif
    }
    ~VarnPortLock()
    {
#ifdef VARNPORT_TSAN_ANNOTATIONS
        __tsan_mutex_pre_unlock(mutex_, 0);
#endif
        mutex_->unlock();
#ifdef VARNPORT_TSAN_ANNOTATIONS
        __tsan_mutex_post_unlock(mutex_, 0);
#endif
#if defined(VARNPORT_BUILDING_LIBRARY)
        portLocks::leave();
#endif
    }
    VarnPortLock(const VarnPortLock &) = delete;
    VarnPortLock &operator=(const VarnPortLock &) = delete;

private:
    QRecursiveMutex *mutex_;
};

#endif
