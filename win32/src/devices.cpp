// Device enumeration, the devices' registry keys and the OS version.

#include "driver.h"

#include <cctype>
#include <cstring>
#include <string>

using namespace driver;

namespace {

constexpr GUID comPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr GUID portsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

bool sameGuid(const GUID &a, const GUID &b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3
        && std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

std::u16string interfacePath(std::size_t index)
{
    std::string digits = std::to_string(index);
    digits.insert(0, digits.size() < 4 ? 4 - digits.size() : 0, '0');
    const std::string path = "\\\\?\\ROOT#PORTS#" + digits + "#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
    return std::u16string(path.begin(), path.end());
}

// The device a SP_DEVINFO_DATA names within the set, or null with the last
// error set. DevInst numbers the set's devices from 1; Reserved ties the
// record to the set.
const win32emu::Device *deviceOf(const DeviceSet &set, HDEVINFO handle, const SP_DEVINFO_DATA *data)
{
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    if (data->Reserved != reinterpret_cast<ULONG_PTR>(handle) || data->DevInst == 0
        || data->DevInst > set.devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &set.devices[data->DevInst - 1];
}

void describe(SP_DEVINFO_DATA &data, HDEVINFO handle, std::size_t index)
{
    data.ClassGuid = portsClass;
    data.DevInst = static_cast<DWORD>(index + 1);
    data.Reserved = reinterpret_cast<ULONG_PTR>(handle);
}

std::optional<std::vector<unsigned char>> portNameValue(const win32emu::Device &device)
{
    if (!device.hasPortName)
        return std::nullopt;
    if (!device.rawPortNameValue.empty())
        return device.rawPortNameValue;
    return utf16Bytes(device.portName);
}

bool isPortName(LPCWSTR name)
{
    static const char expected[] = "portname";
    if (!name)
        return false;
    for (std::size_t i = 0; i < sizeof expected; ++i) {
        const char16_t unit = name[i];
        const char16_t lower = unit < 0x80 ? static_cast<char16_t>(std::tolower(unit)) : unit;
        if (lower != static_cast<char16_t>(expected[i]))
            return false;
    }
    return true;
}

} // namespace

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags)
{
    Call c("SetupDiGetClassDevsW");
    if (c.failed)
        return INVALID_HANDLE_VALUE;
    // Every emulated device is present and exposes only the COM-port interface.
    const bool comPorts = ClassGuid && sameGuid(*ClassGuid, comPortInterface) && !Enumerator
                          && (Flags & DIGCF_DEVICEINTERFACE);
    return c.d.add(std::make_shared<DeviceSet>(comPorts ? c.d.devices : std::vector<win32emu::Device>()));
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    Call c("SetupDiEnumDeviceInterfaces");
    if (c.failed)
        return FALSE;
    auto set = c.d.find<DeviceSet>(DeviceInfoSet, Kind::DeviceSet);
    if (!set)
        return failWith(ERROR_INVALID_HANDLE);
    if (!InterfaceClassGuid || !DeviceInterfaceData)
        return failWith(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return failWith(ERROR_INVALID_USER_BUFFER);
    std::size_t index = MemberIndex;
    if (DeviceInfoData) {
        // Each device has one interface.
        const win32emu::Device *device = deviceOf(*set, DeviceInfoSet, DeviceInfoData);
        if (!device)
            return FALSE;
        if (MemberIndex != 0)
            return failWith(ERROR_NO_MORE_ITEMS);
        index = static_cast<std::size_t>(device - set->devices.data());
    }
    if (!sameGuid(*InterfaceClassGuid, comPortInterface) || index >= set->devices.size())
        return failWith(ERROR_NO_MORE_ITEMS);
    DeviceInterfaceData->InterfaceClassGuid = comPortInterface;
    DeviceInterfaceData->Flags = SPINT_ACTIVE;
    DeviceInterfaceData->Reserved = index + 1;
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData)
{
    Call c("SetupDiGetDeviceInterfaceDetailW");
    if (c.failed)
        return FALSE;
    auto set = c.d.find<DeviceSet>(DeviceInfoSet, Kind::DeviceSet);
    if (!set)
        return failWith(ERROR_INVALID_HANDLE);
    if (!DeviceInterfaceData || (!DeviceInterfaceDetailData && DeviceInterfaceDetailDataSize))
        return failWith(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)
        || (DeviceInterfaceDetailData && DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        || (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)))
        return failWith(ERROR_INVALID_USER_BUFFER);
    const ULONG_PTR id = DeviceInterfaceData->Reserved;
    if (id == 0 || id > set->devices.size())
        return failWith(ERROR_INVALID_PARAMETER);
    const std::size_t index = id - 1;
    const std::u16string path = interfacePath(index);
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)
                                            + (path.size() + 1) * sizeof(WCHAR)
                                            + set->devices[index].extraDetailBytes);
    if (RequiredSize)
        *RequiredSize = set->devices[index].reportedDetailSize.value_or(needed);
    if (DeviceInfoData)
        describe(*DeviceInfoData, DeviceInfoSet, index);
    if (!DeviceInterfaceDetailData || DeviceInterfaceDetailDataSize < needed)
        return failWith(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInterfaceDetailData->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize)
{
    Call c("SetupDiGetDeviceRegistryPropertyW");
    if (c.failed)
        return FALSE;
    auto set = c.d.find<DeviceSet>(DeviceInfoSet, Kind::DeviceSet);
    if (!set)
        return failWith(ERROR_INVALID_HANDLE);
    const win32emu::Device *device = deviceOf(*set, DeviceInfoSet, DeviceInfoData);
    if (!device)
        return FALSE;
    if (!PropertyBuffer && PropertyBufferSize)
        return failWith(ERROR_INVALID_PARAMETER);
    std::vector<unsigned char> value;
    const auto raw = device->rawProperties.find(Property);
    if (raw != device->rawProperties.end())
        value = raw->second;
    else if (Property == SPDRP_FRIENDLYNAME && device->hasFriendlyName)
        value = utf16Bytes(device->friendlyName);
    else if (Property == SPDRP_PHYSICAL_DEVICE_OBJECT_NAME)
        value = utf16Bytes(device->physName);
    else if (Property == SPDRP_ENUMERATOR_NAME)
        value = utf16Bytes(device->enumName);
    else
        return failWith(ERROR_INVALID_DATA);
    if (PropertyRegDataType)
        *PropertyRegDataType = REG_SZ;
    if (RequiredSize) {
        const auto reported = device->reportedPropertySizes.find(Property);
        *RequiredSize = reported != device->reportedPropertySizes.end()
                            ? reported->second
                            : static_cast<DWORD>(value.size());
    }
    if (PropertyBufferSize < value.size())
        return failWith(ERROR_INSUFFICIENT_BUFFER);
    if (!value.empty())
        std::memcpy(PropertyBuffer, value.data(), value.size());
    return TRUE;
}

HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD,
                                 DWORD KeyType, REGSAM samDesired)
{
    const HKEY failed = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    Call c("SetupDiOpenDevRegKey");
    if (c.failed)
        return failed;
    auto set = c.d.find<DeviceSet>(DeviceInfoSet, Kind::DeviceSet);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return failed;
    }
    const win32emu::Device *device = deviceOf(*set, DeviceInfoSet, DeviceInfoData);
    if (!device)
        return failed;
    if ((Scope != DICS_FLAG_GLOBAL && Scope != DICS_FLAG_CONFIGSPECIFIC)
        || (KeyType != DIREG_DEV && KeyType != DIREG_DRV)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return failed;
    }
    if (device->openKeyFails) {
        SetLastError(ERROR_KEY_DOES_NOT_EXIST);
        return failed;
    }
    // "PortName" lives in the hardware key; the driver key holds nothing here.
    auto key = KeyType == DIREG_DEV
                   ? std::make_shared<Key>(portNameValue(*device), device->reportedPortNameSize, samDesired)
                   : std::make_shared<Key>(std::nullopt, std::nullopt, samDesired);
    return reinterpret_cast<HKEY>(c.d.add(std::move(key)));
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    Call c("SetupDiDestroyDeviceInfoList");
    if (c.failed)
        return FALSE;
    return c.d.release(DeviceInfoSet, Kind::DeviceSet) ? TRUE : failWith(ERROR_INVALID_HANDLE);
}

LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                             LPDWORD lpcbData)
{
    Call c("RegQueryValueExW", false);
    if (c.failed)
        return static_cast<LONG>(c.error);
    auto key = c.d.find<Key>(reinterpret_cast<HANDLE>(hKey), Kind::Key);
    if (!key)
        return ERROR_INVALID_HANDLE;
    if (lpReserved || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    if (!(key->access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    if (!key->portName || !isPortName(lpValueName))
        return ERROR_FILE_NOT_FOUND;
    const std::vector<unsigned char> &value = *key->portName;
    const auto size = static_cast<DWORD>(value.size());
    if (lpType)
        *lpType = REG_SZ;
    if (!lpData) {
        if (lpcbData)
            *lpcbData = key->reportedSize.value_or(size);
        return ERROR_SUCCESS;
    }
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (!value.empty())
        std::memcpy(lpData, value.data(), value.size());
    *lpcbData = size;
    return ERROR_SUCCESS;
}

LONG WINAPI RegCloseKey(HKEY hKey)
{
    Call c("RegCloseKey", false);
    if (c.failed)
        return static_cast<LONG>(c.error);
    return c.d.release(reinterpret_cast<HANDLE>(hKey), Kind::Key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation)
{
    Call c("GetVersionExW");
    if (c.failed)
        return FALSE;
    if (!lpVersionInformation)
        return failWith(ERROR_INVALID_PARAMETER);
    if (lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW))
        return failWith(ERROR_INSUFFICIENT_BUFFER);
    *lpVersionInformation = OSVERSIONINFOW{};
    lpVersionInformation->dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    lpVersionInformation->dwMajorVersion = c.d.osMajor;
    lpVersionInformation->dwMinorVersion = c.d.osMinor;
    lpVersionInformation->dwPlatformId = c.d.osPlatform;
    return TRUE;
}

} // extern "C"
