// The list a VarnPortWatcher reports from and the platform's backend that
// feeds it, kept out of the installed header.
#ifndef VARNPORT_VARNPORTWATCHER_P_H
#define VARNPORT_VARNPORTWATCHER_P_H

#include "varnportwatcher.h"

#include <QtCore/QList>

#include <memory>

class VarnPortWatcherBackend;

class VarnPortWatcherPrivate
{
public:
    // Made and destroyed where the platform's backend is defined.
    explicit VarnPortWatcherPrivate(VarnPortWatcher *watcher);
    ~VarnPortWatcherPrivate();

    // Reports what left the list and what joined it, then keeps `current`.
    void takeList(const QList<VarnPortInfo> &current);
    void addPort(const VarnPortInfo &info);
    void removePort(const VarnPortInfo &info);
    bool isListed(const VarnPortInfo &info) const;

    // The watcher whose signals report the changes.
    VarnPortWatcher *const q;
    QList<VarnPortInfo> ports;
    // Declared after the list, so that it stops before the list goes.
    std::unique_ptr<VarnPortWatcherBackend> backend;
};

#endif
