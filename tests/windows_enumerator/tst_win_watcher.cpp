// The Windows port watcher over the emulated configuration manager and
// SetupAPI: ports plugged and unplugged while it runs, one that comes and
// goes at once, the scans where the system cannot notify, and that it
// unregisters and frees what it took.

#include "../port_watch_fixture.h"

#include <win32_emulation.h>

#include <cfgmgr32.h>

#include <QtTest>

#include <memory>

namespace {

using Device = win32emu::Device;

Device usbPort(const wchar_t *portName, const wchar_t *instanceId)
{
    Device device;
    device.portName = portName;
    device.friendlyName = L"USB Serial Device";
    device.physName = L"\\Device\\USBSER000";
    device.enumName = L"USB";
    device.instanceId = instanceId;
    device.manufacturer = L"Microsoft";
    device.description = L"USB Serial Device";
    return device;
}

} // namespace

class TestWinWatcher : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void reportsAPortPluggedAndUnplugged();
    void aPortThatComesAndGoesAtOnce();
    void reportsInTheWatchersThread();
    void scansWhereTheSystemCannotNotify_data();
    void scansWhereTheSystemCannotNotify();
};

void TestWinWatcher::init()
{
    win32emu::reset();
}

void TestWinWatcher::cleanup()
{
    // Every watcher of the test is gone: nothing registered, nothing held.
    QCOMPARE(win32emu::notificationRegistrations(), 0);
    QCOMPARE(win32emu::liveHandles(), 0);
}

void TestWinWatcher::reportsAPortPluggedAndUnplugged()
{
    win32emu::addDevice(usbPort(L"COM1", L"ACPI\\PNP0501\\1"));
    auto watching = std::make_unique<VarnPortWatcher>();
    VarnPortWatcher &watcher = *watching;
    const Reports reports(watcher);
    QCOMPARE(portNames(watcher.ports()), QStringList{"COM1"});
    QCOMPARE(win32emu::notificationRegistrations(), 1);

    win32emu::plugDevice(usbPort(L"COM7", L"USB\\VID_2341&PID_0043\\85531303630351C0A1B1"));
    QTRY_COMPARE_WITH_TIMEOUT(reports, QStringList{"added COM7"}, patience);
    QCOMPARE(reports.last.friendName, QStringLiteral("USB Serial Device"));
    QCOMPARE(reports.last.vendorId, quint16(0x2341));
    QCOMPARE(reports.last.productId, quint16(0x0043));
    QCOMPARE(reports.last.serialNumber, QStringLiteral("85531303630351C0A1B1"));
    QCOMPARE(portNames(watcher.ports()), (QStringList{"COM1", "COM7"}));

    win32emu::unplugDevice(L"COM7");
    QTRY_COMPARE_WITH_TIMEOUT(reports, (QStringList{"added COM7", "removed COM7"}), patience);
    QCOMPARE(reports.last.serialNumber, QStringLiteral("85531303630351C0A1B1"));
    QCOMPARE(portNames(watcher.ports()), QStringList{"COM1"});

    // Each change once: the scan that follows a removal finds nothing new.
    QTest::qWait(quietSpell);
    QCOMPARE(reports, (QStringList{"added COM7", "removed COM7"}));
    QCOMPARE(win32emu::callCount("CM_Register_Notification"), 1);

    watching.reset();
    QCOMPARE(win32emu::callCount("CM_Unregister_Notification"), 1);
    QCOMPARE(win32emu::callCount("FreeLibrary"), 1);
}

void TestWinWatcher::aPortThatComesAndGoesAtOnce()
{
    VarnPortWatcher watcher;
    const Reports reports(watcher);
    // Both before the watcher's event loop runs again.
    win32emu::plugDevice(usbPort(L"COM9", L"USB\\VID_0403&PID_6001\\A600ABCD"));
    win32emu::unplugDevice(L"COM9");
    QTRY_COMPARE_WITH_TIMEOUT(reports, (QStringList{"added COM9", "removed COM9"}), patience);
    QCOMPARE(reports.last.serialNumber, QStringLiteral("A600ABCD"));
    QTest::qWait(quietSpell);
    QCOMPARE(reports.size(), 2);
    QVERIFY(watcher.ports().isEmpty());
}

// The system's callback thread hands the change to the watcher's thread,
// which reports it.
void TestWinWatcher::reportsInTheWatchersThread()
{
    WatcherInAThread thread;
    QVERIFY(thread.start(patience));

    win32emu::plugDevice(usbPort(L"COM8", L"USB\\VID_0403&PID_6001\\A600ABCD"));
    QTRY_COMPARE_WITH_TIMEOUT(portNames(thread.received()), QStringList{"COM8"}, patience);
    QCOMPARE(thread.received().constFirst().serialNumber, QStringLiteral("A600ABCD"));
    QVERIFY(thread.finished(patience));
    QCOMPARE(thread.reportedIn(), &thread.worker);
}

// Windows before 8 and Wine 8 have no CM_Register_Notification; a system
// may also refuse the registration.
void TestWinWatcher::scansWhereTheSystemCannotNotify_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<uint>("error");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<int>("loaded");

    QTest::newRow("no cfgmgr32.dll")
        << "LoadLibraryW" << uint(ERROR_MOD_NOT_FOUND)
        << "VarnPortWatcher: cfgmgr32.dll did not load (system error 126), scanning every second"
        << 0;
    QTest::newRow("no notification calls")
        << "GetProcAddress" << uint(ERROR_PROC_NOT_FOUND)
        << "VarnPortWatcher: this system has no device notifications, scanning every second" << 1;
    QTest::newRow("registration refused")
        << "CM_Register_Notification" << uint(CR_OUT_OF_MEMORY)
        << "VarnPortWatcher: the system refused to notify port changes (CONFIGRET 0x2), scanning "
           "every second"
        << 1;
}

void TestWinWatcher::scansWhereTheSystemCannotNotify()
{
    QFETCH(QString, call);
    QFETCH(uint, error);
    QFETCH(QString, warning);
    QFETCH(int, loaded);

    win32emu::failNext(call.toStdString(), error);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    auto watching = std::make_unique<VarnPortWatcher>();
    VarnPortWatcher &watcher = *watching;
    const Reports reports(watcher);
    QCOMPARE(win32emu::notificationRegistrations(), 0);

    // Staged as a system without notifications would show them: in the list only.
    win32emu::addDevice(usbPort(L"COM4", L"USB\\VID_0403&PID_6001\\A600ABCD"));
    QTRY_COMPARE_WITH_TIMEOUT(reports, QStringList{"added COM4"}, patience);
    QCOMPARE(reports.last.serialNumber, QStringLiteral("A600ABCD"));
    win32emu::removeDevices();
    QTRY_COMPARE_WITH_TIMEOUT(reports, (QStringList{"added COM4", "removed COM4"}), patience);
    QTest::qWait(quietSpell);
    QCOMPARE(reports.size(), 2);

    watching.reset();
    // A module that loaded is freed; a refused registration is not undone.
    QCOMPARE(win32emu::callCount("FreeLibrary"), loaded);
    QCOMPARE(win32emu::callCount("CM_Unregister_Notification"), 0);
}

QTEST_GUILESS_MAIN(TestWinWatcher)
#include "tst_win_watcher.moc"
