// Events, waits and the per-thread last error.

#include "driver.h"

#include <vector>

using namespace driver;

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

} // namespace

extern "C" {

// Named events would need a namespace shared between processes; none of
// the callers use one, so a name is refused.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
    Call c("CreateEventW");
    if (c.failed)
        return nullptr;
    if (lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return c.d.add(std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE));
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    Call c("SetEvent");
    if (c.failed)
        return FALSE;
    if (!c.d.find<Event>(hEvent, Kind::Event))
        return failWith(ERROR_INVALID_HANDLE);
    c.d.signal(hEvent);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    Call c("ResetEvent");
    if (c.failed)
        return FALSE;
    if (!c.d.find<Event>(hEvent, Kind::Event))
        return failWith(ERROR_INVALID_HANDLE);
    c.d.reset(hEvent);
    return TRUE;
}

// Only events are waitable here.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    Call c("WaitForSingleObject");
    if (c.failed)
        return WAIT_FAILED;
    // The wait keeps the event alive, as the platform does, if another
    // thread closes its handle meanwhile.
    auto event = c.d.find<Event>(hHandle, Kind::Event);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    auto signaled = [&event] { return event->signaled; };
    if (dwMilliseconds == INFINITE)
        c.d.changed.wait(c.lock, signaled);
    else if (!c.d.changed.wait_for(c.lock, std::chrono::milliseconds(dwMilliseconds), signaled))
        return WAIT_TIMEOUT;
    if (!event->manual)
        event->signaled = false;
    return WAIT_OBJECT_0;
}

// Waits for any one of the events; the lowest index of those signaled is
// the one reported (and reset, if it resets itself). Waiting for all of them
// is not emulated and is refused.
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds)
{
    Call c("WaitForMultipleObjects");
    if (c.failed)
        return WAIT_FAILED;
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles || bWaitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Event>> events;
    for (DWORD i = 0; i < nCount; ++i) {
        auto event = c.d.find<Event>(lpHandles[i], Kind::Event);
        if (!event) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        events.push_back(std::move(event));
    }
    DWORD index = nCount;
    auto anySignaled = [&] {
        for (index = 0; index < nCount && !events[index]->signaled; ++index) {
        }
        return index < nCount;
    };
    if (dwMilliseconds == INFINITE)
        c.d.changed.wait(c.lock, anySignaled);
    else if (!c.d.changed.wait_for(c.lock, std::chrono::milliseconds(dwMilliseconds), anySignaled))
        return WAIT_TIMEOUT;
    if (!events[index]->manual)
        events[index]->signaled = false;
    return WAIT_OBJECT_0 + index;
}

DWORD WINAPI GetLastError(void)
{
    return lastError;
}

void WINAPI SetLastError(DWORD dwErrCode)
{
    lastError = dwErrCode;
}

} // extern "C"
