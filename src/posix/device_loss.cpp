// Device loss: telling a terminal that went away from a failed call, and
// what the port does once it has.

#include "posix_varnserialport.h"
#include "posix_port_p.h"
#include "varnportlogging_p.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <cerrno>
#include <poll.h>

using namespace varnposix;

namespace varnposix {

bool hungUp(int fd)
{
    pollfd request = {fd, POLLIN, 0};
    return ::poll(&request, 1, 0) > 0 && (request.revents & (POLLHUP | POLLERR | POLLNVAL));
}

bool meansDeviceGone(int fd, int error)
{
    return error == ENXIO || error == ENODEV || (error == EIO && hungUp(fd));
}

} // namespace varnposix

// The device went away. Said once; every later call fails at once, leaving
// ERR_DEVICE_REMOVED recorded, and the notifiers rest, so that a hung-up
// descriptor, readable for ever, cannot spin the port's loop: the output
// notifier here, the arrival notifier at its next call in its own thread.
// The modem-status thread ends by itself, its wait failing. The caller holds
// the port's mutex.
void Posix_VarnSerialPortPrivate::loseDevice()
{
    if (deviceLost)
        return;
    deviceLost = true;
    qCWarning(lcVarnPort, "Posix_VarnSerialPort: the device %s went away", qPrintable(q->port));
    if (kept)
        kept->clear();
    setOutputInterest(false);
    if (watch && watch->thread() == QThread::currentThread())
        watch->reader->setEnabled(false);
    q->setLastError(ERR_DEVICE_REMOVED);
}
