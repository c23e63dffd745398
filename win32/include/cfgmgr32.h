#ifndef VARNPORT_WIN32LAYER_CFGMGR32_H
#define VARNPORT_WIN32LAYER_CFGMGR32_H

// The device notifications of the configuration manager (Windows 8 and
// later), with the documented records and values. The port watcher finds the
// two calls through GetProcAddress, since older systems and Wine 8 lack them.
//
// What the emulation does (devices.cpp):
// - CM_Register_Notification refuses a null filter, callback or result
//   (CR_INVALID_POINTER), a filter whose cbSize is not sizeof(CM_NOTIFY_FILTER)
//   or whose type is unknown (CR_INVALID_DATA) and flags outside
//   CM_NOTIFY_FILTER_VALID_FLAGS (CR_INVALID_FLAG). It accepts device-handle
//   and device-instance filters and never notifies them.
// - A device-interface filter for the COM-port class, or with
//   CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES, is notified when a test plugs
//   or unplugs a device (win32emu::plugDevice, unplugDevice): ARRIVAL after the
//   device is listed, REMOVAL after it is gone. Event data: the filter type,
//   the class GUID and the interface's symbolic link with its NUL; its size
//   counts the whole record. Devices staged with addDevice() are there from
//   the start and notify nothing.
// - Callbacks run on a thread of the layer, one registration after another in
//   the order registered; plugDevice() and unplugDevice() return once every
//   callback has returned. A callback must not plug, unplug or unregister
//   (on Windows, unregistering from a callback may deadlock).
// - CM_Unregister_Notification waits for a callback of that registration in
//   progress, as Windows does; an unknown or null registration gives
//   CR_INVALID_POINTER. Registrations outlive win32emu::reset(): they belong
//   to the code that made them.
// - Both calls take staged failures (win32emu::failNext), which they return.

#include "windows.h"

typedef DWORD CONFIGRET;

#define CR_SUCCESS 0x00000000u
#define CR_OUT_OF_MEMORY 0x00000002u
#define CR_INVALID_POINTER 0x00000003u
#define CR_INVALID_FLAG 0x00000004u
#define CR_FAILURE 0x00000013u
#define CR_INVALID_DATA 0x0000001Fu
#define CR_CALL_NOT_IMPLEMENTED 0x00000034u

#define MAX_DEVICE_ID_LEN 200

#ifndef ANYSIZE_ARRAY
#define ANYSIZE_ARRAY 1
#endif

typedef struct HCMNOTIFICATION__ *HCMNOTIFICATION;
typedef HCMNOTIFICATION *PHCMNOTIFICATION;

#define CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES 0x00000001u
#define CM_NOTIFY_FILTER_FLAG_ALL_DEVICE_INSTANCES 0x00000002u
#define CM_NOTIFY_FILTER_VALID_FLAGS \
    (CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES | CM_NOTIFY_FILTER_FLAG_ALL_DEVICE_INSTANCES)

typedef enum _CM_NOTIFY_FILTER_TYPE {
    CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE = 0,
    CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE,
    CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE,
    CM_NOTIFY_FILTER_TYPE_MAX
} CM_NOTIFY_FILTER_TYPE, *PCM_NOTIFY_FILTER_TYPE;

typedef struct _CM_NOTIFY_FILTER
{
    DWORD cbSize;
    DWORD Flags;
    CM_NOTIFY_FILTER_TYPE FilterType;
    DWORD Reserved;
    union {
        struct
        {
            GUID ClassGuid;
        } DeviceInterface;
        struct
        {
            HANDLE hTarget;
        } DeviceHandle;
        struct
        {
            WCHAR InstanceId[MAX_DEVICE_ID_LEN];
        } DeviceInstance;
    } u;
} CM_NOTIFY_FILTER, *PCM_NOTIFY_FILTER;

typedef enum _CM_NOTIFY_ACTION {
    CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL = 0,
    CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL,
    CM_NOTIFY_ACTION_DEVICEQUERYREMOVE,
    CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED,
    CM_NOTIFY_ACTION_DEVICEREMOVEPENDING,
    CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE,
    CM_NOTIFY_ACTION_DEVICECUSTOMEVENT,
    CM_NOTIFY_ACTION_DEVICEINSTANCEENUMERATED,
    CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED,
    CM_NOTIFY_ACTION_DEVICEINSTANCEREMOVED,
    CM_NOTIFY_ACTION_MAX
} CM_NOTIFY_ACTION, *PCM_NOTIFY_ACTION;

typedef struct _CM_NOTIFY_EVENT_DATA
{
    CM_NOTIFY_FILTER_TYPE FilterType;
    DWORD Reserved;
    union {
        struct
        {
            GUID ClassGuid;
            WCHAR SymbolicLink[ANYSIZE_ARRAY];
        } DeviceInterface;
        struct
        {
            GUID EventGuid;
            LONG NameOffset;
            DWORD DataSize;
            BYTE Data[ANYSIZE_ARRAY];
        } DeviceHandle;
        struct
        {
            WCHAR InstanceId[ANYSIZE_ARRAY];
        } DeviceInstance;
    } u;
} CM_NOTIFY_EVENT_DATA, *PCM_NOTIFY_EVENT_DATA;

#if defined(__LP64__)
static_assert(sizeof(CM_NOTIFY_FILTER) == 416, "CM_NOTIFY_FILTER layout");
#endif

typedef DWORD(CALLBACK *PCM_NOTIFY_CALLBACK)(HCMNOTIFICATION hNotify, PVOID Context,
                                             CM_NOTIFY_ACTION Action,
                                             PCM_NOTIFY_EVENT_DATA EventData, DWORD EventDataSize);

#pragma GCC visibility push(default)
extern "C" {

CONFIGRET WINAPI CM_Register_Notification(PCM_NOTIFY_FILTER pFilter, PVOID pContext,
                                          PCM_NOTIFY_CALLBACK pCallback,
                                          PHCMNOTIFICATION pNotifyContext);
CONFIGRET WINAPI CM_Unregister_Notification(HCMNOTIFICATION NotifyContext);

} // extern "C"
#pragma GCC visibility pop

#endif
