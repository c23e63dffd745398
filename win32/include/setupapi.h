/*
 * Declares the part of SetupAPI that leads from a device class to each port's path, properties and
 * registry key. SetupDiGetClassDevsW makes a device set, SetupDiEnumDeviceInterfaces walks it by
 * index, and SetupDiGetDeviceInterfaceDetailW yields the path and fills an SP_DEVINFO_DATA. That
 * record, with the set, selects the device in the later calls, so the set must live until the last
 * of them.
 */
#ifndef VARNPORT_WIN32LAYER_SETUPAPI_H
#define VARNPORT_WIN32LAYER_SETUPAPI_H

// The device-installation calls the port enumerator uses, with the records'
// documented layouts: packed to 8 bytes in 64-bit builds and to 1 byte in
// 32-bit ones, which is why the interface detail record is 8 bytes here and
// 6 bytes on 32-bit Windows. Every call checks cbSize against sizeof.

#include "windows.h"

typedef PVOID HDEVINFO;

#define DIGCF_DEFAULT 0x00000001u
#define DIGCF_PRESENT 0x00000002u
#define DIGCF_ALLCLASSES 0x00000004u
#define DIGCF_PROFILE 0x00000008u
#define DIGCF_DEVICEINTERFACE 0x00000010u

#define SPINT_ACTIVE 0x00000001u

#define SPDRP_DEVICEDESC 0x00000000u
#define SPDRP_MFG 0x0000000Bu
#define SPDRP_FRIENDLYNAME 0x0000000Cu
#define SPDRP_PHYSICAL_DEVICE_OBJECT_NAME 0x0000000Eu
#define SPDRP_ENUMERATOR_NAME 0x00000016u

#define DICS_FLAG_GLOBAL 0x00000001u
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002u

#define DIREG_DEV 0x00000001u
#define DIREG_DRV 0x00000002u

#define ERROR_KEY_DOES_NOT_EXIST 0xE0000204u

#if defined(__LP64__)
#pragma pack(push, 8)
#else
#pragma pack(push, 1)
#endif

// The caller sets cbSize first. The pointer-sized Reserved makes the size follow the build: 4 + 16
// + 4 + 8 = 32 bytes with 64-bit pointers, 28 with 32-bit ones.
typedef struct _SP_DEVINFO_DATA
{
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA
{
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

// The path runs on past DevicePath[1], so the caller allocates more than sizeof. cbSize still
// holds the fixed size: a path of 10 units and its NUL needs 4 + 22 = 26 bytes, while cbSize stays
// 8 in a 64-bit build.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W
{
    DWORD cbSize;
    WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

#pragma pack(pop)

#if defined(__LP64__)
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "SP_DEVINFO_DATA layout");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "SP_DEVICE_INTERFACE_DATA layout");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8, "interface detail layout");
#else
static_assert(sizeof(SP_DEVINFO_DATA) == 28, "SP_DEVINFO_DATA layout");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28, "SP_DEVICE_INTERFACE_DATA layout");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 6, "interface detail layout");
#endif

#pragma GCC visibility push(default)
extern "C" {

// Failure is INVALID_HANDLE_VALUE, so a test for null misses it.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND hwndParent,
                                     DWORD Flags);
// MemberIndex counts up from 0 until the call fails with ERROR_NO_MORE_ITEMS.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// A null buffer of size 0 fails with ERROR_INSUFFICIENT_BUFFER and puts the bytes needed in
// RequiredSize.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet,
                                             PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType,
                                              PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                              PDWORD RequiredSize);
// Failure is INVALID_HANDLE_VALUE here too; a key that opened is closed with RegCloseKey.
HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope,
                                 DWORD HwProfile, DWORD KeyType, REGSAM samDesired);
// Sizes count characters including the NUL, not bytes as in the property call.
BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                        PDWORD RequiredSize);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

} // extern "C"
#pragma GCC visibility pop

#endif
