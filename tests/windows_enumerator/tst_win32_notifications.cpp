// The emulated configuration manager's device notifications, as
// win32/include/cfgmgr32.h documents them: what registration refuses, what a
// callback is handed and on which thread, and that unregistering stops them.

#include <cfgmgr32.h>
#include <win32_emulation.h>

#include <QtTest>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Filters use this class to ask for COM ports, and record() compares delivered events against it.
// The symbolic links in deliversArrivalsAndRemovals() spell the same GUID as lower-case text, so
// the two forms must change together.
const GUID comPortInterface = {0x86E0D1E0, 0x8089, 0x11D0,
                               {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
// A class that differs from comPortInterface. A filter with it hears of a plugged COM port only
// when the flag for all interface classes is set as well.
const GUID otherInterface = {0xA5DCBF10, 0x6530, 0x11D2,
                             {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

CM_NOTIFY_FILTER interfaceFilter(const GUID &guid, DWORD flags = 0)
{
    CM_NOTIFY_FILTER filter;
    // Clears the whole union as well as the members set below, so that a test may switch
    // FilterType afterwards without leaving stack bytes in the part the other type uses.
    std::memset(&filter, 0, sizeof filter);
    filter.cbSize = sizeof filter;
    filter.Flags = flags;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = guid;
    return filter;
}

// One callback's arguments, copied out so that the test can check them after the callback has
// returned. Checks belong in the test body, because record() may run on another thread.
struct Delivery
{
    CM_NOTIFY_ACTION action;
    QString link;
    // True only when the event has the device-interface filter type and also carries the COM-port
    // GUID.
    bool comPortClass;
    DWORD size;
    bool onCallersThread;
};

// What the callbacks of one registration were handed.
struct Received
{
    // record() holds this while appending. The tests read deliveries without it, which relies on
    // the callbacks having finished by the time plugDevice() and unplugDevice() return.
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    // Taken when the object is constructed, so a Received must be made on the thread that later
    // plugs the devices; otherwise onCallersThread compares against the wrong thread.
    std::thread::id caller = std::this_thread::get_id();
};

// The context pointer is the Received given at registration, which must therefore outlive that
// registration. The link is read up to its terminating NUL, not by the size argument, which is
// stored for a separate check.
DWORD CALLBACK record(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                      PCM_NOTIFY_EVENT_DATA data, DWORD size)
{
    auto *received = static_cast<Received *>(context);
    const std::lock_guard<std::mutex> lock(received->mutex);
    received->deliveries.push_back(
        {action,
         QString::fromUtf16(reinterpret_cast<const char16_t *>(data->u.DeviceInterface.SymbolicLink)),
         std::memcmp(&data->u.DeviceInterface.ClassGuid, &comPortInterface, sizeof(GUID)) == 0
             && data->FilterType == CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE,
         size, std::this_thread::get_id() == received->caller});
    return ERROR_SUCCESS;
}

win32emu::Device port(const wchar_t *name)
{
    win32emu::Device device;
    device.portName = name;
    return device;
}

// What a refused registration gets wrong.
enum class Fault { NoFilter, NoCallback, NoResult, WrongSize, UnknownType, UnknownFlag };

} // namespace

// Lets Fault travel through a QtTest data column and QFETCH. The macro has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Fault)

class TestWin32Notifications : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs init() and cleanup() around each test function and around each row of its data
    // table, so no row sees the devices or registrations of another.
    void init();
    void cleanup();
    void refusals_data();
    void refusals();
    void deliversArrivalsAndRemovals();
    void onlyTheFiltersThatWantComPorts_data();
    void onlyTheFiltersThatWantComPorts();
    void unregisteredGetNothing();
};

void TestWin32Notifications::init()
{
    win32emu::reset();
}

void TestWin32Notifications::cleanup()
{
    // Also fails when a test returned early from a failed comparison and so never reached its own
    // unregistration.
    QCOMPARE(win32emu::notificationRegistrations(), 0);
}

void TestWin32Notifications::refusals_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<uint>("result");

    QTest::newRow("no filter") << Fault::NoFilter << uint(CR_INVALID_POINTER);
    QTest::newRow("no callback") << Fault::NoCallback << uint(CR_INVALID_POINTER);
    QTest::newRow("no result") << Fault::NoResult << uint(CR_INVALID_POINTER);
    QTest::newRow("wrong cbSize") << Fault::WrongSize << uint(CR_INVALID_DATA);
    QTest::newRow("unknown filter type") << Fault::UnknownType << uint(CR_INVALID_DATA);
    QTest::newRow("unknown flag") << Fault::UnknownFlag << uint(CR_INVALID_FLAG);
}

void TestWin32Notifications::refusals()
{
    QFETCH(Fault, fault);
    QFETCH(uint, result);

    CM_NOTIFY_FILTER filter = interfaceFilter(comPortInterface);
    // Each fault spoils one thing in an otherwise valid call, so the expected code can have no
    // other cause.
    if (fault == Fault::WrongSize)
        filter.cbSize = sizeof filter - 4;
    if (fault == Fault::UnknownType)
        filter.FilterType = CM_NOTIFY_FILTER_TYPE_MAX;
    if (fault == Fault::UnknownFlag)
        filter.Flags = 0x4;
    Received received;
    HCMNOTIFICATION registration = nullptr;
    QCOMPARE(uint(CM_Register_Notification(fault == Fault::NoFilter ? nullptr : &filter, &received,
                                           fault == Fault::NoCallback ? nullptr : &record,
                                           fault == Fault::NoResult ? nullptr : &registration)),
             result);
    QCOMPARE(win32emu::notificationRegistrations(), 0);
    // A refused call must leave the handle null: unregistering it is then refused as an invalid
    // pointer.
    QCOMPARE(uint(CM_Unregister_Notification(registration)), uint(CR_INVALID_POINTER));
}

void TestWin32Notifications::deliversArrivalsAndRemovals()
{
    // Staged before registering, so that the callback is silent about it. It takes instance number
    // 0000 and the COM2 plugged later takes 0001, as the expected links below show.
    win32emu::addDevice(port(L"COM1"));
    CM_NOTIFY_FILTER filter = interfaceFilter(comPortInterface);
    Received received;
    HCMNOTIFICATION registration = nullptr;
    QCOMPARE(uint(CM_Register_Notification(&filter, &received, &record, &registration)),
             uint(CR_SUCCESS));
    // Staged devices were there before: nothing is delivered for them.
    QVERIFY(received.deliveries.empty());

    win32emu::plugDevice(port(L"COM2"));
    win32emu::unplugDevice(L"COM1");
    // Delivered before plug and unplug return.
    QCOMPARE(received.deliveries.size(), std::size_t(2));
    const QString second = QStringLiteral("\\\\?\\ROOT#PORTS#0001#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    const QString first = QStringLiteral("\\\\?\\ROOT#PORTS#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    // A reference into the vector: a further delivery could reallocate it, so finish with arrival
    // and removal before plugging anything else.
    const Delivery &arrival = received.deliveries[0];
    QCOMPARE(arrival.action, CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL);
    QCOMPARE(arrival.link, second);
    QVERIFY(arrival.comPortClass);
    // The size covers the fixed part up to the link, then the link with its NUL in two-byte units.
    // This link has 58 characters, so (58 + 1) * 2 = 118 bytes follow the offset.
    QCOMPARE(arrival.size, DWORD(offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink)
                                 + (second.size() + 1) * 2));
    QVERIFY(!arrival.onCallersThread);
    const Delivery &removal = received.deliveries[1];
    QCOMPARE(removal.action, CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL);
    QCOMPARE(removal.link, first);
    QVERIFY(!removal.onCallersThread);

    // COM1 is already gone, so a second unplug throws, and the delivery count stays at two.
    QVERIFY_EXCEPTION_THROWN(win32emu::unplugDevice(L"COM1"), std::invalid_argument);
    QCOMPARE(received.deliveries.size(), std::size_t(2));
    QCOMPARE(uint(CM_Unregister_Notification(registration)), uint(CR_SUCCESS));
    // A handle is good for one successful unregistration; using it again is refused.
    QCOMPARE(uint(CM_Unregister_Notification(registration)), uint(CR_INVALID_POINTER));
}

void TestWin32Notifications::onlyTheFiltersThatWantComPorts_data()
{
    QTest::addColumn<int>("filterType");
    QTest::addColumn<bool>("otherClass");
    QTest::addColumn<uint>("flags");
    QTest::addColumn<bool>("delivered");

    QTest::newRow("COM-port class") << int(CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE) << false << 0u
                                    << true;
    QTest::newRow("another class") << int(CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE) << true << 0u
                                   << false;
    // The GUID is still the other class here, so the delivery can come only from the flag.
    QTest::newRow("all classes")
        << int(CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE) << true
        << uint(CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES) << true;
    // This registration is accepted, yet an interface arrival is not its kind of event, even with
    // all device instances asked for.
    QTest::newRow("device instances") << int(CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE) << false
                                      << uint(CM_NOTIFY_FILTER_FLAG_ALL_DEVICE_INSTANCES) << false;
}

void TestWin32Notifications::onlyTheFiltersThatWantComPorts()
{
    QFETCH(int, filterType);
    QFETCH(bool, otherClass);
    QFETCH(uint, flags);
    QFETCH(bool, delivered);

    CM_NOTIFY_FILTER filter = interfaceFilter(otherClass ? otherInterface : comPortInterface, flags);
    filter.FilterType = CM_NOTIFY_FILTER_TYPE(filterType);
    Received received;
    HCMNOTIFICATION registration = nullptr;
    QCOMPARE(uint(CM_Register_Notification(&filter, &received, &record, &registration)),
             uint(CR_SUCCESS));
    win32emu::plugDevice(port(L"COM3"));
    QCOMPARE(received.deliveries.size(), std::size_t(delivered ? 1 : 0));
    QCOMPARE(uint(CM_Unregister_Notification(registration)), uint(CR_SUCCESS));
}

void TestWin32Notifications::unregisteredGetNothing()
{
    // Two registrations share one filter and one callback and differ only in context, so removing
    // the first must not silence the second.
    CM_NOTIFY_FILTER filter = interfaceFilter(comPortInterface);
    Received first, second;
    HCMNOTIFICATION one = nullptr, two = nullptr;
    QCOMPARE(uint(CM_Register_Notification(&filter, &first, &record, &one)), uint(CR_SUCCESS));
    QCOMPARE(uint(CM_Register_Notification(&filter, &second, &record, &two)), uint(CR_SUCCESS));
    QCOMPARE(win32emu::notificationRegistrations(), 2);
    QCOMPARE(uint(CM_Unregister_Notification(one)), uint(CR_SUCCESS));
    win32emu::plugDevice(port(L"COM4"));
    QVERIFY(first.deliveries.empty());
    QCOMPARE(second.deliveries.size(), std::size_t(1));
    // A staged failure is returned and changes nothing.
    win32emu::failNext("CM_Unregister_Notification", CR_FAILURE);
    QCOMPARE(uint(CM_Unregister_Notification(two)), uint(CR_FAILURE));
    QCOMPARE(win32emu::notificationRegistrations(), 1);
    // The staged failure applied to one call, and the handle stayed valid, so the retry succeeds
    // and cleanup() finds no registration left.
    QCOMPARE(uint(CM_Unregister_Notification(two)), uint(CR_SUCCESS));
}

QTEST_GUILESS_MAIN(TestWin32Notifications)
#include "tst_win32_notifications.moc"
