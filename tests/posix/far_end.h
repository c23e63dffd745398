#ifndef FAR_END_H
#define FAR_END_H

// The far end of a pseudo-terminal on a thread of its own, reading what the
// port sends at a pace of its choosing, and the bytes the suites send.

#include <QtCore/QByteArray>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <poll.h>
#include <unistd.h>

// Bytes that show a reordering or a loss wherever it happens; `seed` tells
// one write's bytes from another's.
inline QByteArray pattern(qint64 size, int seed = 0)
{
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes.data()[i] = char((i * 7 + i / 251 + seed * 31) & 0xff);
    return bytes;
}

// Reads `chunk` bytes at a time, pausing `pauseMs` after each read, until
// `total` bytes came, stop() is called or nothing came for 10 s; then calls
// `onComplete` when all of `total` came.
class FarEndReader
{
public:
    FarEndReader(int master, qint64 total, qsizetype chunk = 4096, int pauseMs = 0,
                 std::function<void()> onComplete = {})
        : thread_([this, master, total, chunk, pauseMs, onComplete = std::move(onComplete)] {
              QByteArray buffer(chunk, Qt::Uninitialized);
              int silentMs = 0;
              while (count_.load() < total && !stopped_ && silentMs < 10000) {
                  pollfd request = {master, POLLIN, 0};
                  const int ready = ::poll(&request, 1, 50);
                  if (ready < 0)
                      return;
                  if (ready == 0) {
                      silentMs += 50;
                      continue;
                  }
                  const ssize_t got = ::read(master, buffer.data(), size_t(chunk));
                  if (got <= 0)
                      return;
                  silentMs = 0;
                  {
                      const std::lock_guard<std::mutex> lock(mutex_);
                      received_.append(buffer.constData(), qsizetype(got));
                  }
                  count_ += got;
                  if (pauseMs > 0)
                      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
              }
              if (count_.load() >= total && onComplete)
                  onComplete();
          })
    {
    }
    ~FarEndReader()
    {
        stop();
        join();
    }
    FarEndReader(const FarEndReader &) = delete;
    FarEndReader &operator=(const FarEndReader &) = delete;

    void stop() { stopped_ = true; }
    qint64 count() const { return count_.load(); }
    QByteArray join()
    {
        if (thread_.joinable())
            thread_.join();
        const std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    QByteArray received_;
    std::atomic<qint64> count_{0};
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

// Sends `bytes` one at a time, `gapMs` apart, as a device at about 9600 baud
// answers (one byte per millisecond); optionally after reading `request`
// from the port first, as an instrument does.
class TrickleSender
{
public:
    TrickleSender(int master, QByteArray bytes, int gapMs = 1, qsizetype request = 0)
        : thread_([this, master, bytes, gapMs, request] {
              QByteArray asked;
              while (asked.size() < request && !stopped_) {
                  pollfd wait = {master, POLLIN, 0};
                  if (::poll(&wait, 1, 50) < 0)
                      return;
                  char chunk[256];
                  if ((wait.revents & POLLIN) == 0)
                      continue;
                  const ssize_t got = ::read(master, chunk, sizeof chunk);
                  if (got <= 0)
                      return;
                  asked.append(chunk, int(got));
              }
              for (qsizetype i = 0; i < bytes.size() && !stopped_; ++i) {
                  if (::write(master, bytes.constData() + i, 1) != 1)
                      return;
                  sent_ = i + 1;
                  std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
              }
          })
    {
    }
    ~TrickleSender()
    {
        stopped_ = true;
        thread_.join();
    }
    TrickleSender(const TrickleSender &) = delete;
    TrickleSender &operator=(const TrickleSender &) = delete;

    qsizetype sent() const { return sent_.load(); }

private:
    std::atomic<bool> stopped_{false};
    std::atomic<qsizetype> sent_{0};
    std::thread thread_;
};

#endif
