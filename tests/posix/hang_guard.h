#ifndef HANG_GUARD_H
#define HANG_GUARD_H

// Bounds for test steps that can deadlock. A test function that may hang runs
// in a child: the test executable started again for that one function and
// data row, killed after a bound, so the suite goes on and reports the hang
// as a failure. Inside the child, a step that must return is run on a thread
// of its own; when it does not return in time the child says so and ends at
// once, since the step still runs with the test's locals.

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace hangGuard {

inline const char *childMarker()
{
    return "VARNPORT_TEST_IN_CHILD";
}

inline bool inChild()
{
    return qEnvironmentVariableIsSet(childMarker());
}

// The child's report without QtTest's bookkeeping lines.
inline QString reportOf(const QByteArray &output)
{
    QStringList kept;
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith("PASS ") || line.startsWith("Config:") || line.startsWith("*****")
            || line.startsWith("Totals:") || line.trimmed().isEmpty())
            continue;
        kept << QString::fromLocal8Bit(line);
    }
    return kept.join(QLatin1Char('\n'));
}

// Runs the current test function and data row in a child and passes, fails
// or skips as it did; a child still running after `boundMs` is killed and the
// hang reported.
inline void runCurrentTestInChild(int boundMs)
{
    QString selection = QString::fromLatin1(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        selection += QLatin1Char(':') + QString::fromLocal8Bit(QTest::currentDataTag());
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childMarker()), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {selection});
    if (!child.waitForStarted(10000))
        QFAIL("the child running the test did not start");
    if (!child.waitForFinished(boundMs)) {
        child.kill();
        child.waitForFinished(10000);
        const QString report = reportOf(child.readAll());
        QFAIL(qPrintable(QStringLiteral("hang detected: %1 did not finish within %2 ms\n%3")
                             .arg(selection)
                             .arg(boundMs)
                             .arg(report)));
    }
    const QByteArray output = child.readAll();
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        QFAIL(qPrintable(QStringLiteral("in the child (exit %1):\n%2")
                             .arg(child.exitStatus() == QProcess::NormalExit
                                      ? QString::number(child.exitCode())
                                      : QStringLiteral("crashed"))
                             .arg(reportOf(output))));
    if (output.contains("\nSKIP "))
        QSKIP(qPrintable(reportOf(output)));
}

// Ends a child whose step did not return: nothing after it can run safely.
[[noreturn]] inline void reportHang(const char *what, int boundMs)
{
    std::fprintf(stderr, "hang detected: %s did not return within %d ms\n", what, boundMs);
    std::fflush(stderr);
    std::_Exit(3);
}

// A call on a thread of its own whose end the test can wait for with a bound.
class Background
{
public:
    explicit Background(std::function<void()> call)
        : thread_([this, call = std::move(call)] {
              call();
              const std::lock_guard<std::mutex> lock(mutex_);
              finished_ = true;
              changed_.notify_all();
          })
    {
    }
    ~Background()
    {
        if (thread_.joinable())
            thread_.join();
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    bool finishedWithin(int boundMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool finished = changed_.wait_for(lock, std::chrono::milliseconds(boundMs),
                                                [this] { return finished_; });
        lock.unlock();
        if (finished)
            thread_.join();
        return finished;
    }
    bool running()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return !finished_;
    }
    // In a child only: a call that has not returned ends the child.
    void expectFinished(int boundMs, const char *what)
    {
        if (!finishedWithin(boundMs))
            reportHang(what, boundMs);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    std::thread thread_;
};

// In a child only: ends the child when it is still armed after `boundMs`,
// for a step that runs on the test's own thread (an event loop whose slot
// may deadlock).
class Watchdog
{
public:
    Watchdog(int boundMs, const char *what)
        : thread_([this, boundMs, what] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!changed_.wait_for(lock, std::chrono::milliseconds(boundMs),
                                     [this] { return disarmed_; }))
                  reportHang(what, boundMs);
          })
    {
    }
    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            disarmed_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool disarmed_ = false;
    std::thread thread_;
};

// In a child only: runs `call` and ends the child when it has not returned
// after `boundMs`.
inline void finishWithin(int boundMs, const char *what, std::function<void()> call)
{
    Background background(std::move(call));
    background.expectFinished(boundMs, what);
}

} // namespace hangGuard

// The test function runs in a child, started here, from this line on.
#define RUN_IN_CHILD(boundMs)                                                                      \
    do {                                                                                           \
        if (!hangGuard::inChild()) {                                                               \
            hangGuard::runCurrentTestInChild(boundMs);                                             \
            return;                                                                                \
        }                                                                                          \
    } while (false)

#endif
