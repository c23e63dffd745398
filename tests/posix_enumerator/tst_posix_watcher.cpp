// The Linux port watcher over the fixture's sysfs tree and device root:
// nodes that come and go, changes that are no port, a device root that is
// not there at first or is moved away, many watchers in one process and in
// two threads, and varnports --watch.

#include "sysfs_fixture.h"

#include <QtCore/QProcess>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace {

// The process's inotify instances: its descriptors that are one.
int inotifyInstances()
{
    int instances = 0;
    DIR *const fds = ::opendir("/proc/self/fd");
    if (!fds)
        qFatal("cannot list /proc/self/fd");
    while (const dirent *entry = ::readdir(fds)) {
        char target[64] = {};
        const QByteArray link = QByteArray("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.constData(), target, sizeof target - 1) > 0
            && qstrcmp(target, "anon_inode:inotify") == 0)
            ++instances;
    }
    ::closedir(fds);
    return instances;
}

// How many inotify instances the system lets a user start, 0 where it
// does not say.
int instancesAUserMayStart()
{
    QFile limit(QStringLiteral("/proc/sys/fs/inotify/max_user_instances"));
    if (!limit.open(QIODevice::ReadOnly))
        return 0;
    return limit.readAll().trimmed().toInt();
}

void makeFile(const QString &path)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        qFatal("cannot make %s", qPrintable(path));
}

// The watchers in `reports` that have reported just `expected`.
int reportingJust(const std::vector<std::unique_ptr<Reports>> &reports, const QStringList &expected)
{
    return int(std::count_if(reports.begin(), reports.end(),
                             [&](const std::unique_ptr<Reports> &one) { return *one == expected; }));
}

} // namespace

// Watchers moved to a worker thread, each with the reports it makes there,
// taken under a lock of the test's own: ThreadSanitizer cannot see the locks
// with which Qt hands a call across. They are deleted in the worker, and the
// worker ends itself once the last is gone.
class WatchersInAThread
{
public:
    explicit WatchersInAThread(int count) : reports_(count), gone_(count, false)
    {
        for (int index = 0; index < count; ++index) {
            auto *watcher = new VarnPortWatcher;
            watcher->moveToThread(&worker);
            const auto record = [this, index](const QString &report) {
                const std::lock_guard<std::mutex> guard(lock);
                reports_[index] << report;
            };
            QObject::connect(
                watcher, &VarnPortWatcher::portAdded, watcher,
                [record](const VarnPortInfo &info) { record(QStringLiteral("added ") + nodeName(info)); },
                Qt::DirectConnection);
            QObject::connect(
                watcher, &VarnPortWatcher::portRemoved, watcher,
                [record](const VarnPortInfo &info) { record(QStringLiteral("removed ") + nodeName(info)); },
                Qt::DirectConnection);
            QObject::connect(
                watcher, &QObject::destroyed, [this, index] {
                    const std::lock_guard<std::mutex> guard(lock);
                    gone_[index] = true;
                    if (std::all_of(gone_.begin(), gone_.end(), [](bool gone) { return gone; }))
                        QThread::currentThread()->quit();
                });
            watchers_.push_back(watcher);
        }
        QObject::connect(
            &worker, &QThread::started, &worker, [this] { started_ = true; }, Qt::DirectConnection);
    }

    // Whatever a failed test left is deleted in the worker as well; a worker
    // that never ran leaves the watchers to be deleted here.
    ~WatchersInAThread()
    {
        if (!started_) {
            for (VarnPortWatcher *watcher : watchers_)
                delete watcher;
            return;
        }
        for (int index = 0; index < int(watchers_.size()); ++index) {
            if (!gone(index))
                watchers_[index]->deleteLater();
        }
        if (!worker.wait(patience))
            qFatal("the watchers' worker did not end");
    }

    WatchersInAThread(const WatchersInAThread &) = delete;
    WatchersInAThread &operator=(const WatchersInAThread &) = delete;

    bool start(int timeout)
    {
        worker.start();
        return QTest::qWaitFor([this] { return started_.load(); }, timeout);
    }

    // Deletes the watcher in the worker; gone() says when.
    void destroy(int index) { watchers_[index]->deleteLater(); }
    bool gone(int index) const
    {
        const std::lock_guard<std::mutex> guard(lock);
        return gone_[index];
    }

    // Compared under the lock: a copy taken out would share the list that
    // the worker goes on growing, through Qt's uninstrumented reference count.
    bool reportsAre(int index, const QStringList &expected) const
    {
        const std::lock_guard<std::mutex> guard(lock);
        return reports_[index] == expected;
    }

    QThread worker;

private:
    std::vector<VarnPortWatcher *> watchers_;
    mutable std::mutex lock;
    std::vector<QStringList> reports_;
    std::vector<bool> gone_;
    std::atomic<bool> started_{false};
};

class TestPosixWatcher : public QObject
{
    Q_OBJECT

private slots:
    void reportsANodeCreatedAndRemoved();
    void aPortThatComesAndGoesAtOnce();
    void changesThatAreNoPortSayNothing();
    void aDeviceRootThatComesLater();
    void aDeviceRootMovedAway_data();
    void aDeviceRootMovedAway();
    void watchersShareOneInotifyInstance();
    void watchersOfTwoRootsHearTheirOwn();
    void watchersInTwoThreads_data();
    void watchersInTwoThreads();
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

void TestPosixWatcher::aDeviceRootMovedAway_data()
{
    QTest::addColumn<bool>("recreatedLater");
    QTest::newRow("recreated at once") << false;
    QTest::newRow("recreated while scanning") << true;
}

// The root moved away is no longer the watcher's: what changes in it says
// nothing, and the root made in its place is followed, by the scans until it
// is there.
void TestPosixWatcher::aDeviceRootMovedAway()
{
    QFETCH(bool, recreatedLater);
    const SysfsFixture fixture;
    fixture.removeNode(QStringLiteral("ttyUSB0"));
    const MessageLog log;
    VarnPortWatcher watcher;
    const Reports reports(watcher, nodeName);
    const QString old = fixture.dev + QStringLiteral(".old");

    // Both before the watcher's event loop runs again.
    QVERIFY(QDir().rename(fixture.dev, old));
    if (!recreatedLater)
        QVERIFY(QDir().mkdir(fixture.dev));
    // Its nodes went with it.
    QStringList expected{"removed ttyACM0", "removed ttyS0"};
    QTRY_COMPARE_WITH_TIMEOUT(reports, expected, patience);
    if (recreatedLater) {
        QCOMPARE(log.warnings(), QStringList{QStringLiteral("VarnPortWatcher: cannot follow %1 (No "
                                                              "such file or directory), scanning "
                                                              "every second")
                                                   .arg(fixture.dev)});
        QVERIFY(QDir().mkdir(fixture.dev));
    } else {
        QCOMPARE(log.warnings(), QStringList());
    }
    fixture.node(QStringLiteral("ttyACM0"));
    expected << "added ttyACM0";
    QTRY_COMPARE_WITH_TIMEOUT(reports, expected, patience);

    // A node made in the old root only, then one that comes and goes in the
    // new root before the loop runs again, which no scan would see.
    makeFile(old + QStringLiteral("/ttyUSB0"));
    fixture.node(QStringLiteral("ttyS0"));
    fixture.removeNode(QStringLiteral("ttyS0"));
    expected << "added ttyS0" << "removed ttyS0";
    QTRY_COMPARE_WITH_TIMEOUT(reports, expected, patience);
    // A node removed from the old root only.
    QVERIFY(QFile::remove(old + QStringLiteral("/ttyACM0")));
    QTest::qWait(quietSpell);
    QCOMPARE(reports, expected);
    QCOMPARE(nodeNames(watcher.ports()), QStringList{"ttyACM0"});
}

// More watchers than a user may start inotify instances, where the system's
// limit is within reach, share one, which goes with the last of them; each
// still sees a port that comes and goes before the loop runs again.
void TestPosixWatcher::watchersShareOneInotifyInstance()
{
    const SysfsFixture fixture;
    fixture.removeNode(QStringLiteral("ttyUSB0"));
    const MessageLog log;
    const int limit = instancesAUserMayStart();
    const int count = limit > 0 && limit <= 1024 ? limit + 1 : 64;
    const int before = inotifyInstances();
    std::vector<std::unique_ptr<VarnPortWatcher>> watchers;
    std::vector<std::unique_ptr<Reports>> reports;
    while (int(watchers.size()) < count) {
        watchers.emplace_back(new VarnPortWatcher);
        reports.emplace_back(new Reports(*watchers.back(), nodeName));
        const int instances = inotifyInstances() - before;
        QVERIFY2(instances == 1, qPrintable(QStringLiteral("%1 watchers hold %2 inotify instances")
                                                .arg(watchers.size())
                                                .arg(instances)));
    }

    fixture.node(QStringLiteral("ttyUSB0"));
    fixture.removeNode(QStringLiteral("ttyUSB0"));
    const QStringList comeAndGone{"added ttyUSB0", "removed ttyUSB0"};
    QTRY_COMPARE_WITH_TIMEOUT(reportingJust(reports, comeAndGone), count, patience);
    QCOMPARE(log.warnings(), QStringList());

    reports.clear();
    watchers.clear();
    QCOMPARE(inotifyInstances(), before);
}

// Each watcher hears its own root's events only, though both roots are
// watched through one instance.
void TestPosixWatcher::watchersOfTwoRootsHearTheirOwn()
{
    const SysfsFixture first;
    first.removeNode(QStringLiteral("ttyUSB0"));
    VarnPortWatcher firstWatcher;
    const Reports firstReports(firstWatcher, nodeName);
    const SysfsFixture second;
    second.removeNode(QStringLiteral("ttyUSB0"));
    VarnPortWatcher secondWatcher;
    const Reports secondReports(secondWatcher, nodeName);

    second.node(QStringLiteral("ttyUSB0"));
    QTRY_COMPARE_WITH_TIMEOUT(secondReports, QStringList{"added ttyUSB0"}, patience);
    compareInfo(secondReports.last, second.ftdi());
    first.removeNode(QStringLiteral("ttyACM0"));
    QTRY_COMPARE_WITH_TIMEOUT(firstReports, QStringList{"removed ttyACM0"}, patience);
    compareInfo(firstReports.last, first.acm());
    QTest::qWait(quietSpell);
    QCOMPARE(firstReports, QStringList{"removed ttyACM0"});
    QCOMPARE(secondReports, QStringList{"added ttyUSB0"});
}

void TestPosixWatcher::watchersInTwoThreads_data()
{
    // Watchers 0 and 1 live in the test's thread, 2 and 3 in a worker; all
    // four follow one root, so they share its watch descriptor.
    QTest::addColumn<QList<int>>("order");
    QTest::newRow("the test's thread's first") << QList<int>{0, 1, 2, 3};
    QTest::newRow("the worker's first") << QList<int>{3, 2, 1, 0};
    QTest::newRow("alternating") << QList<int>{2, 0, 3, 1};
}

// Watchers in two threads each report every change in their own thread;
// one destroyed, in whatever order, leaves the others reporting.
void TestPosixWatcher::watchersInTwoThreads()
{
    QFETCH(QList<int>, order);
    const SysfsFixture fixture;
    fixture.removeNode(QStringLiteral("ttyUSB0"));
    const MessageLog log;
    std::vector<std::unique_ptr<VarnPortWatcher>> here;
    std::vector<std::unique_ptr<Reports>> hereReports;
    for (int index = 0; index < 2; ++index) {
        here.emplace_back(new VarnPortWatcher);
        hereReports.emplace_back(new Reports(*here.back(), nodeName));
    }
    WatchersInAThread thread(2);
    QVERIFY(thread.start(patience));

    QList<int> living{0, 1, 2, 3};
    QStringList expected;
    const auto allHeardIt = [&] {
        return std::all_of(living.begin(), living.end(), [&](int index) {
            return index < 2 ? *hereReports[index] == expected : thread.reportsAre(index - 2, expected);
        });
    };
    for (int round = 0;; ++round) {
        // A port that comes and goes before any loop runs again.
        fixture.node(QStringLiteral("ttyUSB0"));
        fixture.removeNode(QStringLiteral("ttyUSB0"));
        expected << "added ttyUSB0" << "removed ttyUSB0";
        QStringList listening;
        for (int index : living)
            listening << QString::number(index);
        QVERIFY2(QTest::qWaitFor(allHeardIt, patience),
                 qPrintable(QStringLiteral("round %1: watchers %2 did not all report %3")
                                .arg(round)
                                .arg(listening.join(QLatin1Char(',')), expected.join(QStringLiteral(", ")))));
        if (round == order.size() - 1)
            break;
        const int going = order.at(round);
        living.removeOne(going);
        if (going < 2) {
            hereReports[going].reset();
            here[going].reset();
        } else {
            thread.destroy(going - 2);
            QTRY_VERIFY_WITH_TIMEOUT(thread.gone(going - 2), patience);
        }
    }
    QCOMPARE(log.warnings(), QStringList());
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
