/*
 * Compares a full scan with the kept list and signals the differences. takeList() works through
 * removePort() and addPort(), which update the list before they emit, so a slot calling ports()
 * sees the change.
 */
#include "varnportwatcher.h"
#include "varnportwatcher_p.h"

#include <algorithm>

namespace {

// The node and the device behind it tell ports apart: the same node on
// another device is another port.
bool samePort(const VarnPortInfo &a, const VarnPortInfo &b)
{
    return a.portName == b.portName && a.physName == b.physName;
}

} // namespace

QList<VarnPortInfo> VarnPortWatcher::ports() const
{
    return d->ports;
}

bool VarnPortWatcherPrivate::isListed(const VarnPortInfo &info) const
{
    return std::any_of(ports.begin(), ports.end(),
                       [&](const VarnPortInfo &listed) { return samePort(listed, info); });
}

void VarnPortWatcherPrivate::takeList(const QList<VarnPortInfo> &current)
{
    // A copy, because removePort() erases from ports during the loop.
    const QList<VarnPortInfo> before = ports;
    for (const VarnPortInfo &old : before) {
        if (std::none_of(current.begin(), current.end(),
                         [&](const VarnPortInfo &now) { return samePort(now, old); }))
            removePort(old);
    }
    // Removals came first, so a node now on another device is reported gone before it is added.
    for (const VarnPortInfo &now : current) {
        if (!isListed(now))
            addPort(now);
    }
    // Takes the scan's order, since addPort() only appends.
    ports = current;
}

void VarnPortWatcherPrivate::addPort(const VarnPortInfo &info)
{
    ports.append(info);
    emit q->portAdded(info);
}

// `info` must not be an element of ports: erasing shifts those, and the signal still reads it.
void VarnPortWatcherPrivate::removePort(const VarnPortInfo &info)
{
    ports.erase(std::remove_if(ports.begin(), ports.end(),
                               [&](const VarnPortInfo &listed) { return samePort(listed, info); }),
                ports.end());
    emit q->portRemoved(info);
}
