// The Linux port watcher over the fixture's sysfs tree and device root:
// nodes that come and go, changes that are no port, a device root that is
// not there at first, and varnports --watch.

#include "sysfs_fixture.h"

#include <QtCore/QProcess>
#include <QtTest>

class TestPosixWatcher : public QObject
{
    Q_OBJECT

private slots:
    void reportsANodeCreatedAndRemoved();
    void aPortThatComesAndGoesAtOnce();
    void changesThatAreNoPortSayNothing();
    void aDeviceRootThatComesLater();
    void reportsInTheWatchersThread();
    void varnportsWatchPrintsEachChange();
};

void TestPosixWatcher::reportsANodeCreatedAndRemoved()
{
    const SysfsFixture fixture;
    fixture.removeNode(QStringLiteral("ttyUSB0"));
    VarnPortWatcher watcher;
    const Reports reports(watcher, nodeName);
    QCOMPARE(nodeNames(watcher.ports()), (QStringList{"ttyACM0", "ttyS0"}));

    fixture.node(QStringLiteral("ttyUSB0"));
    QTRY_COMPARE_WITH_TIMEOUT(reports, QStringList{"added ttyUSB0"}, patience);
    compareInfo(reports.last, fixture.ftdi());
    QCOMPARE(nodeNames(watcher.ports()), (QStringList{"ttyACM0", "ttyS0", "ttyUSB0"}));

    fixture.removeNode(QStringLiteral("ttyUSB0"));
    QTRY_COMPARE_WITH_TIMEOUT(reports, (QStringList{"added ttyUSB0", "removed ttyUSB0"}), patience);
    compareInfo(reports.last, fixture.ftdi());
    QCOMPARE(nodeNames(watcher.ports()), (QStringList{"ttyACM0", "ttyS0"}));

    // Each change once.
    QTest::qWait(quietSpell);
    QCOMPARE(reports, (QStringList{"added ttyUSB0", "removed ttyUSB0"}));
}

void TestPosixWatcher::aPortThatComesAndGoesAtOnce()
{
    const SysfsFixture fixture;
    fixture.removeNode(QStringLiteral("ttyACM0"));
    VarnPortWatcher watcher;
    const Reports reports(watcher, nodeName);
    // Both before the watcher's event loop runs again.
    fixture.node(QStringLiteral("ttyACM0"));
    fixture.removeNode(QStringLiteral("ttyACM0"));
    QTRY_COMPARE_WITH_TIMEOUT(reports, (QStringList{"added ttyACM0", "removed ttyACM0"}), patience);
    compareInfo(reports.last, fixture.acm());
    QTest::qWait(quietSpell);
    QCOMPARE(reports.size(), 2);
    QCOMPARE(nodeNames(watcher.ports()), (QStringList{"ttyS0", "ttyUSB0"}));
}

void TestPosixWatcher::changesThatAreNoPortSayNothing()
{
    const SysfsFixture fixture;
    VarnPortWatcher watcher;
    const Reports reports(watcher, nodeName);
    const QList<VarnPortInfo> before = watcher.ports();
    QCOMPARE(nodeNames(before), (QStringList{"ttyACM0", "ttyS0", "ttyUSB0"}));

    // A file with no tty behind it, a directory, a virtual console, an 8250
    // slot without a UART, and a pty's node, each coming and going.
    fixture.node(QStringLiteral("random"));
    QDir(fixture.dev).mkdir(QStringLiteral("pts"));
    for (const char *name : {"tty1", "ttyS1", "ptmx"}) {
        fixture.removeNode(QLatin1String(name));
        fixture.node(QLatin1String(name));
    }
    QFile::remove(fixture.dev + QStringLiteral("/random"));
    QTest::qWait(quietSpell);
    QCOMPARE(reports, QStringList());
    QCOMPARE(nodeNames(watcher.ports()), nodeNames(before));
}

void TestPosixWatcher::aDeviceRootThatComesLater()
{
    const SysfsFixture fixture;
    QDir(fixture.dev).removeRecursively();
    const MessageLog log;
    VarnPortWatcher watcher;
    const Reports reports(watcher, nodeName);
    QVERIFY(watcher.ports().isEmpty());
    // Said once, however many scans it takes.
    QTest::qWait(2500);
    QCOMPARE(log.warnings(), QStringList{QStringLiteral("VarnPortWatcher: cannot follow %1 (No "
                                                          "such file or directory), scanning "
                                                          "every second")
                                               .arg(fixture.dev)});

    // Found by the scans at first, then followed again.
    QDir().mkpath(fixture.dev);
    fixture.node(QStringLiteral("ttyUSB0"));
    QTRY_COMPARE_WITH_TIMEOUT(reports, QStringList{"added ttyUSB0"}, patience);
    compareInfo(reports.last, fixture.ftdi());
    fixture.removeNode(QStringLiteral("ttyUSB0"));
    QTRY_COMPARE_WITH_TIMEOUT(reports, (QStringList{"added ttyUSB0", "removed ttyUSB0"}), patience);
    QTest::qWait(quietSpell);
    QCOMPARE(reports.size(), 2);
}

// Moved to a thread of its own, it follows from there and reports there.
void TestPosixWatcher::reportsInTheWatchersThread()
{
    const SysfsFixture fixture;
    fixture.removeNode(QStringLiteral("ttyUSB0"));
    WatcherInAThread thread;
    QVERIFY(thread.start(patience));

    fixture.node(QStringLiteral("ttyUSB0"));
    QTRY_COMPARE_WITH_TIMEOUT(nodeNames(thread.received()), QStringList{"ttyUSB0"}, patience);
    compareInfo(thread.received().constFirst(), fixture.ftdi());
    QVERIFY(thread.finished(patience));
    QCOMPARE(thread.reportedIn(), &thread.worker);
}

void TestPosixWatcher::varnportsWatchPrintsEachChange()
{
#ifndef VARNPORTS_PATH
    QSKIP("varnports is not built (VARNPORT_BUILD_EXAMPLES=OFF)");
#else
    const SysfsFixture fixture;
    fixture.removeNode(QStringLiteral("ttyUSB0"));
    QProcess watch;
    watch.start(QStringLiteral(VARNPORTS_PATH), {QStringLiteral("--watch")});
    QVERIFY(watch.waitForStarted(patience));
    // It says on stderr when it is watching.
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += watch.readAllStandardError()).contains("watching for ports"),
                             patience);

    fixture.node(QStringLiteral("ttyUSB0"));
    QTRY_VERIFY_WITH_TIMEOUT(watch.canReadLine(), patience);
    const QString node = fixture.ftdi().portName;
    QCOMPARE(QString::fromUtf8(watch.readLine()),
             QStringLiteral("added\t%1\tFT232R USB UART\t0403:6001\tA600ABCD\tusb\n").arg(node));
    fixture.removeNode(QStringLiteral("ttyUSB0"));
    QTRY_VERIFY_WITH_TIMEOUT(watch.canReadLine(), patience);
    QCOMPARE(QString::fromUtf8(watch.readLine()),
             QStringLiteral("removed\t%1\tFT232R USB UART\t0403:6001\tA600ABCD\tusb\n").arg(node));

    watch.terminate();
    QVERIFY(watch.waitForFinished(patience));
    QCOMPARE(watch.readAllStandardOutput(), QByteArray());
#endif
}

QTEST_GUILESS_MAIN(TestPosixWatcher)
#include "tst_posix_watcher.moc"
