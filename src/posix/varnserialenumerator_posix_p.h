#ifndef VARNSERIALENUMERATOR_POSIX_P_H
#define VARNSERIALENUMERATOR_POSIX_P_H

// What the Linux enumerator and the port watcher share: where sysfs and the
// device nodes are, and the ports sysfs shows. Not installed.

#include "varnserialenumerator.h"

#include <unistd.h>

namespace varnsysfs {

// Closes a descriptor on every way out: of a read, or of a watcher's set-up
// and life.
class Descriptor
{
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

struct Roots
{
    QString sysfs; // "/sys", or VARNPORT_SYSFS_ROOT
    QString dev;   // "/dev", or VARNPORT_DEV_ROOT
};

Roots rootsFromEnvironment();

// Every port that sysfs shows, whether its node exists or not, unsorted.
QList<VarnPortInfo> portsInSysfs(const Roots &roots);

// True when the node is there and is not a directory.
bool nodeExists(const QString &portName);

// The ports whose node exists, in the order getPorts() promises.
QList<VarnPortInfo> presentPorts(const Roots &roots);

} // namespace varnsysfs

#endif
