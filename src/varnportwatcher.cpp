#include "varnportwatcher.h"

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
    return ports_;
}

bool VarnPortWatcher::isListed(const VarnPortInfo &info) const
{
    return std::any_of(ports_.begin(), ports_.end(),
                       [&](const VarnPortInfo &listed) { return samePort(listed, info); });
}

void VarnPortWatcher::takeList(const QList<VarnPortInfo> &current)
{
    const QList<VarnPortInfo> before = ports_;
    for (const VarnPortInfo &old : before) {
        if (std::none_of(current.begin(), current.end(),
                         [&](const VarnPortInfo &now) { return samePort(now, old); }))
            removePort(old);
    }
    for (const VarnPortInfo &now : current) {
        if (!isListed(now))
            addPort(now);
    }
    ports_ = current;
}

void VarnPortWatcher::addPort(const VarnPortInfo &info)
{
    ports_.append(info);
    emit portAdded(info);
}

void VarnPortWatcher::removePort(const VarnPortInfo &info)
{
    ports_.erase(std::remove_if(ports_.begin(), ports_.end(),
                                [&](const VarnPortInfo &listed) { return samePort(listed, info); }),
                 ports_.end());
    emit portRemoved(info);
}
