// Device enumeration, the devices' registry keys, device notifications, the
// configuration manager's module and the OS version.

#include "driver.h"

#include <cfgmgr32.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

using namespace driver;

namespace {

// interfacePath() ends with the same GUID as lower-case text, so a change here has to be made
// there too.
constexpr GUID comPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
// The setup class that describe() writes into device records, distinct from the interface class
// that callers enumerate by.
constexpr GUID portsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

bool sameGuid(const GUID &a, const GUID &b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3
        && std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// Pads with zeros to at least four digits: 7 gives "0007", while 12345 stays as it is.
std::string fourDigits(std::size_t index)
{
    std::string digits = std::to_string(index);
    // The size is tested before the subtraction because it is unsigned: for five digits, 4 - 5
    // would wrap to a huge count of zeros.
    digits.insert(0, digits.size() < 4 ? 4 - digits.size() : 0, '0');
    return digits;
}

// The path depends on the position in the list alone, so it names a place rather than a device:
// index 0 gives the path with ROOT#PORTS#0000. The text is plain ASCII, which lets each char widen
// to one UTF-16 unit.
std::u16string interfacePath(std::size_t index)
{
    const std::string path = "\\\\?\\ROOT#PORTS#" + fourDigits(index) + "#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
    return std::u16string(path.begin(), path.end());
}

// The instance ID as UTF-16 bytes with its NUL.
std::vector<unsigned char> instanceIdOf(const win32emu::Device &device, std::size_t index)
{
    // An ID set on the device wins. Otherwise one is made from the index, with the same four
    // digits as in interfacePath().
    if (!device.instanceId.empty())
        return utf16Bytes(device.instanceId);
    const std::string id = "ROOT\\PORTS\\" + fourDigits(index);
    return utf16Bytes(std::wstring(id.begin(), id.end()));
}

// Registrations for device notifications. Apart from the driver's state and
// lock: callbacks run without that lock and may call the layer, as a scan does.
struct Registration
{
    // Held by value, so the caller's filter need not outlive the call that registers it.
    CM_NOTIFY_FILTER filter;
    PCM_NOTIFY_CALLBACK callback;
    PVOID context;
};

// The mutex guards the map, nextHandle and running. Where both locks are needed, delivery is taken
// first and held throughout, while the mutex is let go around each callback.
struct Notifications
{
    std::mutex mutex;
    // Notified when a callback returns.
    std::condition_variable callbackDone;
    // By handle value, which counts up: the order registered.
    std::map<std::uintptr_t, Registration> registrations;
    // Handles are not reused, so one already unregistered finds nothing. Starting above 0 leaves 0
    // free to mean that no callback runs.
    std::uintptr_t nextHandle = 0x1000;
    // The registration whose callback runs now, or 0.
    std::uintptr_t running = 0;
    // One plug or unplug delivers at a time, as the PnP manager orders its events.
    std::mutex delivery;
};

// Built at the first call, which C++ makes thread-safe, so it does not depend on the order in
// which statics are set up.
Notifications &notifications()
{
    static Notifications state;
    return state;
}

// Filters of the other types can be registered but do not match here, so their callbacks are not
// run. With the all-classes flag set, the filter's class GUID is not looked at.
bool wantsComPorts(const CM_NOTIFY_FILTER &filter)
{
    return filter.FilterType == CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE
           && ((filter.Flags & CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES)
               || sameGuid(filter.u.DeviceInterface.ClassGuid, comPortInterface));
}

// Runs the callbacks of every registration that wants the event, on a thread
// of its own, and returns when the last has returned.
void notify(CM_NOTIFY_ACTION action, const std::u16string &link)
{
    Notifications &n = notifications();
    // Held until the pool thread is joined, so a second plug or unplug waits for the first one's
    // callbacks. A callback therefore must not plug or unplug a device itself: it would wait for
    // its own return.
    const std::lock_guard<std::mutex> serial(n.delivery);
    // The size up to and including the link's NUL. The link for index 0 has 58 characters, so 59
    // units or 118 bytes follow the offset.
    const std::size_t bytes = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink)
                              + (link.size() + 1) * sizeof(WCHAR);
    // Capturing by reference holds because the join below comes before the captured locals go
    // away.
    std::thread pool([&] {
        std::unique_lock<std::mutex> lock(n.mutex);
        // The header has no step: the iterator may be stale after the unlocked stretch, so the
        // body looks up the next higher handle instead. A registration made during a callback gets
        // a higher handle and thus receives this event too.
        for (auto next = n.registrations.begin(); next != n.registrations.end();) {
            const std::uintptr_t handle = next->first;
            // A copy, since the entry may be erased from the map while its callback runs unlocked.
            const Registration registration = next->second;
            if (wantsComPorts(registration.filter)) {
                // A record of its own for each callback, 8-byte aligned like the system's.
                std::vector<std::uint64_t> storage((bytes + 7) / 8, 0);
                auto *data = reinterpret_cast<CM_NOTIFY_EVENT_DATA *>(storage.data());
                data->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
                data->u.DeviceInterface.ClassGuid = comPortInterface;
                std::memcpy(data->u.DeviceInterface.SymbolicLink, link.c_str(),
                            (link.size() + 1) * sizeof(WCHAR));
                // Set before the mutex is released, so that CM_Unregister_Notification sees the
                // callback as running from the moment it can get in.
                n.running = handle;
                // Unlocked so that the callback can register or unregister others without blocking
                // on this mutex.
                lock.unlock();
                registration.callback(reinterpret_cast<HCMNOTIFICATION>(handle), registration.context,
                                      action, data, static_cast<DWORD>(bytes));
                lock.lock();
                n.running = 0;
                // Wakes threads in CM_Unregister_Notification that wait for this callback to end.
                n.callbackDone.notify_all();
            }
            // The callback may have let others unregister meanwhile.
            next = n.registrations.upper_bound(handle);
        }
    });
    // plugDevice() and unplugDevice() thus return after the callbacks have finished, and their
    // effects are visible to the caller.
    pool.join();
}

// The one module LoadLibraryW knows.
char configurationManager;

// The device a SP_DEVINFO_DATA names within the set, or null with the last
// error set. DevInst numbers the set's devices from 1; Reserved ties the
// record to the set.
const win32emu::Device *deviceOf(const DeviceSet &set, HDEVINFO handle, const SP_DEVINFO_DATA *data)
{
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Callers must set cbSize before the call; a record without it gets an error of its own, apart
    // from the one for a bad device.
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    // Comparing Reserved with the handle refuses a record filled from another set, whose DevInst
    // might well be in range here. The zero test has to come before the subtraction below.
    if (data->Reserved != reinterpret_cast<ULONG_PTR>(handle) || data->DevInst == 0
        || data->DevInst > set.devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Points into the set's own vector, so it is valid no longer than the set.
    return &set.devices[data->DevInst - 1];
}

// The device a SP_DEVINFO_DATA names within the set behind the handle, or
// null with the last error set. The handle table keeps the set alive while
// the caller's Call holds the driver's lock.
const win32emu::Device *deviceIn(const Driver &d, HDEVINFO handle, const SP_DEVINFO_DATA *data)
{
    const auto set = d.find<DeviceSet>(handle, Kind::DeviceSet);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return deviceOf(*set, handle, data);
}

// Writes what deviceOf() checks: index 0 becomes DevInst 1. cbSize is left alone, as the caller
// has to have set it already.
void describe(SP_DEVINFO_DATA &data, HDEVINFO handle, std::size_t index)
{
    data.ClassGuid = portsClass;
    data.DevInst = static_cast<DWORD>(index + 1);
    data.Reserved = reinterpret_cast<ULONG_PTR>(handle);
}

// No value at all makes RegQueryValueExW report ERROR_FILE_NOT_FOUND, which differs from an empty
// name: that one still yields the two bytes of its NUL.
std::optional<std::vector<unsigned char>> portNameValue(const win32emu::Device &device)
{
    if (!device.hasPortName)
        return std::nullopt;
    // Raw bytes replace the name unchanged, so a value can have an odd length or lack its NUL.
    if (!device.rawPortNameValue.empty())
        return device.rawPortNameValue;
    return utf16Bytes(device.portName);
}

// Ignores case for ASCII letters, as value names in the registry do.
bool isPortName(LPCWSTR name)
{
    static const char expected[] = "portname";
    if (!name)
        return false;
    // The count includes the terminating NUL, so lengths are compared as well: "PortName2" fails
    // at index 8, where '2' meets the NUL. A shorter name fails at its own NUL, before anything
    // behind it is read.
    for (std::size_t i = 0; i < sizeof expected; ++i) {
        const char16_t unit = name[i];
        // std::tolower takes only values that fit an unsigned char, so units outside ASCII are
        // compared as they are.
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
    // The set gets a copy of the list, so devices plugged or unplugged later do not change it or
    // the numbering within it. A request for anything else gets an empty set rather than an error.
    return c.d.add(std::make_shared<DeviceSet>(comPorts ? c.d.devices : std::vector<win32emu::Device>()));
}

// Without a device record MemberIndex counts through the whole set. With one it counts that
// device's interfaces, so 0 is the one index that succeeds.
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
        // Turns the pointer back into the position in the set: DevInst 3 gives index 2.
        index = static_cast<std::size_t>(device - set->devices.data());
    }
    // A foreign interface class ends the enumeration just as running past the last device does, so
    // a loop that stops at ERROR_NO_MORE_ITEMS handles both.
    if (!sameGuid(*InterfaceClassGuid, comPortInterface) || index >= set->devices.size())
        return failWith(ERROR_NO_MORE_ITEMS);
    DeviceInterfaceData->InterfaceClassGuid = comPortInterface;
    DeviceInterfaceData->Flags = SPINT_ACTIVE;
    // SetupDiGetDeviceInterfaceDetailW finds the device by this number. Counting from 1 lets it
    // tell a zeroed record from the first device.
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
    // A null buffer is allowed with size 0: that is how callers ask for the size before they
    // allocate.
    if (!DeviceInterfaceData || (!DeviceInterfaceDetailData && DeviceInterfaceDetailDataSize))
        return failWith(ERROR_INVALID_PARAMETER);
    // The detail structure's cbSize is the size of the fixed structure, not of the buffer, which
    // is passed separately.
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)
        || (DeviceInterfaceDetailData && DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        || (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)))
        return failWith(ERROR_INVALID_USER_BUFFER);
    const ULONG_PTR id = DeviceInterfaceData->Reserved;
    if (id == 0 || id > set->devices.size())
        return failWith(ERROR_INVALID_PARAMETER);
    const std::size_t index = id - 1;
    const std::u16string path = interfacePath(index);
    // For index 0 without extra bytes this is 4 + 118 = 122. Extra bytes raise the size demanded
    // of the buffer, though nothing is written into them.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)
                                            + (path.size() + 1) * sizeof(WCHAR)
                                            + set->devices[index].extraDetailBytes);
    // The reported size can be made to differ from the needed one. The buffer check below goes by
    // the needed size regardless.
    if (RequiredSize)
        *RequiredSize = set->devices[index].reportedDetailSize.value_or(needed);
    // Filled before the buffer check, so the caller gets the device record even from a size query
    // that ends in ERROR_INSUFFICIENT_BUFFER.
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
    const win32emu::Device *device = deviceIn(c.d, DeviceInfoSet, DeviceInfoData);
    if (!device)
        return FALSE;
    if (!PropertyBuffer && PropertyBufferSize)
        return failWith(ERROR_INVALID_PARAMETER);
    std::vector<unsigned char> value;
    // Raw values come first and hide the named fields. An empty physName or enumName still answers
    // with a lone NUL, whereas an empty manufacturer or description counts as missing and gives
    // ERROR_INVALID_DATA.
    const auto raw = device->rawProperties.find(Property);
    if (raw != device->rawProperties.end())
        value = raw->second;
    else if (Property == SPDRP_FRIENDLYNAME && device->hasFriendlyName)
        value = utf16Bytes(device->friendlyName);
    else if (Property == SPDRP_PHYSICAL_DEVICE_OBJECT_NAME)
        value = utf16Bytes(device->physName);
    else if (Property == SPDRP_ENUMERATOR_NAME)
        value = utf16Bytes(device->enumName);
    else if (Property == SPDRP_MFG && !device->manufacturer.empty())
        value = utf16Bytes(device->manufacturer);
    else if (Property == SPDRP_DEVICEDESC && !device->description.empty())
        value = utf16Bytes(device->description);
    else
        return failWith(ERROR_INVALID_DATA);
    // Raw values are given this type as well, whatever their bytes. Type and size are both set
    // before the buffer check, so a size query receives them.
    if (PropertyRegDataType)
        *PropertyRegDataType = REG_SZ;
    if (RequiredSize) {
        // The size told to the caller may be replaced per property; the check and the copy below
        // use the real one.
        const auto reported = device->reportedPropertySizes.find(Property);
        *RequiredSize = reported != device->reportedPropertySizes.end()
                            ? reported->second
                            : static_cast<DWORD>(value.size());
    }
    if (PropertyBufferSize < value.size())
        return failWith(ERROR_INSUFFICIENT_BUFFER);
    // A raw value can be empty, and then the buffer may be null, which memcpy does not allow even
    // for zero bytes.
    if (!value.empty())
        std::memcpy(PropertyBuffer, value.data(), value.size());
    return TRUE;
}

HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD,
                                 DWORD KeyType, REGSAM samDesired)
{
    // Failure is INVALID_HANDLE_VALUE here and not null, so callers have to compare with that.
    const HKEY failed = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    Call c("SetupDiOpenDevRegKey");
    if (c.failed)
        return failed;
    const win32emu::Device *device = deviceIn(c.d, DeviceInfoSet, DeviceInfoData);
    if (!device)
        return failed;
    // Both scopes are accepted and lead to the same key.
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
    // The key has its own entry in the handle table: destroying the device set leaves it open, and
    // it needs its own RegCloseKey. The access rights are stored now and checked when a value is
    // read.
    return reinterpret_cast<HKEY>(c.d.add(std::move(key)));
}

BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize)
{
    Call c("SetupDiGetDeviceInstanceIdW");
    if (c.failed)
        return FALSE;
    const win32emu::Device *device = deviceIn(c.d, DeviceInfoSet, DeviceInfoData);
    if (!device)
        return FALSE;
    if (!DeviceInstanceId && DeviceInstanceIdSize)
        return failWith(ERROR_INVALID_PARAMETER);
    // deviceIn() has checked that DevInst is at least 1, so the subtraction cannot wrap.
    const std::vector<unsigned char> id = instanceIdOf(*device, DeviceInfoData->DevInst - 1);
    // Sizes count characters, the NUL included.
    const auto characters = static_cast<DWORD>(id.size() / sizeof(WCHAR));
    if (RequiredSize)
        *RequiredSize = characters;
    // ROOT\PORTS\0000 has 15 characters, so 16 are needed. As the NUL alone makes at least one, a
    // null buffer with size 0 ends here and does not reach the copy.
    if (DeviceInstanceIdSize < characters)
        return failWith(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInstanceId, id.data(), id.size());
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    Call c("SetupDiDestroyDeviceInfoList");
    if (c.failed)
        return FALSE;
    // The kind is checked too, so a registry key's or a file's handle is refused here.
    return c.d.release(DeviceInfoSet, Kind::DeviceSet) ? TRUE : failWith(ERROR_INVALID_HANDLE);
}

// Errors come back as the return value, and sizes count bytes. With "COM3" the value has 10 bytes:
// a buffer of 8 gets ERROR_MORE_DATA and the size 10, with the data untouched.
LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                             LPDWORD lpcbData)
{
    Call c("RegQueryValueExW", false);
    if (c.failed)
        return static_cast<LONG>(c.error);
    auto key = c.d.find<Key>(reinterpret_cast<HANDLE>(hKey), Kind::Key);
    if (!key)
        return ERROR_INVALID_HANDLE;
    // Data without a size is refused because the length of the buffer would be unknown.
    if (lpReserved || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    if (!(key->access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    // A device without the value and a query for another name give the same answer.
    if (!key->portName || !isPortName(lpValueName))
        return ERROR_FILE_NOT_FOUND;
    const std::vector<unsigned char> &value = *key->portName;
    const auto size = static_cast<DWORD>(value.size());
    if (lpType)
        *lpType = REG_SZ;
    // The size query can report a replaced size, while a real read goes by the true one, so a
    // caller may still meet ERROR_MORE_DATA afterwards. Without a size pointer the call just tests
    // that the value exists.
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

CONFIGRET WINAPI CM_Register_Notification(PCM_NOTIFY_FILTER pFilter, PVOID pContext,
                                          PCM_NOTIFY_CALLBACK pCallback, PHCMNOTIFICATION pNotifyContext)
{
    {
        // The Call ends with this block, so the driver's lock is free before the notifications'
        // mutex is taken.
        Call c("CM_Register_Notification", false);
        if (c.failed)
            return c.error;
    }
    if (!pFilter || !pCallback || !pNotifyContext)
        return CR_INVALID_POINTER;
    if (pFilter->cbSize != sizeof(CM_NOTIFY_FILTER) || pFilter->FilterType < CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE
        || pFilter->FilterType >= CM_NOTIFY_FILTER_TYPE_MAX)
        return CR_INVALID_DATA;
    if (pFilter->Flags & ~CM_NOTIFY_FILTER_VALID_FLAGS)
        return CR_INVALID_FLAG;
    Notifications &n = notifications();
    const std::lock_guard<std::mutex> lock(n.mutex);
    const std::uintptr_t handle = n.nextHandle++;
    // The mutex is held until the handle is stored for the caller, so no callback for it can start
    // earlier.
    n.registrations.emplace(handle, Registration{*pFilter, pCallback, pContext});
    *pNotifyContext = reinterpret_cast<HCMNOTIFICATION>(handle);
    return CR_SUCCESS;
}

// Once this returns with success, the callback neither runs nor will run again, so the caller may
// free its context. It must not be called from the callback it removes, which would wait for
// itself.
CONFIGRET WINAPI CM_Unregister_Notification(HCMNOTIFICATION NotifyContext)
{
    {
        Call c("CM_Unregister_Notification", false);
        if (c.failed)
            return c.error;
    }
    Notifications &n = notifications();
    std::unique_lock<std::mutex> lock(n.mutex);
    const auto handle = reinterpret_cast<std::uintptr_t>(NotifyContext);
    // Erased before the wait, so that notify() cannot pick it up again. A second call with the
    // same handle finds nothing.
    if (!n.registrations.erase(handle))
        return CR_INVALID_POINTER;
    // The wait releases the mutex, which notify() needs to clear running. If another
    // registration's callback runs, this returns at once.
    n.callbackDone.wait(lock, [&] { return n.running != handle; });
    return CR_SUCCESS;
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName)
{
    Call c("LoadLibraryW");
    if (c.failed)
        return nullptr;
    static const char known[] = "cfgmgr32.dll";
    std::size_t i = 0;
    // Stops at the first difference or at the end of the name. Case is ignored, but a directory in
    // front of the name makes it differ.
    for (; lpLibFileName && lpLibFileName[i] && i < sizeof known; ++i) {
        const char16_t unit = lpLibFileName[i];
        if (unit >= 0x80 || std::tolower(unit) != known[i])
            break;
    }
    // A match is all 12 characters followed by the NUL; the last test refuses longer names that
    // begin the same.
    if (!lpLibFileName || i != sizeof known - 1 || lpLibFileName[i] != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The variable's address serves as a unique handle that is not null. There is no reference
    // count, so FreeLibrary just checks the handle and changes nothing.
    return reinterpret_cast<HMODULE>(&configurationManager);
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    Call c("GetProcAddress");
    if (c.failed)
        return nullptr;
    if (hModule != reinterpret_cast<HMODULE>(&configurationManager)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Through void (*)(void), the cast that says the type is restored before a call.
    using Untyped = void (*)(void);
    // Export names are compared with their case, unlike module names.
    if (lpProcName && std::strcmp(lpProcName, "CM_Register_Notification") == 0)
        return reinterpret_cast<FARPROC>(reinterpret_cast<Untyped>(&CM_Register_Notification));
    if (lpProcName && std::strcmp(lpProcName, "CM_Unregister_Notification") == 0)
        return reinterpret_cast<FARPROC>(reinterpret_cast<Untyped>(&CM_Unregister_Notification));
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    Call c("FreeLibrary");
    if (c.failed)
        return FALSE;
    return hLibModule == reinterpret_cast<HMODULE>(&configurationManager) ? TRUE : failWith(ERROR_INVALID_HANDLE);
}

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation)
{
    Call c("GetVersionExW");
    if (c.failed)
        return FALSE;
    if (!lpVersionInformation)
        return failWith(ERROR_INVALID_PARAMETER);
    // The size must be that of the plain structure; the longer extended one is refused.
    if (lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW))
        return failWith(ERROR_INSUFFICIENT_BUFFER);
    *lpVersionInformation = OSVERSIONINFOW{};
    // The structure was zeroed as a whole, which wiped the size as well. The build number and the
    // service pack text stay zero.
    lpVersionInformation->dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    lpVersionInformation->dwMajorVersion = c.d.osMajor;
    lpVersionInformation->dwMinorVersion = c.d.osMinor;
    lpVersionInformation->dwPlatformId = c.d.osPlatform;
    return TRUE;
}

} // extern "C"

namespace win32emu {

void plugDevice(const Device &device)
{
    std::u16string link;
    {
        // Held for the change of the list alone: callbacks may enumerate devices, which takes this
        // lock from another thread while notify() waits for them.
        const Lock lock(instance().mutex);
        Driver &d = instance();
        // Added before the event goes out, so a scan from within the callback finds the new
        // device.
        d.devices.push_back(device);
        link = interfacePath(d.devices.size() - 1);
    }
    notify(CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, link);
}

void unplugDevice(const std::wstring &portName)
{
    std::u16string link;
    {
        const Lock lock(instance().mutex);
        Driver &d = instance();
        // The first device with that name is taken. An unknown name throws before anything has
        // changed.
        const auto device = std::find_if(d.devices.begin(), d.devices.end(),
                                         [&](const Device &candidate) { return candidate.portName == portName; });
        if (device == d.devices.end())
            throw std::invalid_argument("no emulated device to unplug");
        // Made before the erase, which invalidates the iterator and moves later devices down by
        // one place.
        link = interfacePath(static_cast<std::size_t>(device - d.devices.begin()));
        d.devices.erase(device);
    }
    notify(CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, link);
}

// Counts registrations of every filter type, also those that get no COM-port events. One being
// unregistered is no longer counted, even while its callback still runs.
int notificationRegistrations()
{
    Notifications &n = notifications();
    const std::lock_guard<std::mutex> lock(n.mutex);
    return static_cast<int>(n.registrations.size());
}

} // namespace win32emu
