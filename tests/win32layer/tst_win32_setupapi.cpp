// Device enumeration through SetupAPI, the devices' registry values and the
// OS version, with the size queries and record-size checks callers rely on.

#include "layer_fixture.h"

#include <cstring>
#include <utility>
#include <vector>

namespace {

// Checks device enumeration, registry reads and the version query against devices registered with
// win32emu::addDevice. A Scan takes its device set when constructed, so devices have to be added
// first; its device() then fills the interface and device records that the property and key calls
// take. Strings are read in two steps, a size query and then a read into a buffer of that size,
// and the tests probe both steps with wrong sizes, odd bytes and sizes that do not match the data.
// Keys and sets must be released before a test ends, as cleanup() counts live handles.
const GUID comPorts = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
// The setup class reported in SP_DEVINFO_DATA, as opposed to the interface class above. The two
// are not interchangeable, which classFilter checks by using each in the other's place.
const GUID portsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// Spelled out in WCHAR units, because a wide literal has wchar_t units, whose size depends on the
// platform.
const WCHAR portNameValue[] = {'P', 'o', 'r', 't', 'N', 'a', 'm', 'e', 0};

// Comparing bytes is valid because a GUID has no padding: 4 + 2 + 2 + 8 = 16 bytes.
bool operator==(const GUID &a, const GUID &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The physical name and the enumerator set here are the texts that properties_data and
// rawPropertyBytes expect, so they have to change together.
win32emu::Device device(const std::wstring &portName, const std::wstring &friendlyName = L"Communications Port")
{
    win32emu::Device d;
    d.portName = portName;
    d.friendlyName = friendlyName;
    d.physName = L"\\Device\\Serial0";
    d.enumName = L"ACPI";
    return d;
}

// Walks one enumerated interface as far as its SP_DEVINFO_DATA.
struct Scan
{
    Scan() : set(SetupDiGetClassDevsW(&comPorts, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
    // The Scan owns the set. A copy would destroy the same set twice, so helpers take a Scan by
    // reference.
    ~Scan() { SetupDiDestroyDeviceInfoList(set); }
    // Returns false past the last interface and leaves the enumeration's error in GetLastError for
    // the caller. Both records are cleared and given their size each time, since the calls check
    // cbSize and DevInst must not survive from an earlier index.
    bool device(DWORD index)
    {
        ifc = SP_DEVICE_INTERFACE_DATA{};
        ifc.cbSize = sizeof ifc;
        dev = SP_DEVINFO_DATA{};
        dev.cbSize = sizeof dev;
        DWORD size = 0;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &comPorts, index, &ifc))
            return false;
        // With no buffer this call reports failure but still fills the device record. Its return
        // value is therefore ignored, and a DevInst other than zero is the sign of success.
        SetupDiGetDeviceInterfaceDetailW(set, &ifc, nullptr, 0, &size, &dev);
        return dev.DevInst != 0;
    }
    HDEVINFO set;
    SP_DEVICE_INTERFACE_DATA ifc{};
    SP_DEVINFO_DATA dev{};
};

// Asks for the size, then reads into a buffer of just that size. Failure gives a null QString. The
// conversion stops at the first NUL, so this suits only properties stored with one;
// rawPropertyBytes reads its odd bytes directly.
QString propertyText(Scan &scan, DWORD code)
{
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyW(scan.set, &scan.dev, code, nullptr, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (!SetupDiGetDeviceRegistryPropertyW(scan.set, &scan.dev, code, nullptr, buffer.data(), size, nullptr))
        return QString();
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer.data()));
}

// Returns the stored bytes as they are, with a NUL only if one is stored, so that callers can tell
// the two forms apart. A missing value gives an empty array.
QByteArray portNameBytes(HKEY key)
{
    DWORD size = 0;
    if (RegQueryValueExW(key, portNameValue, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return QByteArray();
    QByteArray data(int(size), '\0');
    if (RegQueryValueExW(key, portNameValue, nullptr, nullptr, reinterpret_cast<BYTE *>(data.data()), &size)
        != ERROR_SUCCESS)
        return QByteArray();
    // The read writes the true size back, which may be below the size the query gave.
    return data.left(int(size));
}

// Gives the bytes that a registry value of this text would hold: "COM1" is 8 bytes without its NUL
// and 10 with it.
QByteArray utf16(const char16_t *text, bool withNul)
{
    int units = 0;
    while (text[units])
        ++units;
    return QByteArray(reinterpret_cast<const char *>(text), int((units + (withNul ? 1 : 0)) * sizeof(char16_t)));
}

} // namespace

enum class Record { InterfaceData, Detail, DevInfo };
// Lets the enum serve as a column type in the data tables, which store their values in a QVariant.
Q_DECLARE_METATYPE(Record)
enum class Sized { Property, PortName, Detail };
Q_DECLARE_METATYPE(Sized)

class TestSetupApi : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void enumeratesInOrder();
    void classFilter_data();
    void classFilter();
    void recordSizesChecked_data();
    void recordSizesChecked();
    void detailSizeQuery_data();
    void detailSizeQuery();
    void devInfoBelongsToItsSet();

    void properties_data();
    void properties();
    void propertySizeQuery();
    void rawPropertyBytes();
    void reportedSizesDisagree_data();
    void reportedSizesDisagree();

    void portNameRegistryValue_data();
    void portNameRegistryValue();
    void registryQueries();
    void keysThatDoNotOpen();

    void version_data();
    void version();
};

void TestSetupApi::init()
{
    win32emu::reset();
}

void TestSetupApi::cleanup()
{
    QCOMPARE(win32emu::liveHandles(), 0);
}

void TestSetupApi::enumeratesInOrder()
{
    // The names are deliberately out of numeric order, so the result shows that the set keeps the
    // order of adding and does not sort by port.
    win32emu::addDevice(device(L"COM3", L"First"));
    win32emu::addDevice(device(L"COM1", L"Second"));
    win32emu::addDevice(device(L"COM7", L"Third"));
    Scan scan;
    QVERIFY(scan.set != INVALID_HANDLE_VALUE);
    // The set is a snapshot.
    win32emu::addDevice(device(L"COM9", L"Late"));

    QStringList names;
    for (DWORD i = 0; scan.device(i); ++i) {
        QVERIFY(scan.ifc.InterfaceClassGuid == comPorts);
        QVERIFY(scan.dev.ClassGuid == portsClass);
        names << propertyText(scan, SPDRP_FRIENDLYNAME);
    }
    QCOMPARE(names, QStringList({"First", "Second", "Third"}));
    // Still the error of the enumeration that ended the loop: Scan::device returns right after it,
    // without asking for details.
    QCOMPARE(GetLastError(), code(ERROR_NO_MORE_ITEMS));
    QVERIFY(!scan.device(100));
    QCOMPARE(GetLastError(), code(ERROR_NO_MORE_ITEMS));

    // Restricted to one device, the set yields that device's one interface.
    QVERIFY(scan.device(1));
    // A copy, because a further scan.device() call would overwrite the record.
    SP_DEVINFO_DATA second = scan.dev;
    SP_DEVICE_INTERFACE_DATA ifc{};
    ifc.cbSize = sizeof ifc;
    // The index now counts within the one device, so the interface found at 1 in the whole set is
    // at 0 here. Equal Reserved values show that it is the same interface.
    QVERIFY(SetupDiEnumDeviceInterfaces(scan.set, &second, &comPorts, 0, &ifc));
    QCOMPARE(ifc.Reserved, scan.ifc.Reserved);
    QVERIFY(!SetupDiEnumDeviceInterfaces(scan.set, &second, &comPorts, 1, &ifc));
    QCOMPARE(GetLastError(), code(ERROR_NO_MORE_ITEMS));
}

void TestSetupApi::classFilter_data()
{
    QTest::addColumn<bool>("comPortGuid");
    QTest::addColumn<uint>("flags");
    QTest::addColumn<int>("count");

    QTest::newRow("present COM-port interfaces") << true << uint(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE) << 2;
    QTest::newRow("all COM-port interfaces") << true << uint(DIGCF_DEVICEINTERFACE) << 2;
    // Without DIGCF_DEVICEINTERFACE the GUID is taken as a setup class, and the interface GUID
    // matches none. The call still succeeds and gives an empty set, which must be destroyed like a
    // full one.
    QTest::newRow("as a setup class") << true << uint(DIGCF_PRESENT) << 0;
    QTest::newRow("other interface") << false << uint(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE) << 0;
}

void TestSetupApi::classFilter()
{
    QFETCH(bool, comPortGuid);
    QFETCH(uint, flags);
    QFETCH(int, count);

    win32emu::addDevice(device(L"COM1"));
    win32emu::addDevice(device(L"COM2"));
    HDEVINFO set = SetupDiGetClassDevsW(comPortGuid ? &comPorts : &portsClass, nullptr, nullptr, flags);
    QVERIFY(set != INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA ifc{};
    ifc.cbSize = sizeof ifc;
    int found = 0;
    // The running count doubles as the next index, so the loop ends at the first index without an
    // interface.
    while (SetupDiEnumDeviceInterfaces(set, nullptr, &comPorts, DWORD(found), &ifc))
        ++found;
    QCOMPARE(GetLastError(), code(ERROR_NO_MORE_ITEMS));
    QCOMPARE(found, count);
    QVERIFY(SetupDiDestroyDeviceInfoList(set));
}

void TestSetupApi::recordSizesChecked_data()
{
    QTest::addColumn<Record>("record");
    QTest::addColumn<uint>("cbSize");

    // The 32-bit sizes, which a 64-bit build must not pass.
    QTest::newRow("interface data, 32-bit size") << Record::InterfaceData << 28u;
    QTest::newRow("interface data, zero") << Record::InterfaceData << 0u;
    // Four bytes of cbSize and one two-byte character make 6, while the 64-bit layout rounds this
    // up to 8.
    QTest::newRow("detail, 32-bit size") << Record::Detail << 6u;
    // One above the right value: the size must match exactly, and a larger one is not taken as a
    // newer record.
    QTest::newRow("detail, one too many") << Record::Detail << uint(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + 1);
    QTest::newRow("device info, 32-bit size") << Record::DevInfo << 28u;
    QTest::newRow("device info, zero") << Record::DevInfo << 0u;
}

void TestSetupApi::recordSizesChecked()
{
    QFETCH(Record, record);
    QFETCH(uint, cbSize);

    win32emu::addDevice(device(L"COM1"));
    Scan scan;
    QVERIFY(scan.device(0));
    std::vector<BYTE> buffer(256);
    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    // The records start out valid and each case spoils one of them, so the refusal by the detail
    // call at the end can only come from that one.
    SP_DEVICE_INTERFACE_DATA ifc = scan.ifc;
    SP_DEVINFO_DATA dev = scan.dev;

    switch (record) {
    case Record::InterfaceData:
        ifc.cbSize = cbSize;
        QVERIFY(!SetupDiEnumDeviceInterfaces(scan.set, nullptr, &comPorts, 0, &ifc));
        QCOMPARE(GetLastError(), code(ERROR_INVALID_USER_BUFFER));
        break;
    case Record::Detail:
        detail->cbSize = cbSize;
        break;
    case Record::DevInfo: {
        dev.cbSize = cbSize;
        DWORD size = 0;
        QVERIFY(!SetupDiGetDeviceRegistryPropertyW(scan.set, &dev, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &size));
        QCOMPARE(GetLastError(), code(ERROR_INVALID_USER_BUFFER));
        // This function reports failure as INVALID_HANDLE_VALUE and not as a null key, so a plain
        // null test would miss it.
        QCOMPARE(SetupDiOpenDevRegKey(scan.set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ),
                 reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
        QCOMPARE(GetLastError(), code(ERROR_INVALID_USER_BUFFER));
        break;
    }
    }
    QVERIFY(!SetupDiGetDeviceInterfaceDetailW(scan.set, &ifc, detail, DWORD(buffer.size()), nullptr, &dev));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_USER_BUFFER));
}

void TestSetupApi::detailSizeQuery_data()
{
    QTest::addColumn<int>("extraBytes");
    QTest::newRow("minimal record") << 0;
    QTest::newRow("with extra bytes") << 10;
}

void TestSetupApi::detailSizeQuery()
{
    QFETCH(int, extraBytes);

    win32emu::Device d = device(L"COM1");
    d.extraDetailBytes = std::size_t(extraBytes);
    win32emu::addDevice(d);
    Scan scan;
    SP_DEVICE_INTERFACE_DATA ifc{};
    ifc.cbSize = sizeof ifc;
    QVERIFY(SetupDiEnumDeviceInterfaces(scan.set, nullptr, &comPorts, 0, &ifc));
    DWORD needed = 0;
    QVERIFY(!SetupDiGetDeviceInterfaceDetailW(scan.set, &ifc, nullptr, 0, &needed, nullptr));
    QCOMPARE(GetLastError(), code(ERROR_INSUFFICIENT_BUFFER));
    // A null buffer is accepted only together with a size of 0. Any other size is a wrong
    // argument, not a size query.
    QVERIFY(!SetupDiGetDeviceInterfaceDetailW(scan.set, &ifc, nullptr, needed, nullptr, nullptr));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));

    std::vector<BYTE> buffer(needed, 0xee);
    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    // One byte short of the needed size is enough to be refused, which makes the reported size the
    // exact limit.
    QVERIFY(!SetupDiGetDeviceInterfaceDetailW(scan.set, &ifc, detail, needed - 1, nullptr, nullptr));
    QCOMPARE(GetLastError(), code(ERROR_INSUFFICIENT_BUFFER));

    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    DWORD reported = 0;
    QVERIFY(SetupDiGetDeviceInterfaceDetailW(scan.set, &ifc, detail, needed, &reported, &dev));
    QCOMPARE(reported, needed);
    const QString path = QString::fromUtf16(reinterpret_cast<const char16_t *>(detail->DevicePath));
    QVERIFY(path.startsWith("\\\\?\\"));
    // The size runs from the start of the record to the end of the path and its NUL, plus the
    // extra bytes. A path of 10 characters with 10 extra bytes needs 4 + 22 + 10 = 36. The cbSize
    // field does not take part, as it holds the fixed size of the structure.
    QCOMPARE(needed, DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * 2
                           + extraBytes));
    QVERIFY(dev.ClassGuid == portsClass);
    QVERIFY(dev.DevInst != 0);
}

void TestSetupApi::devInfoBelongsToItsSet()
{
    win32emu::addDevice(device(L"COM1"));
    Scan first;
    Scan second;
    QVERIFY(first.device(0));
    DWORD size = 0;
    // Both sets list the same device, yet a record is valid only with the set that filled it. A
    // wrong record gives ERROR_INVALID_PARAMETER, a wrong set ERROR_INVALID_HANDLE.
    QVERIFY(!SetupDiGetDeviceRegistryPropertyW(second.set, &first.dev, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0,
                                               &size));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
    QVERIFY(!SetupDiGetDeviceRegistryPropertyW(INVALID_HANDLE_VALUE, &first.dev, SPDRP_FRIENDLYNAME, nullptr,
                                               nullptr, 0, &size));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_HANDLE));
}

void TestSetupApi::properties_data()
{
    QTest::addColumn<uint>("property");
    QTest::addColumn<bool>("hasFriendlyName");
    QTest::addColumn<QString>("expected");

    QTest::newRow("friendly name") << uint(SPDRP_FRIENDLYNAME) << true << QString("Modem (COM4)");
    // A null QString, not merely an empty one, marks a property the device does not have; the test
    // checks for it with isNull().
    QTest::newRow("no friendly name") << uint(SPDRP_FRIENDLYNAME) << false << QString();
    QTest::newRow("physical name") << uint(SPDRP_PHYSICAL_DEVICE_OBJECT_NAME) << true << QString("\\Device\\Serial0");
    QTest::newRow("enumerator") << uint(SPDRP_ENUMERATOR_NAME) << true << QString("ACPI");
    QTest::newRow("property not kept") << 0u << true << QString();
}

void TestSetupApi::properties()
{
    QFETCH(uint, property);
    QFETCH(bool, hasFriendlyName);
    QFETCH(QString, expected);

    win32emu::Device d = device(L"COM4", L"Modem (COM4)");
    d.hasFriendlyName = hasFriendlyName;
    win32emu::addDevice(d);
    Scan scan;
    QVERIFY(scan.device(0));
    DWORD size = 0;
    DWORD type = 0;
    // Fails on both paths, since the buffer is missing: the error tells an absent property from
    // one that merely needs room.
    const BOOL found = SetupDiGetDeviceRegistryPropertyW(scan.set, &scan.dev, property, &type, nullptr, 0, &size);
    QVERIFY(!found);
    if (expected.isNull()) {
        QCOMPARE(GetLastError(), code(ERROR_INVALID_DATA));
        QCOMPARE(size, 0u);
        return;
    }
    QCOMPARE(GetLastError(), code(ERROR_INSUFFICIENT_BUFFER));
    // Two bytes per character with the NUL included: "ACPI" gives (4 + 1) * 2 = 10.
    QCOMPARE(size, DWORD((expected.size() + 1) * 2));
    QCOMPARE(type, DWORD(REG_SZ));
    QCOMPARE(propertyText(scan, property), expected);
}

void TestSetupApi::propertySizeQuery()
{
    win32emu::addDevice(device(L"COM1", L"Port"));
    Scan scan;
    QVERIFY(scan.device(0));
    std::vector<BYTE> buffer(10, 0xee);
    DWORD size = 0;
    QVERIFY(!SetupDiGetDeviceRegistryPropertyW(scan.set, &scan.dev, SPDRP_FRIENDLYNAME, nullptr, nullptr, 4, &size));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
    // "Port" with its NUL takes 10 bytes, so 9 must fail and still report 10. The read with 10
    // shows that the size pointer may be null.
    QVERIFY(!SetupDiGetDeviceRegistryPropertyW(scan.set, &scan.dev, SPDRP_FRIENDLYNAME, nullptr, buffer.data(), 9,
                                               &size));
    QCOMPARE(GetLastError(), code(ERROR_INSUFFICIENT_BUFFER));
    QCOMPARE(size, 10u);
    QVERIFY(SetupDiGetDeviceRegistryPropertyW(scan.set, &scan.dev, SPDRP_FRIENDLYNAME, nullptr, buffer.data(), 10,
                                              nullptr));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer.data()), 10), utf16(u"Port", true));
}

void TestSetupApi::rawPropertyBytes()
{
    win32emu::Device d = device(L"COM1", L"Replaced");
    // Raw bytes take the place of the friendly name given above, so "Replaced" must not come back.
    d.rawProperties[SPDRP_FRIENDLYNAME] = {0x41, 0x00, 0x42};
    d.rawProperties[SPDRP_ENUMERATOR_NAME] = {};
    win32emu::addDevice(d);
    Scan scan;
    QVERIFY(scan.device(0));

    // Odd and without a NUL, the bytes come back as they are.
    DWORD size = 0;
    QVERIFY(!SetupDiGetDeviceRegistryPropertyW(scan.set, &scan.dev, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &size));
    QCOMPARE(GetLastError(), code(ERROR_INSUFFICIENT_BUFFER));
    QCOMPARE(size, 3u);
    BYTE buffer[4] = {0xee, 0xee, 0xee, 0xee};
    QVERIFY(SetupDiGetDeviceRegistryPropertyW(scan.set, &scan.dev, SPDRP_FRIENDLYNAME, nullptr, buffer, 3, nullptr));
    // The fourth byte keeps its filler: the read writes 3 bytes and adds no NUL. The length is
    // given because the expected bytes contain a NUL themselves.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer), 4), QByteArray("A\0B\xee", 4));

    // Empty: the size query already has all of it.
    size = 99;
    QVERIFY(SetupDiGetDeviceRegistryPropertyW(scan.set, &scan.dev, SPDRP_ENUMERATOR_NAME, nullptr, nullptr, 0, &size));
    QCOMPARE(size, 0u);
    // A property without raw bytes keeps its text.
    QCOMPARE(propertyText(scan, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME), QString("\\Device\\Serial0"));
}

void TestSetupApi::reportedSizesDisagree_data()
{
    QTest::addColumn<Sized>("what");
    QTest::addColumn<int>("difference");

    for (const auto &[name, what] : {std::pair{"property", Sized::Property},
                                     std::pair{"port name", Sized::PortName},
                                     std::pair{"detail", Sized::Detail}}) {
        // The 12-byte property is then reported as 9 bytes, and in the row below as 52.
        QTest::addRow("%s, reported smaller", name) << what << -3;
        QTest::addRow("%s, reported larger", name) << what << 40;
    }
}

void TestSetupApi::reportedSizesDisagree()
{
    QFETCH(Sized, what);
    QFETCH(int, difference);

    // "Modem" with its NUL in UTF-16, a "PortName" of "COM3", a detail
    // record of the size the minimal query gives.
    const DWORD propertySize = 12;
    const DWORD portNameSize = 10;
    win32emu::Device plain = device(L"COM3", L"Modem");
    win32emu::addDevice(plain);
    DWORD detailSize = 0;
    {
        // An unaltered device supplies the true detail size. The block ends this Scan, and so
        // releases its set, before the devices are replaced.
        Scan scan;
        QVERIFY(scan.device(0));
        SetupDiGetDeviceInterfaceDetailW(scan.set, &scan.ifc, nullptr, 0, &detailSize, nullptr);
    }
    // Without this the plain device would stay at index 0, and the scan below would test that one
    // instead.
    win32emu::removeDevices();
    win32emu::Device d = plain;
    switch (what) {
    case Sized::Property:
        d.reportedPropertySizes[SPDRP_FRIENDLYNAME] = DWORD(int(propertySize) + difference);
        break;
    case Sized::PortName:
        d.reportedPortNameSize = DWORD(int(portNameSize) + difference);
        break;
    case Sized::Detail:
        d.reportedDetailSize = DWORD(int(detailSize) + difference);
        break;
    }
    win32emu::addDevice(d);
    Scan scan;
    QVERIFY(scan.device(0));
    // Each read below uses the reported size. When that is too small the data does not fit and the
    // read must fail; when it is too large there is room to spare.
    const bool fits = difference > 0;
    // Large enough for the reported sizes, which go up to 40 bytes above the true ones.
    std::vector<BYTE> buffer(256, 0);
    DWORD size = 0;

    switch (what) {
    case Sized::Property:
        QVERIFY(!SetupDiGetDeviceRegistryPropertyW(scan.set, &scan.dev, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0,
                                                   &size));
        QCOMPARE(size, DWORD(int(propertySize) + difference));
        QCOMPARE(bool(SetupDiGetDeviceRegistryPropertyW(scan.set, &scan.dev, SPDRP_FRIENDLYNAME, nullptr,
                                                        buffer.data(), size, nullptr)),
                 fits);
        if (fits)
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer.data()), int(propertySize)),
                     utf16(u"Modem", true));
        else
            QCOMPARE(GetLastError(), code(ERROR_INSUFFICIENT_BUFFER));
        break;
    case Sized::PortName: {
        HKEY key = SetupDiOpenDevRegKey(scan.set, &scan.dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        QCOMPARE(RegQueryValueExW(key, portNameValue, nullptr, nullptr, nullptr, &size), LONG(ERROR_SUCCESS));
        QCOMPARE(size, DWORD(int(portNameSize) + difference));
        // The read tells the true size, whichever way it went.
        QCOMPARE(RegQueryValueExW(key, portNameValue, nullptr, nullptr, buffer.data(), &size),
                 LONG(fits ? ERROR_SUCCESS : ERROR_MORE_DATA));
        QCOMPARE(size, portNameSize);
        if (fits)
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer.data()), int(size)), utf16(u"COM3", true));
        QCOMPARE(RegCloseKey(key), LONG(ERROR_SUCCESS));
        break;
    }
    case Sized::Detail: {
        auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        QVERIFY(!SetupDiGetDeviceInterfaceDetailW(scan.set, &scan.ifc, nullptr, 0, &size, nullptr));
        QCOMPARE(size, DWORD(int(detailSize) + difference));
        QCOMPARE(bool(SetupDiGetDeviceInterfaceDetailW(scan.set, &scan.ifc, detail, size, nullptr, nullptr)), fits);
        if (!fits)
            QCOMPARE(GetLastError(), code(ERROR_INSUFFICIENT_BUFFER));
        break;
    }
    }
}

void TestSetupApi::portNameRegistryValue_data()
{
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("hasPortName");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("with terminating NUL") << QString("COM1") << QByteArray() << true << utf16(u"COM1", true);
    // The 8 bytes must come back without a NUL being added, so a caller cannot rely on finding
    // one.
    QTest::newRow("stored without NUL") << QString() << utf16(u"COM7", false) << true << utf16(u"COM7", false);
    QTest::newRow("odd raw bytes") << QString() << QByteArray("C\0O", 3) << true << QByteArray("C\0O", 3);
    QTest::newRow("no such value") << QString("COM1") << QByteArray() << false << QByteArray();
}

void TestSetupApi::portNameRegistryValue()
{
    QFETCH(QString, portName);
    QFETCH(QByteArray, raw);
    QFETCH(bool, hasPortName);
    QFETCH(QByteArray, expected);

    win32emu::Device d = device(portName.toStdWString());
    // Empty in the rows that give a port name; the stored text then comes from portName and ends
    // in a NUL.
    d.rawPortNameValue.assign(raw.begin(), raw.end());
    d.hasPortName = hasPortName;
    win32emu::addDevice(d);
    Scan scan;
    QVERIFY(scan.device(0));
    HKEY key = SetupDiOpenDevRegKey(scan.set, &scan.dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    QVERIFY(key != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));

    DWORD size = 0;
    DWORD type = 0;
    // Unlike the SetupAPI property query, a registry size query succeeds, and its error is the
    // return value instead of GetLastError.
    const LONG query = RegQueryValueExW(key, portNameValue, nullptr, &type, nullptr, &size);
    if (!hasPortName) {
        QCOMPARE(query, LONG(ERROR_FILE_NOT_FOUND));
    } else {
        QCOMPARE(query, LONG(ERROR_SUCCESS));
        QCOMPARE(size, DWORD(expected.size()));
        QCOMPARE(type, DWORD(REG_SZ));
        QCOMPARE(portNameBytes(key), expected);
    }
    QCOMPARE(RegCloseKey(key), LONG(ERROR_SUCCESS));
}

void TestSetupApi::registryQueries()
{
    win32emu::addDevice(device(L"COM12"));
    Scan scan;
    QVERIFY(scan.device(0));
    HKEY key = SetupDiOpenDevRegKey(scan.set, &scan.dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);

    BYTE data[16];
    // "COM12" with its NUL needs 12 bytes, so room for 4 fails, and the needed size is still
    // written back.
    DWORD size = 4;
    QCOMPARE(RegQueryValueExW(key, portNameValue, nullptr, nullptr, data, &size), LONG(ERROR_MORE_DATA));
    QCOMPARE(size, 12u);
    // The failed call left 12 in size; it has to state the real room again before the next read.
    size = sizeof data;
    static const WCHAR lowerCase[] = {'p', 'o', 'r', 't', 'n', 'a', 'm', 'e', 0};
    // Value names are matched without regard to case, but as a whole: "Port" below is only the
    // start of the name and is not found.
    QCOMPARE(RegQueryValueExW(key, lowerCase, nullptr, nullptr, data, &size), LONG(ERROR_SUCCESS));
    QCOMPARE(size, 12u);
    static const WCHAR other[] = {'P', 'o', 'r', 't', 0};
    QCOMPARE(RegQueryValueExW(key, other, nullptr, nullptr, nullptr, &size), LONG(ERROR_FILE_NOT_FOUND));
    DWORD reserved = 0;
    QCOMPARE(RegQueryValueExW(key, portNameValue, &reserved, nullptr, nullptr, &size), LONG(ERROR_INVALID_PARAMETER));
    // Data without a size is refused, because the call could not know how much room there is.
    QCOMPARE(RegQueryValueExW(key, portNameValue, nullptr, nullptr, data, nullptr), LONG(ERROR_INVALID_PARAMETER));
    QCOMPARE(RegCloseKey(key), LONG(ERROR_SUCCESS));
    QCOMPARE(RegQueryValueExW(key, portNameValue, nullptr, nullptr, nullptr, &size), LONG(ERROR_INVALID_HANDLE));

    // The driver key does not hold the port name; a key opened without
    // query rights cannot be read.
    HKEY driverKey = SetupDiOpenDevRegKey(scan.set, &scan.dev, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    QCOMPARE(RegQueryValueExW(driverKey, portNameValue, nullptr, nullptr, nullptr, &size), LONG(ERROR_FILE_NOT_FOUND));
    // Opening with no access rights succeeds; the refusal comes with the query. The key is live
    // all the same and has to be closed.
    HKEY blind = SetupDiOpenDevRegKey(scan.set, &scan.dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, 0);
    QCOMPARE(RegQueryValueExW(blind, portNameValue, nullptr, nullptr, nullptr, &size), LONG(ERROR_ACCESS_DENIED));
    QCOMPARE(RegCloseKey(driverKey), LONG(ERROR_SUCCESS));
    QCOMPARE(RegCloseKey(blind), LONG(ERROR_SUCCESS));
}

void TestSetupApi::keysThatDoNotOpen()
{
    win32emu::Device d = device(L"COM1");
    d.openKeyFails = true;
    win32emu::addDevice(d);
    Scan scan;
    QVERIFY(scan.device(0));
    const HKEY failed = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    QCOMPARE(SetupDiOpenDevRegKey(scan.set, &scan.dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ), failed);
    QCOMPARE(GetLastError(), DWORD(ERROR_KEY_DOES_NOT_EXIST));
    // The device is still set to fail its key opening, yet a scope of 3 gives
    // ERROR_INVALID_PARAMETER, so the arguments are checked before the key is looked for. The null
    // record below shows the same.
    QCOMPARE(SetupDiOpenDevRegKey(scan.set, &scan.dev, 3, 0, DIREG_DEV, KEY_READ), failed);
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
    QCOMPARE(SetupDiOpenDevRegKey(scan.set, nullptr, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ), failed);
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
    // Only the set itself is live.
    QCOMPARE(win32emu::liveHandles(), 1);
}

void TestSetupApi::version_data()
{
    QTest::addColumn<uint>("major");
    QTest::addColumn<uint>("minor");
    QTest::addColumn<uint>("platform");
    QTest::addColumn<uint>("recordSize");
    QTest::addColumn<bool>("ok");

    QTest::newRow("default") << 10u << 0u << uint(VER_PLATFORM_WIN32_NT) << uint(sizeof(OSVERSIONINFOW)) << true;
    QTest::newRow("XP") << 5u << 1u << uint(VER_PLATFORM_WIN32_NT) << uint(sizeof(OSVERSIONINFOW)) << true;
    QTest::newRow("95 line") << 4u << 10u << uint(VER_PLATFORM_WIN32_WINDOWS) << uint(sizeof(OSVERSIONINFOW)) << true;
    // With one-byte characters the record takes five DWORDs and 128 characters, 20 + 128 = 148
    // bytes. The wide record needs 20 + 256 = 276, so 148 is too small.
    QTest::newRow("short record") << 10u << 0u << uint(VER_PLATFORM_WIN32_NT) << 148u << false;
    QTest::newRow("no size") << 10u << 0u << uint(VER_PLATFORM_WIN32_NT) << 0u << false;
}

void TestSetupApi::version()
{
    QFETCH(uint, major);
    QFETCH(uint, minor);
    QFETCH(uint, platform);
    QFETCH(uint, recordSize);
    QFETCH(bool, ok);

    // The row name matters here: "default" sets no version and so checks what init() leaves in
    // place, which must be 10.0.
    if (QByteArray(QTest::currentDataTag()) != "default")
        win32emu::setOsVersion(major, minor, platform);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = recordSize;
    QCOMPARE(bool(GetVersionExW(&info)), ok);
    if (!ok) {
        QCOMPARE(GetLastError(), code(ERROR_INSUFFICIENT_BUFFER));
        // A refused call must leave the zeroed record as it was.
        QCOMPARE(info.dwMajorVersion, 0u);
        return;
    }
    QCOMPARE(info.dwMajorVersion, DWORD(major));
    QCOMPARE(info.dwMinorVersion, DWORD(minor));
    QCOMPARE(info.dwPlatformId, DWORD(platform));
}

// The tests need no window system, so the generated main() creates only a QCoreApplication.
QTEST_GUILESS_MAIN(TestSetupApi)
#include "tst_win32_setupapi.moc"
