#ifndef RELIABILITY_FIXTURE_H
#define RELIABILITY_FIXTURE_H

// What the Windows reliability suites add to the fixture of the Windows
// suites: a log of every message from any thread, and a bounded wait that
// ends the process on a deadlock instead of hanging the run.

#include "win_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace reliability {

// Keeps every message, whichever thread prints it, as "type: text".
class MessageLog
{
public:
    MessageLog() : previous(qInstallMessageHandler(&MessageLog::record)) { current = this; }
    ~MessageLog()
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    QStringList take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        QStringList taken;
        taken.swap(lines);
        return taken;
    }

private:
    static void record(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        static const char *const names[] = {"debug", "warning", "critical", "fatal", "info"};
        std::lock_guard<std::mutex> lock(current->mutex);
        current->lines << QStringLiteral("%1: %2").arg(QLatin1String(names[type]), text);
    }

    static inline MessageLog *current = nullptr;
    QtMessageHandler previous;
    std::mutex mutex;
    QStringList lines;
};

// Bounds every wait of the suites: far beyond what the condition takes even
// under a sanitizer, so passing it means a thread is stuck for good.
constexpr auto deadlockBound = std::chrono::seconds(60);

// Waits for the condition; past the bound it names what it waited for and
// how things stand, and ends the process, since joining a stuck thread would
// hang the run.
inline void waitOrAbort(const char *what, const std::function<bool()> &condition,
                        const std::function<QString()> &state = {},
                        std::chrono::milliseconds bound = deadlockBound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "deadlock: still waiting for %s%s%s\n", what,
                         state ? "; " : "", state ? qPrintable(state()) : "");
            std::fflush(stderr);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace reliability

#endif
