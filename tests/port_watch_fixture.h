#ifndef PORT_WATCH_FIXTURE_H
#define PORT_WATCH_FIXTURE_H

// What the port discovery suites of both platforms record: the messages the
// library prints, a watcher's reports, and a watcher that runs in a worker
// thread of its own.

#include "message_log.h"

#include <varnportwatcher.h>

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtTest>

#include <atomic>
#include <mutex>

// Patience for a report: far beyond what inotify or the one-second scans
// take, for loaded machines.
constexpr int patience = 5000;
// How long a test listens for reports that must not come.
constexpr int quietSpell = 1500;

// How a test names a port in its lists: the name to open, or part of it.
using PortNaming = QString (*)(const VarnPortInfo &);

inline QString nameToOpen(const VarnPortInfo &info)
{
    return info.portName;
}

inline QStringList portNames(const QList<VarnPortInfo> &ports, PortNaming name = nameToOpen)
{
    QStringList names;
    for (const VarnPortInfo &info : ports)
        names << name(info);
    return names;
}


// Every report of a watcher, in order, as "added COM7" or "removed ttyUSB0":
// the port as `name` gives it.
class Reports : public QStringList
{
public:
    explicit Reports(VarnPortWatcher &watcher, PortNaming name = nameToOpen)
    {
        QObject::connect(&watcher, &VarnPortWatcher::portAdded, [this, name](const VarnPortInfo &info) {
            append(QStringLiteral("added ") + name(info));
            last = info;
        });
        QObject::connect(&watcher, &VarnPortWatcher::portRemoved, [this, name](const VarnPortInfo &info) {
            append(QStringLiteral("removed ") + name(info));
            last = info;
        });
    }

    VarnPortInfo last;
};

// A watcher moved to a worker thread of its own, and the additions it
// reports there. The worker ends itself at the first.
class WatcherInAThread
{
public:
    WatcherInAThread() : watcher(new VarnPortWatcher)
    {
        watcher->moveToThread(&worker);
        QObject::connect(&worker, &QThread::finished, watcher, &QObject::deleteLater);
        // Taken in the worker under a lock of the test's own: ThreadSanitizer
        // cannot see the locks with which Qt would hand a queued call across.
        QObject::connect(
            watcher, &VarnPortWatcher::portAdded, watcher,
            [this](const VarnPortInfo &info) {
                const std::lock_guard<std::mutex> guard(lock);
                reportedIn_ = QThread::currentThread();
                // The worker ends itself: a quit() from the test's thread would
                // reach it through Qt's code, unseen by ThreadSanitizer.
                reportedIn_->quit();
                received_ << info;
            },
            Qt::DirectConnection);
        QObject::connect(
            &worker, &QThread::started, &worker, [this] { started = true; }, Qt::DirectConnection);
    }

    // A test that failed before the first report still ends the worker; a
    // worker that never ran leaves the watcher to be deleted here.
    ~WatcherInAThread()
    {
        worker.quit();
        worker.wait();
        if (!worker.isFinished())
            delete watcher;
    }

    WatcherInAThread(const WatcherInAThread &) = delete;
    WatcherInAThread &operator=(const WatcherInAThread &) = delete;

    // Starts the worker; true once it runs. Its event dispatcher exists once
    // it has started; waiting for that here shows ThreadSanitizer what Qt
    // orders in code it cannot see, before anything (such as the emulated
    // layer's callback thread) posts to the worker.
    bool start(int timeout)
    {
        worker.start();
        return QTest::qWaitFor([this] { return started.load(); }, timeout);
    }

    // True once the worker has ended.
    bool finished(int timeout) { return worker.wait(timeout); }

    QList<VarnPortInfo> received() const
    {
        const std::lock_guard<std::mutex> guard(lock);
        return received_;
    }
    QThread *reportedIn() const
    {
        const std::lock_guard<std::mutex> guard(lock);
        return reportedIn_;
    }

    QThread worker;

private:
    VarnPortWatcher *const watcher;
    mutable std::mutex lock;
    QThread *reportedIn_ = nullptr;
    QList<VarnPortInfo> received_;
    std::atomic<bool> started{false};
};

#endif
