#include "bench_support.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <malloc.h>
#include <stdexcept>
#include <unistd.h>

// The C library's own allocator entry points, so the definitions below can
// count every block, including those that Qt and the library allocate.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace {

std::atomic<long long> liveBytes{0};

void *counted(void *block)
{
    if (block)
        liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(block)),
                            std::memory_order_relaxed);
    return block;
}

} // namespace

// Exported despite the tree's hidden default, or the libraries would keep
// calling the C library's allocator directly.
#pragma GCC visibility push(default)
extern "C" {

void *malloc(size_t size) noexcept
{
    return counted(__libc_malloc(size));
}

void *calloc(size_t count, size_t size) noexcept
{
    return counted(__libc_calloc(count, size));
}

void *realloc(void *block, size_t size) noexcept
{
    const long long before = block ? static_cast<long long>(malloc_usable_size(block)) : 0;
    void *moved = __libc_realloc(block, size);
    // A failed resize keeps the old block; a resize to 0 frees it.
    if (moved || size == 0)
        liveBytes.fetch_sub(before, std::memory_order_relaxed);
    return counted(moved);
}

void *memalign(size_t alignment, size_t size) noexcept
{
    return counted(__libc_memalign(alignment, size));
}

void *aligned_alloc(size_t alignment, size_t size) noexcept
{
    return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void **result, size_t alignment, size_t size) noexcept
{
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *block = counted(__libc_memalign(alignment, size));
    if (!block)
        return ENOMEM;
    *result = block;
    return 0;
}

void *valloc(size_t size) noexcept
{
    return counted(__libc_memalign(size_t(sysconf(_SC_PAGESIZE)), size));
}

void *pvalloc(size_t size) noexcept
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return counted(__libc_memalign(page, (size + page - 1) / page * page));
}

void free(void *block) noexcept
{
    if (block)
        liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(block)),
                            std::memory_order_relaxed);
    __libc_free(block);
}

} // extern "C"
#pragma GCC visibility pop

namespace bench {

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

long long liveHeapBytes()
{
    return liveBytes.load(std::memory_order_relaxed);
}

int openDescriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        fail("opendir /proc/self/fd");
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    // The directory's own descriptor was listed too.
    return count - 1;
}

void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace bench
