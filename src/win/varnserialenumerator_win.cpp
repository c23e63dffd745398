#include "varnserialenumerator.h"
#include "varnportlogging_p.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

const GUID GUID_CLASS_COMPORT = {0x86E0D1E0, 0x8089, 0x11D0,
                                 {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

namespace {

// Releases the device information set on every way out of a scan.
class DeviceInfoSet
{
public:
    explicit DeviceInfoSet(HDEVINFO set) : set_(set) {}
    ~DeviceInfoSet() { SetupDiDestroyDeviceInfoList(set_); }
    DeviceInfoSet(const DeviceInfoSet &) = delete;
    DeviceInfoSet &operator=(const DeviceInfoSet &) = delete;

    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

// Closes a device's registry key when the record has its port name.
class RegistryKey
{
public:
    explicit RegistryKey(HKEY key) : key_(key) {}
    ~RegistryKey()
    {
        if (isValid())
            RegCloseKey(key_);
    }
    RegistryKey(const RegistryKey &) = delete;
    RegistryKey &operator=(const RegistryKey &) = delete;

    bool isValid() const
    {
        return key_ != nullptr && key_ != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    HKEY get() const { return key_; }

private:
    HKEY key_;
};

// No name, path or value the scan reads is longer than the longest string
// the system counts, 32767 UTF-16 units and a NUL. A size query answering
// more, from a driver gone wrong, would have the scan allocate gigabytes: the
// read gets this much room instead, and its own answer decides.
constexpr DWORD largestText = 32768 * sizeof(WCHAR);

DWORD boundedTextSize(DWORD reported)
{
    return std::min(reported, largestText);
}

// Room for `bytes` bytes of UTF-16 text, never empty, so the read call always
// gets a buffer and a reader always finds the end within it.
std::vector<WCHAR> textBuffer(DWORD bytes)
{
    return std::vector<WCHAR>(bytes / sizeof(WCHAR) + 1, WCHAR(0));
}

// The text from the start of the buffer up to its first NUL or the end of the
// `bytes` the system reported, whichever comes first. A value that was read
// is never null, even when empty: null stands for one that could not be.
QString textUpToNul(const std::vector<WCHAR> &buffer, DWORD bytes)
{
    const std::size_t units = std::min<std::size_t>(bytes / sizeof(WCHAR), buffer.size());
    const auto end = std::find(buffer.begin(), buffer.begin() + std::ptrdiff_t(units), WCHAR(0));
    const auto length = std::size_t(end - buffer.begin());
    QString text(int(length), Qt::Uninitialized);
    if (length > 0)
        std::memcpy(static_cast<void *>(text.data()), buffer.data(), length * sizeof(QChar));
    return text;
}

// The interface detail buffer of one scan: grown only when a device needs
// more than every device before it, and never smaller than its header.
class DetailBuffer
{
public:
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W reserve(DWORD bytes)
    {
        if (bytes > allocated_) {
            const std::size_t room = std::max<std::size_t>(bytes, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
            storage_.assign((room + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
            record()->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            allocated_ = bytes;
        }
        return record();
    }

private:
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W record()
    {
        return reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage_.data());
    }

    std::vector<DWORD> storage_;
    DWORD allocated_ = 0;
};

const WCHAR portNameValue[] = {'P', 'o', 'r', 't', 'N', 'a', 'm', 'e', 0};

// A device instance ID has at most 200 characters with its NUL.
constexpr DWORD longestInstanceId = 200;

// The text of a string property, or a null string when it cannot be read.
QString propertyText(HDEVINFO devInfo, PSP_DEVINFO_DATA devData, DWORD property)
{
    DWORD buffSize = 0;
    SetupDiGetDeviceRegistryPropertyW(devInfo, devData, property, nullptr, nullptr, 0, &buffSize);
    buffSize = boundedTextSize(buffSize);
    std::vector<WCHAR> buffer = textBuffer(buffSize);
    if (!SetupDiGetDeviceRegistryPropertyW(devInfo, devData, property, nullptr,
                                           reinterpret_cast<PBYTE>(buffer.data()), buffSize,
                                           nullptr))
        return QString();
    return textUpToNul(buffer, buffSize);
}

// Reads "VID_0403" as 0x0403 into `value` when the part has that prefix and
// four hexadecimal digits.
bool hexId(const QString &part, const char *prefix, quint16 &value)
{
    if (part.size() != 8 || !part.startsWith(QLatin1String(prefix), Qt::CaseInsensitive))
        return false;
    const QString digits = part.mid(4);
    const bool hex = std::all_of(digits.begin(), digits.end(), [](QChar c) {
        const char16_t unit = c.toLower().unicode();
        return (unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f');
    });
    if (hex)
        value = quint16(digits.toUInt(nullptr, 16));
    return hex;
}

// The manufacturer, the description and what the instance ID says of a USB
// device.
void readUsbDetails(HDEVINFO devInfo, PSP_DEVINFO_DATA devData, VarnPortInfo &info)
{
    // Many ports have no manufacturer or description, and none has to: a
    // missing one leaves its field null and says nothing.
    info.manufacturer = propertyText(devInfo, devData, SPDRP_MFG);
    info.description = propertyText(devInfo, devData, SPDRP_DEVICEDESC);
    std::vector<WCHAR> id = textBuffer(longestInstanceId * sizeof(WCHAR));
    if (!SetupDiGetDeviceInstanceIdW(devInfo, devData, id.data(), longestInstanceId, nullptr))
        return;
    const VarnUsbIdentity usb =
        VarnSerialEnumerator::usbIdentity(textUpToNul(id, longestInstanceId * sizeof(WCHAR)));
    info.vendorId = usb.vendorId;
    info.productId = usb.productId;
    info.serialNumber = usb.serialNumber;
}

} // namespace

QList<VarnPortInfo> VarnSerialEnumerator::getPorts()
{
    QList<VarnPortInfo> infoList;
    OSVERSIONINFOW version;
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    if (!GetVersionExW(&version)) {
        qCCritical(lcVarnPortEnumerator, "Could not get OS version.");
        return infoList;
    }
    if (version.dwMajorVersion <= 4) {
        qCCritical(lcVarnPortEnumerator,
                   "Enumeration for this version of Windows is not implemented yet");
        return infoList;
    }
    setupAPIScan(infoList);
    return infoList;
}

void VarnSerialEnumerator::setupAPIScan(QList<VarnPortInfo> &infoList)
{
    const HDEVINFO set = SetupDiGetClassDevsW(&GUID_CLASS_COMPORT, nullptr, nullptr,
                                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        qCCritical(lcVarnPortEnumerator,
                   "SetupDiGetClassDevs failed. Error code: %ld", long(GetLastError()));
        return;
    }
    const DeviceInfoSet devices(set);

    SP_DEVICE_INTERFACE_DATA ifcData;
    std::memset(&ifcData, 0, sizeof ifcData);
    ifcData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    DetailBuffer detail;

    for (DWORD index = 0;; ++index) {
        if (!SetupDiEnumDeviceInterfaces(devices.get(), nullptr, &GUID_CLASS_COMPORT, index,
                                         &ifcData)) {
            const DWORD error = GetLastError();
            if (error != ERROR_NO_MORE_ITEMS)
                qCCritical(lcVarnPortEnumerator,
                           "SetupDiEnumDeviceInterfaces failed. Error code: %ld", long(error));
            return;
        }

        SP_DEVINFO_DATA devData;
        std::memset(&devData, 0, sizeof devData);
        devData.cbSize = sizeof(SP_DEVINFO_DATA);
        DWORD detDataSize = 0;
        SetupDiGetDeviceInterfaceDetailW(devices.get(), &ifcData, nullptr, 0, &detDataSize,
                                         &devData);
        detDataSize = std::min<DWORD>(
            detDataSize, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + largestText);
        if (!SetupDiGetDeviceInterfaceDetailW(devices.get(), &ifcData, detail.reserve(detDataSize),
                                              detDataSize, nullptr, &devData)) {
            qCCritical(lcVarnPortEnumerator,
                       "SetupDiGetDeviceInterfaceDetail failed. Error code: %ld",
                       long(GetLastError()));
            return;
        }

        VarnPortInfo info;
        info.friendName = getDeviceProperty(devices.get(), &devData, SPDRP_FRIENDLYNAME);
        info.physName = getDeviceProperty(devices.get(), &devData,
                                          SPDRP_PHYSICAL_DEVICE_OBJECT_NAME);
        info.enumName = getDeviceProperty(devices.get(), &devData, SPDRP_ENUMERATOR_NAME);
        const RegistryKey key(SetupDiOpenDevRegKey(devices.get(), &devData, DICS_FLAG_GLOBAL, 0,
                                                   DIREG_DEV, KEY_READ));
        info.portName = getRegKeyValue(key.isValid() ? key.get() : nullptr, portNameValue);
        readUsbDetails(devices.get(), &devData, info);
        infoList.append(info);
    }
}

QString VarnSerialEnumerator::getDeviceProperty(HDEVINFO devInfo, PSP_DEVINFO_DATA devData,
                                                DWORD property)
{
    const QString text = propertyText(devInfo, devData, property);
    if (text.isNull())
        qCCritical(lcVarnPortEnumerator,
                   "Can not obtain property: %ld from registry", long(property));
    return text;
}

VarnUsbIdentity VarnSerialEnumerator::usbIdentity(const QString &instanceId)
{
    VarnUsbIdentity usb;
    const QStringList levels = instanceId.split(QLatin1Char('\\'));
    if (levels.size() < 2)
        return usb;
    // FTDI's bus driver joins vendor, product and serial number with '+' in
    // one level; USB joins vendor and product with '&' and gives the serial
    // number the next level. Either way, a serial number with '&' is an ID
    // the system made up, for a device that reports none or for one
    // interface of a composite device.
    const bool ftdi = levels[0].compare(QLatin1String("FTDIBUS"), Qt::CaseInsensitive) == 0;
    const QStringList parts = levels[1].split(QLatin1Char(ftdi ? '+' : '&'));
    bool vendorFound = false, productFound = false;
    for (const QString &part : parts) {
        vendorFound = vendorFound || hexId(part, "VID_", usb.vendorId);
        productFound = productFound || hexId(part, "PID_", usb.productId);
    }
    if (!vendorFound || !productFound)
        return VarnUsbIdentity();
    if (ftdi) {
        // The letter after the serial number names the chip's channel.
        if (parts.size() >= 3 && parts[2].size() > 1 && !parts[2].contains(QLatin1Char('&')))
            usb.serialNumber = parts[2].chopped(1);
    } else if (levels.size() >= 3 && !levels[2].contains(QLatin1Char('&'))) {
        usb.serialNumber = levels[2];
    }
    return usb;
}

QString VarnSerialEnumerator::getRegKeyValue(HKEY key, LPCWSTR property)
{
    DWORD size = 0;
    LONG result = ERROR_FILE_NOT_FOUND;
    std::vector<WCHAR> buffer;
    // Without a key there is no value to read; the warning says so all the same.
    if (key) {
        RegQueryValueExW(key, property, nullptr, nullptr, nullptr, &size);
        size = boundedTextSize(size);
        buffer = textBuffer(size);
        result = RegQueryValueExW(key, property, nullptr, nullptr,
                                  reinterpret_cast<LPBYTE>(buffer.data()), &size);
    }
    if (result != ERROR_SUCCESS) {
        qCWarning(lcVarnPortEnumerator,
                  "VarnSerialEnumerator::getRegKeyValue: can not obtain value from registry");
        return QString();
    }
    return textUpToNul(buffer, size);
}
