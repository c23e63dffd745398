// libFuzzer target for the Windows port enumerator over the emulated SetupAPI
// and registry. The input decides the OS version, the devices, the raw bytes
// of their properties and "PortName" values (any length, odd, with or
// without NULs), sizes that the size queries report against the true ones,
// the interface detail size, and a staged failure of one call. Checked on
// every input: every handle the scan took is released exactly once, the list
// is as long as the devices read, each field is the text the system returned
// up to its first NUL, and every message is one of the enumerator's own.

#include <varnserialenumerator.h>
#include <win32_emulation.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <QtCore/QStringList>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "enumerator invariant broken: %s\n", what);
        std::abort();
    }
}

const DWORD properties[] = {SPDRP_FRIENDLYNAME, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME,
                            SPDRP_ENUMERATOR_NAME};

const char *const stageable[] = {
    "GetVersionExW",
    "SetupDiGetClassDevsW",
    "SetupDiEnumDeviceInterfaces",
    "SetupDiGetDeviceInterfaceDetailW",
    "SetupDiGetDeviceRegistryPropertyW",
    "SetupDiOpenDevRegKey",
    "RegQueryValueExW",
    "RegCloseKey",
    "SetupDiDestroyDeviceInfoList",
};

const DWORD stagedErrors[] = {ERROR_GEN_FAILURE, ERROR_INSUFFICIENT_BUFFER, ERROR_MORE_DATA,
                              ERROR_NO_MORE_ITEMS, ERROR_INVALID_DATA, ERROR_FILE_NOT_FOUND};

// A size near the true one, or any 32-bit size at all.
DWORD reportedSize(FuzzedDataProvider &input, std::size_t trueSize)
{
    if (input.ConsumeBool())
        return input.ConsumeIntegral<DWORD>();
    return DWORD(qBound<qint64>(0, qint64(trueSize) + input.ConsumeIntegralInRange<int>(-8, 8),
                                qint64(MAXDWORD)));
}

std::vector<unsigned char> rawBytes(FuzzedDataProvider &input)
{
    return input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<std::size_t>(0, 80));
}

// The UTF-16 text of `bytes` up to its first NUL, of at most `units` units.
QString textOf(const std::vector<unsigned char> &bytes, std::size_t units)
{
    QString text;
    for (std::size_t i = 0; i < units; ++i) {
        const std::size_t at = 2 * i;
        const unsigned low = at < bytes.size() ? bytes[at] : 0;
        const unsigned high = at + 1 < bytes.size() ? bytes[at + 1] : 0;
        const char16_t unit = char16_t(low | (high << 8));
        if (unit == 0)
            break;
        text += QChar(unit);
    }
    return text;
}

std::vector<unsigned char> utf16WithNul(const std::wstring &text)
{
    std::vector<unsigned char> bytes;
    for (wchar_t c : text) {
        bytes.push_back(static_cast<unsigned char>(c & 0xff));
        bytes.push_back(static_cast<unsigned char>((c >> 8) & 0xff));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// What one field should hold when nothing failed around it: null when the
// value cannot be read, else its text.
struct Expected
{
    std::optional<QString> text;
};

Expected property(const win32emu::Device &device, DWORD code, const std::wstring &text, bool exists)
{
    std::vector<unsigned char> bytes;
    const auto raw = device.rawProperties.find(code);
    if (raw != device.rawProperties.end())
        bytes = raw->second;
    else if (exists)
        bytes = utf16WithNul(text);
    else
        return {};
    const auto reported = device.reportedPropertySizes.find(code);
    const DWORD size = reported != device.reportedPropertySizes.end() ? reported->second
                                                                       : DWORD(bytes.size());
    // The read gets a buffer of the reported size, zeroed beyond the data.
    if (size < bytes.size())
        return {};
    return {textOf(bytes, size / 2)};
}

Expected portName(const win32emu::Device &device)
{
    if (!device.hasPortName || device.openKeyFails)
        return {};
    const std::vector<unsigned char> bytes = device.rawPortNameValue.empty()
                                                 ? utf16WithNul(device.portName)
                                                 : device.rawPortNameValue;
    if (device.reportedPortNameSize.value_or(DWORD(bytes.size())) < bytes.size())
        return {};
    // The read reports the true size.
    return {textOf(bytes, bytes.size() / 2)};
}

bool matches(const QString &field, const Expected &expected)
{
    if (!expected.text)
        return field.isNull();
    return !field.isNull() && field == *expected.text;
}

int messages = 0;
bool foreignMessage = false;

void countMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    static const char *const own[] = {
        "Could not get OS version.",
        "Enumeration for this version of Windows is not implemented yet",
        "SetupDiGetClassDevs failed. Error code: ",
        "SetupDiEnumDeviceInterfaces failed. Error code: ",
        "SetupDiGetDeviceInterfaceDetail failed. Error code: ",
        "Can not obtain property: ",
        "VarnSerialEnumerator::getRegKeyValue: can not obtain value from registry",
    };
    ++messages;
    bool known = false;
    for (const char *prefix : own)
        known = known || text.startsWith(QLatin1String(prefix));
    foreignMessage = foreignMessage || !known;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(countMessage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    win32emu::reset();
    messages = 0;
    foreignMessage = false;

    const DWORD major = input.ConsumeIntegralInRange<DWORD>(3, 10);
    win32emu::setOsVersion(major, input.ConsumeIntegral<uint8_t>(), input.ConsumeIntegralInRange<DWORD>(0, 2));
    const bool staged = input.ConsumeBool();
    // A release that fails keeps its handle, and nothing could do better.
    bool releaseFails = false;
    if (staged) {
        const std::string function =
            stageable[input.ConsumeIntegralInRange<std::size_t>(0, std::size(stageable) - 1)];
        releaseFails = function == "RegCloseKey" || function == "SetupDiDestroyDeviceInfoList";
        const DWORD error = stagedErrors[input.ConsumeIntegralInRange<std::size_t>(0, std::size(stagedErrors) - 1)];
        const int successes = input.ConsumeIntegralInRange<int>(0, 24);
        win32emu::failAfter(function, successes, error, input.ConsumeIntegralInRange<int>(1, 30));
    }

    std::vector<win32emu::Device> devices(input.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (win32emu::Device &device : devices) {
        device.friendlyName = L"Communications Port";
        device.physName = L"\\Device\\Serial0";
        device.enumName = L"ACPI";
        device.portName = L"COM1";
        device.hasFriendlyName = input.ConsumeBool();
        device.hasPortName = input.ConsumeBool();
        device.openKeyFails = input.ConsumeIntegralInRange<int>(0, 7) == 0;
        for (DWORD code : properties) {
            if (input.ConsumeBool())
                device.rawProperties[code] = rawBytes(input);
            if (input.ConsumeIntegralInRange<int>(0, 3) == 0) {
                const auto raw = device.rawProperties.find(code);
                device.reportedPropertySizes[code] =
                    reportedSize(input, raw != device.rawProperties.end() ? raw->second.size() : 40);
            }
        }
        if (input.ConsumeBool())
            device.rawPortNameValue = rawBytes(input);
        if (input.ConsumeIntegralInRange<int>(0, 3) == 0)
            device.reportedPortNameSize = reportedSize(input, device.rawPortNameValue.empty()
                                                                  ? 10
                                                                  : device.rawPortNameValue.size());
        device.extraDetailBytes = input.ConsumeIntegralInRange<std::size_t>(0, 600);
        if (input.ConsumeIntegralInRange<int>(0, 3) == 0)
            device.reportedDetailSize = reportedSize(input, 122 + device.extraDetailBytes);
        win32emu::addDevice(device);
    }

    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();

    require(releaseFails || win32emu::liveHandles() == 0, "a handle of the scan is still open");
    require(win32emu::invalidCloses() == 0, "a handle was closed twice or never existed");
    require(!foreignMessage, "a message that is not the enumerator's");
    require(ports.size() <= int(devices.size()), "more ports than devices");
    if (major <= 4)
        require(ports.isEmpty() && messages == 1, "an old system must be refused with one message");
    for (const VarnPortInfo &info : ports) {
        for (const QString *field : {&info.portName, &info.physName, &info.friendName, &info.enumName})
            require(!field->contains(QChar(0)), "a field holds a NUL");
    }
    // Without a staged failure each device reads exactly as its values say.
    if (!staged && major > 4) {
        bool detailFits = true;
        for (const win32emu::Device &device : devices)
            detailFits = detailFits && device.reportedDetailSize.value_or(MAXDWORD) >= 122 + device.extraDetailBytes;
        for (int i = 0; i < ports.size(); ++i) {
            const win32emu::Device &device = devices[std::size_t(i)];
            require(matches(ports[i].friendName,
                            property(device, SPDRP_FRIENDLYNAME, device.friendlyName, device.hasFriendlyName)),
                    "friendName is not the text of its value");
            require(matches(ports[i].physName,
                            property(device, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, device.physName, true)),
                    "physName is not the text of its value");
            require(matches(ports[i].enumName, property(device, SPDRP_ENUMERATOR_NAME, device.enumName, true)),
                    "enumName is not the text of its value");
            require(matches(ports[i].portName, portName(device)), "portName is not the text of its value");
        }
        if (detailFits)
            require(ports.size() == int(devices.size()), "a device is missing from the list");
    }
    return 0;
}
