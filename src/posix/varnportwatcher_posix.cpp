#include "varnportwatcher.h"
#include "varnportwatcher_p.h"
#include "varnportlogging_p.h"
#include "varnserialenumerator_posix_p.h"

#include <QtCore/QFile>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using varnsysfs::Descriptor;

constexpr int rescanMilliseconds = 1000;

constexpr uint32_t nodeAppears = IN_CREATE | IN_MOVED_TO;
constexpr uint32_t nodeGoes = IN_DELETE | IN_MOVED_FROM;
// The root itself went away or was replaced: its watch ends.
constexpr uint32_t rootGoes = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr uint32_t rootMask = nodeAppears | nodeGoes | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// As many events as the kernel queues for an instance by default; a watcher
// whose thread falls further behind loses the rest, and its scan after the
// batch finds what they said.
constexpr std::size_t mostQueued = 16384;

struct WatchEvent
{
    int wd;
    uint32_t mask;
    QString name;
};

// The events handed to one watcher, and the descriptor that the first of them
// writes to wake the watcher's notifier, in whatever thread the watcher is.
// A descriptor of its own, not Qt's event queue: the reader calls no Qt code
// and meets the watcher's thread only under the instance's lock.
struct Mailbox
{
    Mailbox() : wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), refused(wake.get() < 0 ? errno : 0) {}

    const Descriptor wake;
    // Why there is no wake descriptor, 0 if there is.
    const int refused;
    // Guarded by the instance's lock.
    std::vector<WatchEvent> pending;
    bool woken = false;
};

/*
 * One inotify instance for every watcher of the process, as the system
 * allows a user only a few (128 on Debian). A thread of its own reads it and
 * hands each event to the mailboxes of its watch descriptor. inotify gives
 * one descriptor for one directory however often it is added, so watchers of
 * the same root share it, and the last of them to let go removes it.
 */
class SharedInotify
{
public:
    // The instance, started by the first watcher that asks and ended with
    // the last; null, with the reason in `error`, where it cannot start.
    static std::shared_ptr<SharedInotify> acquire(int *error);
    ~SharedInotify();

    SharedInotify(const SharedInotify &) = delete;
    SharedInotify &operator=(const SharedInotify &) = delete;

    // The descriptor of the watch on `path`, now handing its events to
    // `mailbox` too; -1 with errno set where it cannot be watched.
    int watch(const QByteArray &path, Mailbox *mailbox);
    // The mailbox takes no more events of `wd`.
    void unwatch(int wd, Mailbox *mailbox);
    // What was handed to the mailbox since it last asked.
    std::vector<WatchEvent> take(Mailbox *mailbox);

private:
    SharedInotify(int inotify, int stop) : inotify_(inotify), stop_(stop) {}
    void readUntilStopped();
    void dispatch(const char *buffer, ssize_t size);
    void hand(Mailbox *mailbox, WatchEvent event);

    const Descriptor inotify_;
    // Written once to end the reader.
    const Descriptor stop_;
    std::mutex lock_;
    // Guarded by lock_.
    std::unordered_map<int, std::vector<Mailbox *>> mailboxes_;
    std::thread reader_;
};

std::shared_ptr<SharedInotify> SharedInotify::acquire(int *error)
{
    static std::mutex lock;
    static std::weak_ptr<SharedInotify> running;
    const std::lock_guard<std::mutex> guard(lock);
    if (std::shared_ptr<SharedInotify> shared = running.lock())
        return shared;
    const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) {
        *error = errno;
        return nullptr;
    }
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0) {
        *error = errno;
        ::close(inotify);
        return nullptr;
    }
    std::shared_ptr<SharedInotify> shared(new SharedInotify(inotify, stop));
    // The reader takes none of the process's signals, which the
    // application may mean for a thread of its own.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        shared->reader_ = std::thread([reader = shared.get()] { reader->readUntilStopped(); });
    } catch (const std::system_error &refused) {
        *error = refused.code().value();
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!shared->reader_.joinable())
        return nullptr;
    running = shared;
    return shared;
}

SharedInotify::~SharedInotify()
{
    if (!reader_.joinable())
        return;
    const uint64_t one = 1;
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader_.join();
}

int SharedInotify::watch(const QByteArray &path, Mailbox *mailbox)
{
    int wd;
    int error;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        wd = ::inotify_add_watch(inotify_.get(), path.constData(), rootMask);
        error = errno;
        if (wd >= 0) {
            std::vector<Mailbox *> &sharing = mailboxes_[wd];
            if (std::find(sharing.begin(), sharing.end(), mailbox) == sharing.end())
                sharing.push_back(mailbox);
        }
    }
    errno = error;
    return wd;
}

void SharedInotify::unwatch(int wd, Mailbox *mailbox)
{
    const std::lock_guard<std::mutex> guard(lock_);
    const auto found = mailboxes_.find(wd);
    if (found == mailboxes_.end())
        return;
    std::vector<Mailbox *> &sharing = found->second;
    sharing.erase(std::remove(sharing.begin(), sharing.end(), mailbox), sharing.end());
    if (!sharing.empty())
        return;
    mailboxes_.erase(found);
    // Fails where the kernel ended the watch itself, with the directory.
    ::inotify_rm_watch(inotify_.get(), wd);
}

std::vector<WatchEvent> SharedInotify::take(Mailbox *mailbox)
{
    std::vector<WatchEvent> taken;
    const std::lock_guard<std::mutex> guard(lock_);
    taken.swap(mailbox->pending);
    mailbox->woken = false;
    uint64_t wakes;
    while (::read(mailbox->wake.get(), &wakes, sizeof wakes) < 0 && errno == EINTR) {
    }
    return taken;
}

void SharedInotify::readUntilStopped()
{
    alignas(inotify_event) char buffer[16 * 1024];
    pollfd waitFor[] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(waitFor, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waitFor[1].revents)
            return;
        const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
        if (got > 0)
            dispatch(buffer, got);
    }
}

void SharedInotify::dispatch(const char *buffer, ssize_t size)
{
    const std::lock_guard<std::mutex> guard(lock_);
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= size;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
        at += ssize_t(sizeof(inotify_event) + event->len);
        // Lost events are every watcher's: each scans after the batch.
        if (event->mask & IN_Q_OVERFLOW) {
            for (const auto &watch : mailboxes_) {
                for (Mailbox *mailbox : watch.second)
                    hand(mailbox, {event->wd, event->mask, QString()});
            }
            continue;
        }
        const auto found = mailboxes_.find(event->wd);
        if (found == mailboxes_.end())
            continue;
        const QString name = QFile::decodeName(event->len ? event->name : "");
        for (Mailbox *mailbox : found->second)
            hand(mailbox, {event->wd, event->mask, name});
    }
}

void SharedInotify::hand(Mailbox *mailbox, WatchEvent event)
{
    if (mailbox->pending.size() < mostQueued)
        mailbox->pending.push_back(std::move(event));
    if (mailbox->woken)
        return;
    mailbox->woken = true;
    const uint64_t one = 1;
    while (::write(mailbox->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace

class VarnPortWatcherBackend
{
public:
    explicit VarnPortWatcherBackend(VarnPortWatcher *watcher)
        : watcher_(watcher), roots_(varnsysfs::rootsFromEnvironment()), rescan_(watcher)
    {
        QObject::connect(&rescan_, &QTimer::timeout, watcher, [this] { reconcile(); });
        rescan_.setInterval(rescanMilliseconds);
        int error = mailbox_.refused;
        if (!error)
            inotify_ = SharedInotify::acquire(&error);
        if (!inotify_) {
            qCWarning(lcVarnPortWatcher,
                      "VarnPortWatcher: inotify refused to start (%s), scanning every second",
                      std::strerror(error));
            rescan_.start();
            return;
        }
        notifier_.reset(new QSocketNotifier(mailbox_.wake.get(), QSocketNotifier::Read, watcher));
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, watcher,
                         [this] { readEvents(); });
        follow();
    }

    ~VarnPortWatcherBackend() { stopFollowing(); }

    VarnPortWatcherBackend(const VarnPortWatcherBackend &) = delete;
    VarnPortWatcherBackend &operator=(const VarnPortWatcherBackend &) = delete;

private:
    // Each node that came is confirmed with sysfs as the event is taken, so
    // that one gone again before the next scan is still reported once each
    // way; a scan after the batch catches what no event named.
    void readEvents()
    {
        bool rootGone = false;
        for (const WatchEvent &event : inotify_->take(&mailbox_)) {
            // A root moved away is still watched until its watch is
            // removed, and names nodes that are no longer below the root.
            if (watch_ < 0 || event.wd != watch_)
                continue;
            if (event.mask & rootGoes) {
                stopFollowing();
                rootGone = true;
            } else if ((event.mask & nodeAppears) && !(event.mask & IN_ISDIR)) {
                nodeAppeared(event.name);
            } else if (event.mask & nodeGoes) {
                nodeWent(roots_.dev + QLatin1Char('/') + event.name);
            }
        }
        if (rootGone)
            follow();
        watcher_->d->takeList(varnsysfs::presentPorts(roots_));
    }

    // Watches the device root; where it cannot, scans every second until
    // the root can be watched again, and says so once.
    void follow()
    {
        const QByteArray root = QFile::encodeName(roots_.dev);
        watch_ = inotify_->watch(root, &mailbox_);
        if (watch_ >= 0) {
            rescan_.stop();
            return;
        }
        if (rescan_.isActive())
            return;
        qCWarning(lcVarnPortWatcher,
                  "VarnPortWatcher: cannot follow %s (%s), scanning every second",
                  root.constData(), std::strerror(errno));
        rescan_.start();
    }

    void stopFollowing()
    {
        if (watch_ >= 0)
            inotify_->unwatch(watch_, &mailbox_);
        watch_ = -1;
    }

    void reconcile()
    {
        if (rescan_.isActive() && inotify_)
            follow();
        watcher_->d->takeList(varnsysfs::presentPorts(roots_));
    }

    void nodeAppeared(const QString &name)
    {
        // Most nodes are no tty at all; those are not worth a scan.
        const QString classEntry = roots_.sysfs + QStringLiteral("/class/tty/") + name;
        struct stat info{};
        if (::lstat(QFile::encodeName(classEntry).constData(), &info) != 0)
            return;
        const QString node = roots_.dev + QLatin1Char('/') + name;
        const QList<VarnPortInfo> inSysfs = varnsysfs::portsInSysfs(roots_);
        const auto port = std::find_if(inSysfs.begin(), inSysfs.end(),
                                       [&](const VarnPortInfo &info) { return info.portName == node; });
        if (port != inSysfs.end() && !watcher_->d->isListed(*port))
            watcher_->d->addPort(*port);
    }

    void nodeWent(const QString &node)
    {
        const QList<VarnPortInfo> listed = watcher_->d->ports;
        for (const VarnPortInfo &info : listed) {
            if (info.portName == node)
                watcher_->d->removePort(info);
        }
    }

    VarnPortWatcher *const watcher_;
    const varnsysfs::Roots roots_;
    // Outlives the mailbox, which it may hand events to until the watcher
    // stops following.
    std::shared_ptr<SharedInotify> inotify_;
    Mailbox mailbox_;
    // Children of the watcher as well, so that they move to its thread with it.
    QTimer rescan_;
    std::unique_ptr<QSocketNotifier> notifier_;
    // The current root's watch descriptor; -1 while it is not followed.
    int watch_ = -1;
};

VarnPortWatcherPrivate::VarnPortWatcherPrivate(VarnPortWatcher *watcher) : q(watcher) {}

VarnPortWatcherPrivate::~VarnPortWatcherPrivate() = default;

VarnPortWatcher::VarnPortWatcher(QObject *parent)
    : QObject(parent), d(std::make_unique<VarnPortWatcherPrivate>(this))
{
    qRegisterMetaType<VarnPortInfo>();
    // Follow first, then list: a node that comes in between is in both, and
    // reported by neither.
    d->backend.reset(new VarnPortWatcherBackend(this));
    d->ports = VarnSerialEnumerator::getPorts();
}

VarnPortWatcher::~VarnPortWatcher() = default;
