#include "varnportwatcher.h"
#include "varnportwatcher_p.h"
#include "varnportlogging_p.h"

#include <QtCore/QTimer>

#include <windows.h>
#include <cfgmgr32.h>

#include <atomic>
#include <cstring>

namespace {

// COM-port interfaces, the class the enumerator lists.
const GUID comPortInterface = {0x86E0D1E0, 0x8089, 0x11D0,
                               {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

const WCHAR configurationManager[] = {'c', 'f', 'g', 'm', 'g', 'r', '3', '2',
                                      '.', 'd', 'l', 'l', 0};

using RegisterNotification = CONFIGRET(WINAPI *)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK,
                                                 PHCMNOTIFICATION);
using UnregisterNotification = CONFIGRET(WINAPI *)(HCMNOTIFICATION);

// The cast back from what GetProcAddress returns, through the one function
// type that converts to every other without a warning.
template <class Function>
Function procedure(HMODULE module, const char *name)
{
    return reinterpret_cast<Function>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(module, name)));
}

constexpr int rescanMilliseconds = 1000;
// A removal is reported by the system before every scan leaves the port out.
constexpr int settleMilliseconds = 1000;

} // namespace

class VarnPortWatcherBackend
{
public:
    explicit VarnPortWatcherBackend(VarnPortWatcher *watcher)
        : watcher_(watcher), rescan_(watcher), settle_(watcher)
    {
        QObject::connect(&rescan_, &QTimer::timeout, watcher, [this] { scanNow(); });
        rescan_.setInterval(rescanMilliseconds);
        settle_.setSingleShot(true);
        settle_.setInterval(settleMilliseconds);
        QObject::connect(&settle_, &QTimer::timeout, watcher, [this] { scanNow(); });
        if (!registerForChanges())
            rescan_.start();
    }

    ~VarnPortWatcherBackend()
    {
        // Waits for a callback in progress, so none reaches a watcher that is gone.
        if (registration_)
            unregister_(registration_);
        if (module_)
            FreeLibrary(module_);
    }

    VarnPortWatcherBackend(const VarnPortWatcherBackend &) = delete;
    VarnPortWatcherBackend &operator=(const VarnPortWatcherBackend &) = delete;

private:
    // The calls exist from Windows 8 on, so they are looked up, not linked:
    // the library still loads where they are missing, and scans instead.
    bool registerForChanges()
    {
        module_ = LoadLibraryW(configurationManager);
        if (!module_) {
            qCWarning(lcVarnPortWatcher,
                      "VarnPortWatcher: cfgmgr32.dll did not load (system error %lu), scanning "
                      "every second",
                      static_cast<unsigned long>(GetLastError()));
            return false;
        }
        const auto registerNotification =
            procedure<RegisterNotification>(module_, "CM_Register_Notification");
        unregister_ = procedure<UnregisterNotification>(module_, "CM_Unregister_Notification");
        if (!registerNotification || !unregister_) {
            qCWarning(lcVarnPortWatcher,
                      "VarnPortWatcher: this system has no device notifications, scanning every "
                      "second");
            return false;
        }
        CM_NOTIFY_FILTER filter;
        std::memset(&filter, 0, sizeof filter);
        filter.cbSize = sizeof filter;
        filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
        filter.u.DeviceInterface.ClassGuid = comPortInterface;
        const CONFIGRET result =
            registerNotification(&filter, this, &VarnPortWatcherBackend::changed, &registration_);
        if (result != CR_SUCCESS) {
            registration_ = nullptr;
            qCWarning(lcVarnPortWatcher,
                      "VarnPortWatcher: the system refused to notify port changes (CONFIGRET "
                      "0x%lx), scanning every second",
                      static_cast<unsigned long>(result));
            return false;
        }
        return true;
    }

    void scanNow()
    {
        const quint64 scan = ++scansStarted_;
        take(scan, VarnSerialEnumerator::getPorts());
    }

    // Scans run in the watcher's thread and in the system's: a list older
    // than one already taken would bring back a port that has gone.
    void take(quint64 scan, const QList<VarnPortInfo> &ports)
    {
        if (scan < newestTaken_)
            return;
        newestTaken_ = scan;
        watcher_->d->takeList(ports);
    }

    // Runs on a thread of the system's. The scan is made here, while an
    // arriving port is surely listed, and reported in the watcher's thread;
    // so a port that comes and goes at once is still reported each way.
    static DWORD CALLBACK changed(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                  PCM_NOTIFY_EVENT_DATA, DWORD)
    {
        if (action != CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL
            && action != CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL)
            return ERROR_SUCCESS;
        // The backend, not the watcher: a callback may come before the
        // watcher holds its backend.
        auto *backend = static_cast<VarnPortWatcherBackend *>(context);
        const quint64 scan = ++backend->scansStarted_;
        const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
        const bool removal = action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL;
        // Queued to the watcher, which drops it if it is gone by then.
        QMetaObject::invokeMethod(
            backend->watcher_,
            [backend, scan, ports, removal] {
                backend->take(scan, ports);
                if (removal)
                    backend->settle_.start();
            },
            Qt::QueuedConnection);
        return ERROR_SUCCESS;
    }

    VarnPortWatcher *const watcher_;
    HMODULE module_ = nullptr;
    UnregisterNotification unregister_ = nullptr;
    HCMNOTIFICATION registration_ = nullptr;
    // Numbers the scans as they start, in any thread; the watcher's thread
    // takes only lists newer than the last one it took.
    std::atomic<quint64> scansStarted_{0};
    quint64 newestTaken_ = 0;
    // Children of the watcher as well, so that they move to its thread with it.
    QTimer rescan_;
    QTimer settle_;
};

VarnPortWatcherPrivate::VarnPortWatcherPrivate(VarnPortWatcher *watcher) : q(watcher) {}

VarnPortWatcherPrivate::~VarnPortWatcherPrivate() = default;

VarnPortWatcher::VarnPortWatcher(QObject *parent)
    : QObject(parent), d(std::make_unique<VarnPortWatcherPrivate>(this))
{
    qRegisterMetaType<VarnPortInfo>();
    // Register first, then list: a port that comes in between is in both, and
    // reported by neither.
    d->backend.reset(new VarnPortWatcherBackend(this));
    d->ports = VarnSerialEnumerator::getPorts();
}

VarnPortWatcher::~VarnPortWatcher() = default;
