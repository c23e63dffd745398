// The port watcher on Wine's Win32: what Wine offers for device
// notifications, and a watcher that runs, reports nothing while nothing
// changes, and leaves no handle behind. Wine 8 lists no COM port through
// SetupAPI, not even the rig's, so no port comes or goes here; arrivals and
// removals are tested over the emulated layer (tst_win_watcher).

#include "../process_handles.h"
#include "rig.h"

#include <varnportwatcher.h>

#include <QtTest>

#include <windows.h>

#include <memory>

namespace {

constexpr int quietSpell = 2500;

// True when this system's cfgmgr32.dll has the notification calls (Windows 8
// and later; not Wine 8).
bool hasNotifications()
{
    const HMODULE module = LoadLibraryW(L"cfgmgr32.dll");
    if (!module)
        return false;
    const bool found = GetProcAddress(module, "CM_Register_Notification")
                       && GetProcAddress(module, "CM_Unregister_Notification");
    FreeLibrary(module);
    return found;
}

} // namespace

class TestWineWatcher : public QObject
{
    Q_OBJECT

private slots:
    void quietWhileNothingChanges();
};

void TestWineWatcher::quietWhileNothingChanges()
{
    const bool notified = hasNotifications();
    qInfo("cfgmgr32.dll %s the device notification calls", notified ? "has" : "lacks");
    if (!notified)
        QTest::ignoreMessage(QtWarningMsg, "VarnPortWatcher: this system has no device "
                                           "notifications, scanning every second");
    const long handles = processHandles();
    auto watcher = std::make_unique<VarnPortWatcher>();
    int reports = 0;
    connect(watcher.get(), &VarnPortWatcher::portAdded, [&] { ++reports; });
    connect(watcher.get(), &VarnPortWatcher::portRemoved, [&] { ++reports; });
    const QList<VarnPortInfo> listed = VarnSerialEnumerator::getPorts();
    QCOMPARE(watcher->ports().size(), listed.size());

    // Two scans or more when the system cannot notify.
    QTest::qWait(quietSpell);
    QCOMPARE(reports, 0);
    QCOMPARE(watcher->ports().size(), listed.size());
    watcher.reset();
    QCOMPARE(processHandles(), handles);
}

RIG_TEST_MAIN(TestWineWatcher)
#include "tst_wine_watcher.moc"
