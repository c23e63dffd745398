#ifndef SERVED_PTY_H
#define SERVED_PTY_H

// A pseudo-terminal served by VarnPortServer on 127.0.0.1, on a thread of
// its own, so that a client in the test's thread may block in its calls.
// The port and the server live in that thread; everything the test asks of
// them goes there and waits for the answer.

#include "../posix/pty_fixture.h"

#include <varnportserver.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QThread>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// Runs calls handed over from another thread, one at a time, and says when
// each is done. The call travels under a mutex of its own, which
// ThreadSanitizer sees; the posted event only wakes this object's thread,
// since QtCore's queue is not built with the sanitizer here.
class CallRunner : public QObject
{
public:
    // Runs `call` in this object's thread and returns once it has.
    void runThere(const std::function<void()> &call)
    {
        std::unique_lock<std::mutex> guard(lock);
        pending = &call;
        done = false;
        QCoreApplication::postEvent(this, new QEvent(QEvent::User));
        changed.wait(guard, [this] { return done; });
    }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != QEvent::User)
            return QObject::event(e);
        const std::function<void()> *call = nullptr;
        {
            const std::lock_guard<std::mutex> guard(lock);
            call = pending;
        }
        (*call)();
        const std::lock_guard<std::mutex> guard(lock);
        done = true;
        changed.notify_one();
        return true;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    const std::function<void()> *pending = nullptr;
    bool done = false;
};

class ServedPty
{
public:
    // Serves in the test's own thread, whose event loop must then run while
    // the test waits: for clients in other processes.
    struct InTestThread
    {
    };

    // `configure` runs on the server before it listens, in its thread.
    explicit ServedPty(const std::function<void(VarnPortServer &)> &configure = {},
                       const PortSettings &settings = plainSettings(500))
    {
        // Moved before the thread runs, so no event of the move races it.
        context->moveToThread(&thread);
        thread.start();
        start(configure, settings);
    }
    explicit ServedPty(InTestThread) { start({}, plainSettings(500)); }
    ~ServedPty()
    {
        run([&] {
            delete server;
            delete port;
        });
        thread.quit();
        thread.wait();
    }
    ServedPty(const ServedPty &) = delete;
    ServedPty &operator=(const ServedPty &) = delete;

    bool isReady() const { return pty.isValid() && listening; }
    QString url() const { return QStringLiteral("rfc2217://127.0.0.1:%1").arg(tcpPort); }
    quint16 serverPort() const { return tcpPort; }

    // Runs `call` in the server's thread and returns once it has.
    void run(const std::function<void()> &call)
    {
        if (thread.isRunning())
            context->runThere(call);
        else
            call();
    }
    template <typename Result>
    Result ask(const std::function<Result(InspectablePort &, VarnPortServer &)> &question)
    {
        Result result{};
        run([&] { result = question(*port, *server); });
        return result;
    }

    PtyPair pty;

private:
    void start(const std::function<void(VarnPortServer &)> &configure, const PortSettings &settings)
    {
        run([&] {
            port = new InspectablePort(pty.path, settings);
            server = new VarnPortServer(port);
            if (configure)
                configure(*server);
            listening = server->listen(QHostAddress::LocalHost, 0);
            tcpPort = server->serverPort();
        });
    }

    QThread thread;
    std::unique_ptr<CallRunner> context = std::make_unique<CallRunner>();
    InspectablePort *port = nullptr;
    VarnPortServer *server = nullptr;
    bool listening = false;
    quint16 tcpPort = 0;
};

#endif
