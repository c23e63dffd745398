#ifndef PROCESS_HANDLES_H
#define PROCESS_HANDLES_H

// The handles this process holds, as the wineserver lists them. Windows
// documents GetProcessHandleCount as that number; Wine 8 reports 0 whatever
// is open, so the system's handle list is counted instead.

#include <windows.h>
#include <winternl.h>

#include <string>

// The count, or -1 when the list cannot be read.
inline long processHandles()
{
    using Query = NTSTATUS(NTAPI *)(SYSTEM_INFORMATION_CLASS, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!query)
        return -1;
    constexpr NTSTATUS infoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
    std::string buffer(1 << 16, '\0');
    NTSTATUS status;
    ULONG length = 0;
    while ((status = query(SystemHandleInformation, &buffer[0], static_cast<ULONG>(buffer.size()),
                           &length))
           == infoLengthMismatch)
        buffer.resize(buffer.size() * 2);
    if (status != 0)
        return -1;
    const auto *info = reinterpret_cast<const SYSTEM_HANDLE_INFORMATION *>(buffer.data());
    long count = 0;
    for (ULONG i = 0; i < info->Count; ++i)
        count += info->Handle[i].OwnerPid == GetCurrentProcessId();
    return count;
}

#endif
