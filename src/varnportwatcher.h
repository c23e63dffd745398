#ifndef VARNPORTWATCHER_H
#define VARNPORTWATCHER_H

#include "varnserialenumerator.h"

#include <QtCore/QMetaType>
#include <QtCore/QObject>

#include <memory>

class VarnPortWatcherBackend;
class VarnPortWatcherPrivate;

/*!
 * \file varnportwatcher.h
 * VarnPortWatcher, which reports serial ports as they come and go.
 */

/*!
 * Follows the machine's serial ports and says when one comes or goes. The
 * signals are emitted in the watcher's thread, from its event loop; each
 * change is reported once, and a port that comes and goes before the loop
 * runs again is still reported as added and then removed.
 *
 * Linux: follows the device root (VARNPORT_DEV_ROOT, else /dev) with inotify
 * and confirms each node with sysfs, as VarnSerialEnumerator::getPorts()
 * reads it. Windows: registers for arrivals and removals of COM-port
 * interfaces with the configuration manager; where the system cannot
 * register (before Windows 8, Wine), it scans again every second. Either
 * way, a root or registration that cannot be followed is said in a warning.
 */
class VARNPORT_EXPORT VarnPortWatcher : public QObject
{
    Q_OBJECT

public:
    //! Starts following the ports; ports() holds what getPorts() returns now.
    explicit VarnPortWatcher(QObject *parent = nullptr);
    //! Stops following the ports.
    ~VarnPortWatcher() override;

    //! The ports as the last report left them, in getPorts() order.
    QList<VarnPortInfo> ports() const;

Q_SIGNALS:
    //! The port \a info has appeared.
    void portAdded(const VarnPortInfo &info);
    //! The port \a info has gone; \a info is what portAdded() or ports() gave.
    void portRemoved(const VarnPortInfo &info);

private:
    friend class VarnPortWatcherBackend;

    std::unique_ptr<VarnPortWatcherPrivate> d;
};

Q_DECLARE_METATYPE(VarnPortInfo)

#endif
