#ifndef SCRIPTED_SERVER_H
#define SCRIPTED_SERVER_H

// A TCP server on a thread of its own that plays a script: a greeting for
// its one client, answers sent once the client's bytes contain a trigger,
// bytes, a hang-up and a pause in its reading on demand; it keeps all the
// client sent. It runs beside a port whose open() blocks, which an in-thread
// server could not answer. Bound to 127.0.0.1 or ::1 only.

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QList>
#include <QtCore/QPair>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

class ScriptedServer
{
public:
    explicit ScriptedServer(QByteArray greeting, bool ipv6 = false) : greeting_(std::move(greeting))
    {
        listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length;
        if (ipv6) {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        } else {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        }
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(listener_, 1) != 0)
            return;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                           : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer()
    {
        stopped_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
    }
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    quint16 port() const { return port_; }

    // Sends `answer` once, as soon as what the client sent contains `trigger`.
    void answerWhen(const QByteArray &trigger, const QByteArray &answer)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        rules_.append({trigger, answer});
    }
    void send(const QByteArray &bytes)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        outbound_ += bytes;
    }
    void hangUp() { hangUp_ = true; }
    // While held, nothing more is read: the client's bytes wait in the
    // kernel's buffers, then in the client.
    void holdReading(bool hold) { readingHeld_ = hold; }
    // Bytes written to the client so far, greeting included.
    qint64 sent() const { return sent_.load(); }

    QByteArray received() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // What the client sent, once it holds `bytes`, or after `ms`.
    QByteArray receivedContaining(const QByteArray &bytes, int ms = 5000) const
    {
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired() && !received().contains(bytes))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return received();
    }

private:
    void run()
    {
        int client = -1;
        while (!stopped_ && client < 0) {
            pollfd request{listener_, POLLIN, 0};
            if (::poll(&request, 1, 20) > 0)
                client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client < 0)
            return;
        writeAll(client, greeting_);
        while (!stopped_ && !hangUp_) {
            pollfd request{client, POLLIN, 0};
            if (readingHeld_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else if (::poll(&request, 1, 5) > 0) {
                char chunk[65536];
                const ssize_t got = ::read(client, chunk, sizeof chunk);
                if (got <= 0)
                    break;
                const std::lock_guard<std::mutex> lock(mutex_);
                received_.append(chunk, qsizetype(got));
                for (auto it = rules_.begin(); it != rules_.end();) {
                    if (received_.contains(it->first)) {
                        outbound_ += it->second;
                        it = rules_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            QByteArray pending;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                pending.swap(outbound_);
            }
            writeAll(client, pending);
        }
        ::close(client);
    }

    void writeAll(int fd, const QByteArray &bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size() && !stopped_) {
            const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += n;
            sent_ += n;
        }
    }

    QByteArray greeting_;
    int listener_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> hangUp_{false};
    std::atomic<bool> readingHeld_{false};
    std::atomic<qint64> sent_{0};
    mutable std::mutex mutex_;
    QList<QPair<QByteArray, QByteArray>> rules_;
    QByteArray outbound_;
    QByteArray received_;
};

#endif
