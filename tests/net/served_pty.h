#ifndef SERVED_PTY_H
#define SERVED_PTY_H

// A pseudo-terminal served by VarnPortServer on 127.0.0.1, on a thread of
// its own, so that a client in the test's thread may block in its calls.
// The port and the server live in that thread; everything the test asks of
// them goes there and waits for the answer.

#include "../posix/pty_fixture.h"

#include <varnportserver.h>

#include <QtCore/QThread>

#include <functional>
#include <memory>

class ServedPty
{
public:
    // `configure` runs on the server before it listens, in its thread.
    explicit ServedPty(const std::function<void(VarnPortServer &)> &configure = {},
                       const PortSettings &settings = plainSettings(500))
    {
        thread.start();
        context->moveToThread(&thread);
        run([&] {
            port = new InspectablePort(pty.path, settings);
            server = new VarnPortServer(port);
            if (configure)
                configure(*server);
            listening = server->listen(QHostAddress::LocalHost, 0);
            tcpPort = server->serverPort();
        });
    }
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
        QMetaObject::invokeMethod(context.get(), call, Qt::BlockingQueuedConnection);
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
    QThread thread;
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    InspectablePort *port = nullptr;
    VarnPortServer *server = nullptr;
    bool listening = false;
    quint16 tcpPort = 0;
};

#endif
