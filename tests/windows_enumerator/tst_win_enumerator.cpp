// The Windows port enumerator over the emulated SetupAPI and registry: the
// version gate, what each device contributes, every failure and its message,
// that every handle a scan takes is released, and the USB details read from
// instance IDs.

#include "../port_watch_fixture.h"

#include <varnserialenumerator.h>
#include <win32_emulation.h>

#include <QtTest>

#include <sys/resource.h>

namespace {

using Device = win32emu::Device;

// A device whose four text fields can all be read, so that a scan of it logs nothing. Tests change
// single fields afterwards. An empty name here is a value that exists and is empty; a missing
// value needs hasPortName or hasFriendlyName set to false.
Device comPort(const wchar_t *portName, const wchar_t *friendlyName)
{
    Device device;
    device.portName = portName;
    device.friendlyName = friendlyName;
    device.physName = L"\\Device\\Serial0";
    device.enumName = L"ACPI";
    return device;
}

// Writes the low byte of each unit first, as Windows stores registry text, and adds no terminator:
// "COM5" becomes 8 bytes, 43 00 4F 00 4D 00 35 00. A caller that wants a NUL must put it in the
// text.
std::vector<unsigned char> utf16Bytes(const std::u16string &text)
{
    std::vector<unsigned char> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<unsigned char>(unit & 0xff));
        bytes.push_back(static_cast<unsigned char>(unit >> 8));
    }
    return bytes;
}

// The same message is expected for a missing PortName, a hardware key that does not open, and a
// PortName larger than its reported size.
const QString cannotReadValue =
    QStringLiteral("warning: VarnSerialEnumerator::getRegKeyValue: can not obtain value from registry");

// The most memory the process has held at once, in KiB.
long peakMemory()
{
    // This is a high-water mark that never falls, so the difference between two calls shows only
    // growth beyond the highest point reached before the first.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

// Lets a whole Device be a column of a data table, so that a row can carry its own staged
// hardware.
Q_DECLARE_METATYPE(win32emu::Device)

class TestWinEnumerator : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void guidIsTheComPortInterfaceClass();
    void noDevicesListsNothingQuietly();
    void listsDevicesInOrder();
    void versionGate_data();
    void versionGate();
    void versionQueryFails();
    void fieldsThatCannotBeRead_data();
    void fieldsThatCannotBeRead();
    void portNameValues_data();
    void portNameValues();
    void scanFailures_data();
    void scanFailures();
    void detailBufferGrowsForLongerPaths();
    void emptyValuesAreNotNull();
    void reportedSizesAgainstTheData_data();
    void reportedSizesAgainstTheData();
    void usbIdentity_data();
    void usbIdentity();
    void usbDetailsOfADevice();
    void detailsADeviceLacks_data();
    void detailsADeviceLacks();
};

void TestWinEnumerator::init()
{
    win32emu::reset();
}

void TestWinEnumerator::cleanup()
{
    // Runs after the failure rows too, so a scan that gives up half way must still have released
    // what it opened, and must not have closed anything twice.
    QCOMPARE(win32emu::liveHandles(), 0);
    QCOMPARE(win32emu::invalidCloses(), 0);
}

void TestWinEnumerator::guidIsTheComPortInterfaceClass()
{
    QCOMPARE(uint(GUID_CLASS_COMPORT.Data1), 0x86E0D1E0u);
    QCOMPARE(GUID_CLASS_COMPORT.Data2, quint16(0x8089));
    QCOMPARE(GUID_CLASS_COMPORT.Data3, quint16(0x11D0));
    const unsigned char tail[8] = {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73};
    // Compares all eight bytes at once; the array holds them in the order they have in memory, so
    // byte order plays no part.
    QCOMPARE(memcmp(GUID_CLASS_COMPORT.Data4, tail, 8), 0);
}

void TestWinEnumerator::noDevicesListsNothingQuietly()
{
    // Set up before the scan, so that its messages can be compared. The expected strings begin
    // with the level, as in "critical: ".
    MessageLog log;
    QVERIFY(VarnSerialEnumerator::getPorts().isEmpty());
    QCOMPARE(log.labelled(), QStringList());
    // The single call is the one that finds no device and ends the loop. That normal end must not
    // be logged as a failure, and the device set must still be destroyed.
    QCOMPARE(win32emu::callCount("SetupDiEnumDeviceInterfaces"), 1);
    QCOMPARE(win32emu::callCount("SetupDiDestroyDeviceInfoList"), 1);
}

void TestWinEnumerator::listsDevicesInOrder()
{
    win32emu::addDevice(comPort(L"COM1", L"Communications Port (COM1)"));
    Device usb = comPort(L"COM7", L"USB Serial Port (COM7)");
    usb.physName = L"\\Device\\USBSER000";
    usb.enumName = L"USB";
    win32emu::addDevice(usb);

    MessageLog log;
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    QCOMPARE(log.labelled(), QStringList());
    QCOMPARE(ports.size(), 2);
    QCOMPARE(ports[0].portName, QStringLiteral("COM1"));
    QCOMPARE(ports[0].friendName, QStringLiteral("Communications Port (COM1)"));
    QCOMPARE(ports[0].physName, QStringLiteral("\\Device\\Serial0"));
    QCOMPARE(ports[0].enumName, QStringLiteral("ACPI"));
    QCOMPARE(ports[1].portName, QStringLiteral("COM7"));
    QCOMPARE(ports[1].friendName, QStringLiteral("USB Serial Port (COM7)"));
    QCOMPARE(ports[1].physName, QStringLiteral("\\Device\\USBSER000"));
    QCOMPARE(ports[1].enumName, QStringLiteral("USB"));
    // One registry key is closed for each of the two devices.
    QCOMPARE(win32emu::callCount("RegCloseKey"), 2);
}

void TestWinEnumerator::versionGate_data()
{
    QTest::addColumn<uint>("major");
    QTest::addColumn<uint>("minor");
    QTest::addColumn<uint>("platform");
    QTest::addColumn<bool>("scanned");

    // The rows show the major version deciding: 4.10 with platform 1 is refused and 5.90 with the
    // same platform is scanned, so the platform number does not shut a system out.
    QTest::newRow("NT 4.0") << 4u << 0u << 2u << false;
    QTest::newRow("95 line") << 4u << 10u << 1u << false;
    QTest::newRow("3.51") << 3u << 51u << 2u << false;
    QTest::newRow("2000") << 5u << 0u << 2u << true;
    QTest::newRow("5.x, other platform id") << 5u << 90u << 1u << true;
    QTest::newRow("Vista") << 6u << 0u << 2u << true;
    QTest::newRow("10") << 10u << 0u << 2u << true;
}

void TestWinEnumerator::versionGate()
{
    QFETCH(uint, major);
    QFETCH(uint, minor);
    QFETCH(uint, platform);
    QFETCH(bool, scanned);

    win32emu::setOsVersion(major, minor, platform);
    // A device is present in every row, so an empty list can only mean that the scan was refused.
    win32emu::addDevice(comPort(L"COM2", L"Port"));
    MessageLog log;
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    QCOMPARE(ports.size(), scanned ? 1 : 0);
    // A refused version must stop the scan before a device set is requested, not merely discard
    // what was found.
    QCOMPARE(win32emu::callCount("SetupDiGetClassDevsW"), scanned ? 1 : 0);
    QCOMPARE(log.labelled(),
             scanned ? QStringList()
                     : QStringList{QStringLiteral("critical: Enumeration for this version of "
                                                  "Windows is not implemented yet")});
}

void TestWinEnumerator::versionQueryFails()
{
    win32emu::addDevice(comPort(L"COM2", L"Port"));
    // An unknown version counts as a refusal, with a message of its own that keeps it apart from
    // an unsupported version.
    win32emu::failNext("GetVersionExW", ERROR_INVALID_PARAMETER);
    MessageLog log;
    QVERIFY(VarnSerialEnumerator::getPorts().isEmpty());
    QCOMPARE(log.labelled(), QStringList{QStringLiteral("critical: Could not get OS version.")});
    QCOMPARE(win32emu::callCount("SetupDiGetClassDevsW"), 0);
}

void TestWinEnumerator::fieldsThatCannotBeRead_data()
{
    QTest::addColumn<Device>("device");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("friendNull");
    QTest::addColumn<bool>("portNameNull");

    Device noFriendlyName = comPort(L"COM3", L"");
    // The flag makes the property absent. An empty string without it would be read successfully
    // and listed as empty, not null.
    noFriendlyName.hasFriendlyName = false;
    QTest::newRow("no friendly name")
        << noFriendlyName
        << QStringList{QStringLiteral("critical: Can not obtain property: 12 from registry")}
        << true << false;

    Device noPortName = comPort(L"", L"Modem");
    noPortName.hasPortName = false;
    QTest::newRow("no PortName value") << noPortName << QStringList{cannotReadValue} << false
                                       << true;

    Device noKey = comPort(L"COM4", L"Modem");
    // The PortName value comes from the hardware key, so the port name is lost, while the friendly
    // name is a device property and survives.
    noKey.openKeyFails = true;
    QTest::newRow("hardware key cannot be opened") << noKey << QStringList{cannotReadValue}
                                                   << false << true;
}

void TestWinEnumerator::fieldsThatCannotBeRead()
{
    QFETCH(Device, device);
    QFETCH(QStringList, messages);
    QFETCH(bool, friendNull);
    QFETCH(bool, portNameNull);

    win32emu::addDevice(device);
    // A healthy device after the faulty one shows that a field that cannot be read does not end
    // the scan.
    win32emu::addDevice(comPort(L"COM9", L"After"));
    MessageLog log;
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    QCOMPARE(log.labelled(), messages);
    QCOMPARE(ports.size(), 2); // the device is listed all the same, and the scan goes on
    // Null marks a value that could not be read. Checking only for an empty string would not tell
    // it from a value that was read and is empty.
    QCOMPARE(ports[0].friendName.isNull(), friendNull);
    QCOMPARE(ports[0].portName.isNull(), portNameNull);
    QCOMPARE(ports[0].physName, QStringLiteral("\\Device\\Serial0"));
    QCOMPARE(ports[1].portName, QStringLiteral("COM9"));
}

void TestWinEnumerator::portNameValues_data()
{
    QTest::addColumn<Device>("device");
    QTest::addColumn<QString>("portName");

    Device withNul = comPort(L"COM1", L"Port");
    QTest::newRow("with its NUL") << withNul << QStringLiteral("COM1");

    Device withoutNul = comPort(L"", L"Port");
    // The raw bytes stand in for the whole registry value: 10 bytes for "COM12" and no terminator,
    // so the reader has to take the end of the text from the size.
    withoutNul.rawPortNameValue = utf16Bytes(u"COM12");
    QTest::newRow("without a NUL") << withoutNul << QStringLiteral("COM12");

    Device oddLength = comPort(L"", L"Port");
    oddLength.rawPortNameValue = utf16Bytes(u"COM5");
    // Adds half a character: 8 bytes of "COM5" and one more make 9, and the odd byte must not turn
    // into a fifth character.
    oddLength.rawPortNameValue.push_back(0x41);
    QTest::newRow("odd byte count") << oddLength << QStringLiteral("COM5");

    Device nulInside = comPort(L"", L"Port");
    // The length 5 is given explicitly, because building the string from the pointer alone would
    // stop at the NUL. The text ends there all the same, so "M8" is dropped.
    nulInside.rawPortNameValue = utf16Bytes(std::u16string(u"CO\0M8", 5));
    QTest::newRow("NUL inside") << nulInside << QStringLiteral("CO");

    Device nonAscii = comPort(L"", L"Port");
    // The euro sign, 0x20AC, is stored as AC 20. Its high byte is not zero, so a reader that kept
    // only the low bytes would fail here.
    nonAscii.rawPortNameValue = utf16Bytes(u"P\u00f6rt\u20ac");
    QTest::newRow("beyond ASCII") << nonAscii << QStringLiteral("P\u00f6rt\u20ac");
}

void TestWinEnumerator::portNameValues()
{
    QFETCH(Device, device);
    QFETCH(QString, portName);
    win32emu::addDevice(device);
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    QCOMPARE(ports.size(), 1);
    QCOMPARE(ports[0].portName, portName);
    QCOMPARE(ports[0].portName.size(), portName.size());
}

void TestWinEnumerator::scanFailures_data()
{
    QTest::addColumn<QString>("function");
    // The number of calls to the function that succeed before the one that fails.
    QTest::addColumn<int>("successes");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("listed");

    QTest::newRow("device set") << QStringLiteral("SetupDiGetClassDevsW") << 0
                                << QStringLiteral("critical: SetupDiGetClassDevs failed. Error "
                                                  "code: 31")
                                << 0;
    // The first call delivers COM1 and the second fails, so one port is listed. Ports found before
    // a failure are kept.
    QTest::newRow("enumeration at the second device")
        << QStringLiteral("SetupDiEnumDeviceInterfaces") << 1
        << QStringLiteral("critical: SetupDiEnumDeviceInterfaces failed. Error code: 31") << 1;
    // Two detail calls per device: the size query, then the read; the third
    // device's read is the sixth call.
    QTest::newRow("detail of the third device")
        << QStringLiteral("SetupDiGetDeviceInterfaceDetailW") << 5
        << QStringLiteral("critical: SetupDiGetDeviceInterfaceDetail failed. Error code: 31") << 2;
    // A failed size query leaves no size, and the read then fails for want of room.
    QTest::newRow("size query of the first device")
        << QStringLiteral("SetupDiGetDeviceInterfaceDetailW") << 0
        << QStringLiteral("critical: SetupDiGetDeviceInterfaceDetail failed. Error code: 122") << 0;
}

void TestWinEnumerator::scanFailures()
{
    QFETCH(QString, function);
    QFETCH(int, successes);
    QFETCH(QString, message);
    QFETCH(int, listed);

    // There are four devices, so at least one comes after any of the failures. A detail failure at
    // the third lists 2 and not 3: the scan stops there and does not skip to the fourth.
    for (const wchar_t *name : {L"COM1", L"COM2", L"COM3", L"COM4"})
        win32emu::addDevice(comPort(name, L"Port"));
    // ERROR_GEN_FAILURE is the 31 in the expected messages. The size-query row expects 122
    // instead, the insufficient-buffer code, because the message comes from the read that follows.
    win32emu::failAfter(function.toStdString(), successes, ERROR_GEN_FAILURE);
    MessageLog log;
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    // Comparing the whole list also proves that one failure gives one message.
    QCOMPARE(log.labelled(), QStringList{message});
    QCOMPARE(ports.size(), listed);
    for (int i = 0; i < listed; ++i)
        QCOMPARE(ports[i].portName, QStringLiteral("COM%1").arg(i + 1));
}

void TestWinEnumerator::detailBufferGrowsForLongerPaths()
{
    Device shortPath = comPort(L"COM1", L"Port");
    Device longPath = comPort(L"COM2", L"Port");
    // Makes the second device's detail 512 bytes larger than the first's, so room sized for the
    // first is not enough. The shorter third one then checks that a scan goes on correctly after a
    // larger detail.
    longPath.extraDetailBytes = 512;
    Device shorterAgain = comPort(L"COM3", L"Port");
    win32emu::addDevice(shortPath);
    win32emu::addDevice(longPath);
    win32emu::addDevice(shorterAgain);

    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    QCOMPARE(ports.size(), 3);
    QCOMPARE(ports[1].portName, QStringLiteral("COM2"));
    QCOMPARE(ports[2].portName, QStringLiteral("COM3"));
}

void TestWinEnumerator::emptyValuesAreNotNull()
{
    Device device = comPort(L"", L"");
    // A value that exists with zero bytes: there is not even a terminator to read, and the result
    // must still be empty, not null.
    device.rawProperties[SPDRP_PHYSICAL_DEVICE_OBJECT_NAME] = {};
    // Five units starting with a NUL. The text ends at that first unit, so "ACPI" behind it must
    // not show up in enumName.
    device.rawProperties[SPDRP_ENUMERATOR_NAME] = utf16Bytes(std::u16string(u"\0ACPI", 5));
    win32emu::addDevice(device);

    MessageLog log;
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    QCOMPARE(log.labelled(), QStringList());
    QCOMPARE(ports.size(), 1);
    // Read, and empty: told apart from the null of a value that could not be read.
    for (const QString *field :
         {&ports[0].portName, &ports[0].friendName, &ports[0].physName, &ports[0].enumName}) {
        QVERIFY(!field->isNull());
        QVERIFY(field->isEmpty());
    }
}

void TestWinEnumerator::reportedSizesAgainstTheData_data()
{
    QTest::addColumn<Device>("device");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("listed");
    QTest::addColumn<QString>("friendName");
    QTest::addColumn<QString>("portName");

    // As a byte count this is 4294967280, just under 4 GiB.
    const DWORD beyondAnyText = 0xfffffff0u;
    const QString modem = QStringLiteral("Modem");
    const QString com3 = QStringLiteral("COM3");
    // Default-constructed and therefore null: in the two text columns it stands for a value that
    // could not be read.
    const QString null;

    // As when a value changes between the size query and the read.
    Device propertyGrew = comPort(L"COM3", L"Modem");
    // "Modem" with its NUL takes 12 bytes, so a buffer of the 4 reported bytes is too small and
    // the read fails. The friendly name is lost and the port is still listed.
    propertyGrew.reportedPropertySizes[SPDRP_FRIENDLYNAME] = 4;
    QTest::newRow("property larger than reported")
        << propertyGrew
        << QStringList{QStringLiteral("critical: Can not obtain property: 12 from registry")} << 1
        << null << com3;
    Device portNameGrew = comPort(L"COM3", L"Modem");
    // The same for the registry value: "COM3" with its NUL takes 10 bytes against the 4 reported.
    // This time the port name is lost and the friendly name stays.
    portNameGrew.reportedPortNameSize = 4;
    QTest::newRow("PortName larger than reported")
        << portNameGrew << QStringList{cannotReadValue} << 1 << modem << null;
    Device detailGrew = comPort(L"COM3", L"Modem");
    // Without its detail a device is not listed at all, unlike one whose property or PortName
    // cannot be read.
    detailGrew.reportedDetailSize = 8;
    QTest::newRow("detail larger than reported")
        << detailGrew
        << QStringList{QStringLiteral("critical: SetupDiGetDeviceInterfaceDetail failed. Error "
                                      "code: 122")}
        << 0 << null << null;
    Device smaller = comPort(L"COM3", L"Modem");
    // Here the buffers are larger than the data, so the text must not be stretched to the reported
    // size: "Modem" stays 5 characters although 30 bytes were announced.
    smaller.reportedPropertySizes[SPDRP_FRIENDLYNAME] = 30;
    smaller.reportedPortNameSize = 30;
    smaller.reportedDetailSize = 400;
    QTest::newRow("values smaller than reported") << smaller << QStringList() << 1 << modem << com3;

    // A size no text can have is not followed into gigabytes.
    Device absurd = comPort(L"COM3", L"Modem");
    // No message is expected and the names come through: an absurd size limits the buffer but is
    // no reason to give up the value, since the data itself is short.
    absurd.reportedPropertySizes[SPDRP_FRIENDLYNAME] = beyondAnyText;
    absurd.reportedPortNameSize = beyondAnyText;
    absurd.reportedDetailSize = beyondAnyText;
    QTest::newRow("sizes beyond any text") << absurd << QStringList() << 1 << modem << com3;
    Device longest = comPort(L"COM3", L"Modem");
    // The upper edge: 32767 characters and the NUL make 32768 units, or 65536 bytes, and must be
    // read in full.
    longest.rawProperties[SPDRP_FRIENDLYNAME] = utf16Bytes(std::u16string(32767, u'x') + u'\0');
    QTest::newRow("the longest text")
        << longest << QStringList() << 1 << QString(32767, QLatin1Char('x')) << com3;
    Device tooLong = comPort(L"COM3", L"Modem");
    // Past that edge: 40000 units are 80000 bytes. The value is reported as unreadable and left
    // null, not cut short.
    tooLong.rawProperties[SPDRP_FRIENDLYNAME] = utf16Bytes(std::u16string(40000, u'x'));
    QTest::newRow("longer than any text")
        << tooLong
        << QStringList{QStringLiteral("critical: Can not obtain property: 12 from registry")} << 1
        << null << com3;
}

void TestWinEnumerator::reportedSizesAgainstTheData()
{
    QFETCH(Device, device);
    QFETCH(QStringList, messages);
    QFETCH(int, listed);
    QFETCH(QString, friendName);
    QFETCH(QString, portName);

    win32emu::addDevice(device);
    // Taken after the device is staged, so that its data is not counted. The limit at the end is
    // 64 * 1024 KiB, which is 64 MiB: ample for the longest text, and far below one buffer of the
    // absurd size.
    const long memoryBefore = peakMemory();
    MessageLog log;
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    QCOMPARE(log.labelled(), messages);
    QCOMPARE(ports.size(), listed);
    if (listed > 0) {
        // Checked on its own because QString treats null and empty as equal, so the comparison of
        // the texts below would let one pass for the other.
        QCOMPARE(ports[0].friendName.isNull(), friendName.isNull());
        QCOMPARE(ports[0].friendName, friendName);
        QCOMPARE(ports[0].portName.isNull(), portName.isNull());
        QCOMPARE(ports[0].portName, portName);
        QCOMPARE(ports[0].physName, QStringLiteral("\\Device\\Serial0"));
    }
    // Far less than the gigabytes the sizes asked for.
    QVERIFY2(peakMemory() - memoryBefore < 64 * 1024,
             qPrintable(QStringLiteral("peak memory grew by %1 KiB").arg(peakMemory() - memoryBefore)));
}

void TestWinEnumerator::usbIdentity_data()
{
    QTest::addColumn<QString>("instanceId");
    QTest::addColumn<uint>("vendorId");
    QTest::addColumn<uint>("productId");
    QTest::addColumn<QString>("serialNumber");

    // The form is bus, IDs and instance, separated by backslashes; the instance is the serial
    // number when the device has one.
    QTest::newRow("USB with a serial number")
        << "USB\\VID_0403&PID_6001\\A600ABCD" << 0x0403u << 0x6001u << "A600ABCD";
    // The prefixes match in either case, and the digits are read as hexadecimal.
    QTest::newRow("lower case") << "usb\\vid_2341&pid_0043\\85531303630351C0A1B1" << 0x2341u
                                << 0x0043u << "85531303630351C0A1B1";
    // An ampersand in the instance marks one that Windows generated. It is no serial number and
    // must be left empty, while the IDs still count.
    QTest::newRow("made-up instance, no serial number")
        << "USB\\VID_1A86&PID_7523\\5&2B6C5B1&0&3" << 0x1A86u << 0x7523u << "";
    // The interface part after the product ID does not get in the way of the two IDs.
    QTest::newRow("interface of a composite device")
        << "USB\\VID_2341&PID_8036&MI_00\\6&3A4C3B1&0&0000" << 0x2341u << 0x8036u << "";
    // There is no third level here, so there is nothing to take a serial number from.
    QTest::newRow("hardware ID with a revision")
        << "USB\\VID_0403&PID_6001&REV_0600" << 0x0403u << 0x6001u << "";
    // The letter after FTDI's serial number is the chip's channel.
    QTest::newRow("FTDI bus") << "FTDIBUS\\VID_0403+PID_6001+A600ABCDA\\0000" << 0x0403u
                              << 0x6001u << "A600ABCD";
    // Here plus signs separate the fields and the serial number is the third of them: the final B
    // is removed from "FT4ZR3KVB". The last level, 0000, is never the serial number.
    QTest::newRow("FTDI second channel") << "FTDIBUS\\VID_0403+PID_6010+FT4ZR3KVB\\0000"
                                         << 0x0403u << 0x6010u << "FT4ZR3KV";
    QTest::newRow("FTDI, made-up instance")
        << "FTDIBUS\\VID_0403+PID_6001+7&3A1B2C3&0&2\\0000" << 0x0403u << 0x6001u << "";
    QTest::newRow("FTDI without a serial number")
        << "FTDIBUS\\VID_0403+PID_6001\\0000" << 0x0403u << 0x6001u << "";
    QTest::newRow("not USB") << "ACPI\\PNP0501\\1" << 0u << 0u << "";
    QTest::newRow("a port without a bus") << "ROOT\\PORTS\\0000" << 0u << 0u << "";
    // One bad ID voids the whole identity: the product ID here is well formed and X1 could be a
    // serial number, yet all three fields are expected empty.
    QTest::newRow("vendor not hexadecimal") << "USB\\VID_04G3&PID_6001\\X1" << 0u << 0u << "";
    // Number parsers often accept a leading sign and would read this as 0x403, so the four
    // characters themselves must be hexadecimal digits.
    QTest::newRow("vendor with a sign") << "USB\\VID_+403&PID_6001\\X1" << 0u << 0u << "";
    QTest::newRow("vendor too short") << "USB\\VID_403&PID_6001\\X1" << 0u << 0u << "";
    QTest::newRow("vendor without product") << "USB\\VID_0403\\X1" << 0u << 0u << "";
    // The IDs are well formed but no bus level stands before them, so they are not accepted.
    QTest::newRow("one level") << "VID_0403&PID_6001" << 0u << 0u << "";
    QTest::newRow("empty") << "" << 0u << 0u << "";
}

void TestWinEnumerator::usbIdentity()
{
    QFETCH(QString, instanceId);
    QFETCH(uint, vendorId);
    QFETCH(uint, productId);
    QFETCH(QString, serialNumber);

    // Works on the text alone, so these rows stage no device. The fields are widened to uint below
    // to match the column type.
    const VarnUsbIdentity usb = VarnSerialEnumerator::usbIdentity(instanceId);
    QCOMPARE(uint(usb.vendorId), vendorId);
    QCOMPARE(uint(usb.productId), productId);
    QCOMPARE(usb.serialNumber, serialNumber);
}

void TestWinEnumerator::usbDetailsOfADevice()
{
    Device ftdi = comPort(L"COM5", L"USB Serial Port (COM5)");
    ftdi.enumName = L"FTDIBUS";
    // The ID ends in "A600ABCDA", and the port is expected to list "A600ABCD": the scan applies
    // the same rules as usbIdentity().
    ftdi.instanceId = L"FTDIBUS\\VID_0403+PID_6001+A600ABCDA\\0000";
    ftdi.manufacturer = L"FTDI";
    ftdi.description = L"USB Serial Port";
    win32emu::addDevice(ftdi);
    Device acm = comPort(L"COM6", L"Arduino Uno (COM6)");
    // enumName is still the "ACPI" set by comPort(), and the USB fields are expected all the same:
    // they follow from the instance ID, not from the enumerator name.
    acm.instanceId = L"USB\\VID_2341&PID_0043\\85531303630351C0A1B1";
    acm.manufacturer = L"Arduino LLC (www.arduino.cc)";
    acm.description = L"Arduino Uno";
    win32emu::addDevice(acm);

    MessageLog log;
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    QCOMPARE(log.labelled(), QStringList());
    QCOMPARE(ports.size(), 2);
    QCOMPARE(ports[0].portName, QStringLiteral("COM5"));
    QCOMPARE(ports[0].friendName, QStringLiteral("USB Serial Port (COM5)"));
    QCOMPARE(ports[0].enumName, QStringLiteral("FTDIBUS"));
    QCOMPARE(ports[0].vendorId, quint16(0x0403));
    QCOMPARE(ports[0].productId, quint16(0x6001));
    QCOMPARE(ports[0].serialNumber, QStringLiteral("A600ABCD"));
    QCOMPARE(ports[0].manufacturer, QStringLiteral("FTDI"));
    QCOMPARE(ports[0].description, QStringLiteral("USB Serial Port"));
    QCOMPARE(ports[1].portName, QStringLiteral("COM6"));
    QCOMPARE(ports[1].vendorId, quint16(0x2341));
    QCOMPARE(ports[1].productId, quint16(0x0043));
    QCOMPARE(ports[1].serialNumber, QStringLiteral("85531303630351C0A1B1"));
    QCOMPARE(ports[1].manufacturer, QStringLiteral("Arduino LLC (www.arduino.cc)"));
    QCOMPARE(ports[1].description, QStringLiteral("Arduino Uno"));
}

// Missing details leave their fields empty, say nothing and cost the port
// none of the fields it had before.
void TestWinEnumerator::detailsADeviceLacks_data()
{
    // Empty means that no call is made to fail; the device then simply has no USB instance ID,
    // manufacturer or description.
    QTest::addColumn<QString>("failingCall");

    QTest::newRow("no manufacturer, description or USB bus") << QString();
    QTest::newRow("instance ID cannot be read") << QStringLiteral("SetupDiGetDeviceInstanceIdW");
}

void TestWinEnumerator::detailsADeviceLacks()
{
    QFETCH(QString, failingCall);

    Device usb = comPort(L"COM3", L"Port");
    if (!failingCall.isEmpty()) {
        // A valid USB ID, so that the zeros expected below can come only from the failed read and
        // not from an ID without USB details.
        usb.instanceId = L"USB\\VID_0403&PID_6001\\A600ABCD";
        win32emu::failNext(failingCall.toStdString(), ERROR_GEN_FAILURE);
    }
    win32emu::addDevice(usb);
    MessageLog log;
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    // A missing friendly name is logged as critical, but these details are optional and their
    // absence must stay silent.
    QCOMPARE(log.labelled(), QStringList());
    QCOMPARE(ports.size(), 1);
    QCOMPARE(ports[0].portName, QStringLiteral("COM3"));
    QCOMPARE(ports[0].friendName, QStringLiteral("Port"));
    QCOMPARE(ports[0].physName, QStringLiteral("\\Device\\Serial0"));
    QCOMPARE(ports[0].enumName, QStringLiteral("ACPI"));
    // Zero is how a port shows that it has no known USB vendor or product.
    QCOMPARE(ports[0].vendorId, quint16(0));
    QCOMPARE(ports[0].productId, quint16(0));
    // Only emptiness is required of the serial number, while the manufacturer and the description
    // must be null, as values that were not read.
    QVERIFY(ports[0].serialNumber.isEmpty());
    QVERIFY(ports[0].manufacturer.isNull());
    QVERIFY(ports[0].description.isNull());
}

QTEST_GUILESS_MAIN(TestWinEnumerator)
#include "tst_win_enumerator.moc"
