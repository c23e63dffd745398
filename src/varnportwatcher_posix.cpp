#include "varnportwatcher.h"
#include "varnserialenumerator_posix_p.h"

#include <QtCore/QFile>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

} // namespace

class VarnPortWatcherBackend
{
public:
    explicit VarnPortWatcherBackend(VarnPortWatcher *watcher)
        : watcher_(watcher), roots_(varnsysfs::rootsFromEnvironment()),
          inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), rescan_(watcher)
    {
        QObject::connect(&rescan_, &QTimer::timeout, watcher, [this] { reconcile(); });
        rescan_.setInterval(rescanMilliseconds);
        if (inotify_.get() < 0) {
            qWarning("VarnPortWatcher: inotify refused to start (%s), scanning every second",
                     std::strerror(errno));
            rescan_.start();
            return;
        }
        notifier_.reset(new QSocketNotifier(inotify_.get(), QSocketNotifier::Read, watcher));
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, watcher,
                         [this] { readEvents(); });
        follow();
    }

private:
    // Watches the device root; where it cannot, scans every second until
    // the root can be watched again, and says so once.
    void follow()
    {
        const QByteArray root = QFile::encodeName(roots_.dev);
        if (::inotify_add_watch(inotify_.get(), root.constData(),
                                nodeAppears | nodeGoes | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR)
            >= 0) {
            rescan_.stop();
            return;
        }
        if (rescan_.isActive())
            return;
        qWarning("VarnPortWatcher: cannot follow %s (%s), scanning every second",
                 root.constData(), std::strerror(errno));
        rescan_.start();
    }

    void reconcile()
    {
        if (rescan_.isActive() && notifier_)
            follow();
        watcher_->takeList(varnsysfs::presentPorts(roots_));
    }

    // Each node that came is confirmed with sysfs as the event is read, so
    // that one gone again before the next scan is still reported once each
    // way; a scan after the batch catches what no event named.
    void readEvents()
    {
        alignas(inotify_event) char buffer[16 * 1024];
        bool rootGone = false;
        for (;;) {
            const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                const QString name = QFile::decodeName(event->len ? event->name : "");
                if (event->mask & rootGoes)
                    rootGone = true;
                else if ((event->mask & nodeAppears) && !(event->mask & IN_ISDIR))
                    nodeAppeared(name);
                else if (event->mask & nodeGoes)
                    nodeWent(roots_.dev + QLatin1Char('/') + name);
            }
        }
        if (rootGone)
            follow();
        watcher_->takeList(varnsysfs::presentPorts(roots_));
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
        if (port != inSysfs.end() && !watcher_->isListed(*port))
            watcher_->addPort(*port);
    }

    void nodeWent(const QString &node)
    {
        const QList<VarnPortInfo> listed = watcher_->ports_;
        for (const VarnPortInfo &info : listed) {
            if (info.portName == node)
                watcher_->removePort(info);
        }
    }

    VarnPortWatcher *const watcher_;
    const varnsysfs::Roots roots_;
    const Descriptor inotify_;
    // Children of the watcher as well, so that they move to its thread with it.
    QTimer rescan_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

VarnPortWatcher::VarnPortWatcher(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<VarnPortInfo>();
    // Follow first, then list: a node that comes in between is in both, and
    // reported by neither.
    backend_.reset(new VarnPortWatcherBackend(this));
    ports_ = VarnSerialEnumerator::getPorts();
}

VarnPortWatcher::~VarnPortWatcher() = default;
