#ifndef HEAP_IN_USE_H
#define HEAP_IN_USE_H

// The heap a soak watches for growth.

#include <QtCore/qglobal.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define VARNPORT_SANITIZER_HEAP 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#    define VARNPORT_SANITIZER_HEAP 1
#  endif
#endif
#ifdef VARNPORT_SANITIZER_HEAP
// Every sanitizer runtime exports it; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#  include <malloc.h>
#endif

// Bytes the program holds on the heap; a sanitizer's allocator replaces
// malloc's and keeps its own count.
inline qint64 heapInUse()
{
#ifdef VARNPORT_SANITIZER_HEAP
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    return qint64(mallinfo2().uordblks);
#endif
}

#endif
