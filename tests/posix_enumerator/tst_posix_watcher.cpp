// The Linux port watcher over the fixture's sysfs tree and device root:
// nodes that come and go, changes that are no port, a device root that is
// not there at first, and varnports --watch.

#include "sysfs_fixture.h"

#include <varnportwatcher.h>

#include <QtCore/QProcess>
#include <QtCore/QThread>
#include <QtTest>

#include <mutex>

namespace {

// Patience for a report: far beyond what inotify takes, for loaded machines.
constexpr int patience = 5000;
// How long the test listens for reports that must not come.
constexpr int quietSpell = 1500;

// Every report of a watcher, in order, as "added ttyUSB0" or "removed ttyUSB0".
class Reports : public QStringList
{
public:
    explicit Reports(VarnPortWatcher &watcher)
    {
        QObject::connect(&watcher, &VarnPortWatcher::portAdded, [this](const VarnPortInfo &info) {
            append(QStringLiteral("added ") + node(info));
            last = info;
        });
        QObject::connect(&watcher, &VarnPortWatcher::portRemoved, [this](const VarnPortInfo &info) {
            append(QStringLiteral("removed ") + node(info));
            last = info;
        });
    }

    VarnPortInfo last;

private:
    static QString node(const VarnPortInfo &info)
    {
        return info.portName.mid(info.portName.lastIndexOf(QLatin1Char('/')) + 1);
    }
};

// Records the warnings printed while it lives.
class Warnings
{
public:
    Warnings() : previous(qInstallMessageHandler(&Warnings::record)) { lines().clear(); }
    ~Warnings() { qInstallMessageHandler(previous); }
    Warnings(const Warnings &) = delete;
    Warnings &operator=(const Warnings &) = delete;

    QStringList texts() const { return lines(); }

private:
    static QStringList &lines()
    {
        static QStringList list;
        return list;
    }
    static void record(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type == QtWarningMsg)
            lines() << text;
    }

    QtMessageHandler previous;
};

void compareInfo(const VarnPortInfo &actual, const VarnPortInfo &expected)
{
    QCOMPARE(actual.portName, expected.portName);
    QCOMPARE(actual.physName, expected.physName);
    QCOMPARE(actual.friendName, expected.friendName);
    QCOMPARE(actual.enumName, expected.enumName);
    QCOMPARE(actual.vendorId, expected.vendorId);
    QCOMPARE(actual.productId, expected.productId);
    QCOMPARE(actual.serialNumber, expected.serialNumber);
    QCOMPARE(actual.manufacturer, expected.manufacturer);
    QCOMPARE(actual.description, expected.description);
}

QStringList names(const QList<VarnPortInfo> &ports)
{
    QStringList list;
    for (const VarnPortInfo &info : ports)
        list << info.portName.mid(info.portName.lastIndexOf(QLatin1Char('/')) + 1);
    return list;
}

} // namespace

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
    const Reports reports(watcher);
    QCOMPARE(names(watcher.ports()), (QStringList{"ttyACM0", "ttyS0"}));

    fixture.node(QStringLiteral("ttyUSB0"));
    QTRY_COMPARE_WITH_TIMEOUT(reports, QStringList{"added ttyUSB0"}, patience);
    compareInfo(reports.last, fixture.ftdi());
    QCOMPARE(names(watcher.ports()), (QStringList{"ttyACM0", "ttyS0", "ttyUSB0"}));

    fixture.removeNode(QStringLiteral("ttyUSB0"));
    QTRY_COMPARE_WITH_TIMEOUT(reports, (QStringList{"added ttyUSB0", "removed ttyUSB0"}), patience);
    compareInfo(reports.last, fixture.ftdi());
    QCOMPARE(names(watcher.ports()), (QStringList{"ttyACM0", "ttyS0"}));

    // Each change once.
    QTest::qWait(quietSpell);
    QCOMPARE(reports, (QStringList{"added ttyUSB0", "removed ttyUSB0"}));
}

void TestPosixWatcher::aPortThatComesAndGoesAtOnce()
{
    const SysfsFixture fixture;
    fixture.removeNode(QStringLiteral("ttyACM0"));
    VarnPortWatcher watcher;
    const Reports reports(watcher);
    // Both before the watcher's event loop runs again.
    fixture.node(QStringLiteral("ttyACM0"));
    fixture.removeNode(QStringLiteral("ttyACM0"));
    QTRY_COMPARE_WITH_TIMEOUT(reports, (QStringList{"added ttyACM0", "removed ttyACM0"}), patience);
    compareInfo(reports.last, fixture.acm());
    QTest::qWait(quietSpell);
    QCOMPARE(reports.size(), 2);
    QCOMPARE(names(watcher.ports()), (QStringList{"ttyS0", "ttyUSB0"}));
}

void TestPosixWatcher::changesThatAreNoPortSayNothing()
{
    const SysfsFixture fixture;
    VarnPortWatcher watcher;
    const Reports reports(watcher);
    const QList<VarnPortInfo> before = watcher.ports();
    QCOMPARE(names(before), (QStringList{"ttyACM0", "ttyS0", "ttyUSB0"}));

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
    QCOMPARE(names(watcher.ports()), names(before));
}

void TestPosixWatcher::aDeviceRootThatComesLater()
{
    const SysfsFixture fixture;
    QDir(fixture.dev).removeRecursively();
    const Warnings warnings;
    VarnPortWatcher watcher;
    const Reports reports(watcher);
    QVERIFY(watcher.ports().isEmpty());
    // Said once, however many scans it takes.
    QTest::qWait(2500);
    QCOMPARE(warnings.texts(), QStringList{QStringLiteral("VarnPortWatcher: cannot follow %1 (No "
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
    QThread worker;
    auto *watcher = new VarnPortWatcher;
    watcher->moveToThread(&worker);
    connect(&worker, &QThread::finished, watcher, &QObject::deleteLater);
    // Taken in the worker under a lock of the test's own: ThreadSanitizer
    // cannot see the locks with which Qt would hand a queued call across.
    std::mutex lock;
    QThread *reportedIn = nullptr;
    QStringList received;
    connect(
        watcher, &VarnPortWatcher::portAdded, watcher,
        [&](const VarnPortInfo &info) {
            const std::lock_guard<std::mutex> guard(lock);
            reportedIn = QThread::currentThread();
            // The worker ends itself: a quit() from the test's thread would
            // reach it through Qt's code, unseen by ThreadSanitizer.
            reportedIn->quit();
            received << info.portName;
        },
        Qt::DirectConnection);
    const auto receivedSoFar = [&] {
        const std::lock_guard<std::mutex> guard(lock);
        return received;
    };
    const auto reportingThread = [&] {
        const std::lock_guard<std::mutex> guard(lock);
        return reportedIn;
    };
    worker.start();

    fixture.node(QStringLiteral("ttyUSB0"));
    QTRY_COMPARE_WITH_TIMEOUT(receivedSoFar(), QStringList{fixture.ftdi().portName}, patience);
    QVERIFY(worker.wait(patience));
    QCOMPARE(reportingThread(), &worker);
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
