// Sharing one open device between copies of a port.

#include "device_ownership_p.h"

using namespace winport;

// A copy works on the source's open device. A device carries one
// communication-event wait at a time, so the monitor stays with the port
// that opened it: the copy shares the device, not its events.
void Win_VarnSerialPortPrivate::shareDeviceOf(const Win_VarnSerialPort &s)
{
    // A source whose close() has let its device go is closed already.
    q->setOpenMode(s.d->sharedDevice ? s.openMode() : QIODevice::NotOpen);
    // A copied code is no new failure: nothing is emitted for it.
    __atomic_store_n(&q->lastErr, s.lastError(), __ATOMIC_RELAXED);
    q->setErrorString(s.errorString());
    q->port = s.port;
    q->Settings.FlowControl = s.Settings.FlowControl;
    q->Settings.Parity = s.Settings.Parity;
    q->Settings.DataBits = s.Settings.DataBits;
    q->Settings.StopBits = s.Settings.StopBits;
    q->Settings.BaudRate = s.Settings.BaudRate;
    sharedDevice = s.d->sharedDevice;
    q->Win_Handle = s.Win_Handle;
    q->Win_CommConfig = s.Win_CommConfig;
    q->Win_CommTimeouts = s.Win_CommTimeouts;
    deviceTimeouts = s.d->deviceTimeouts;
    bitsPerSecond = s.d->bitsPerSecond;
}

void Win_VarnSerialPort::setExclusiveAccess(bool exclusive)
{
    if (!exclusive)
        qCWarning(lcVarnPort,
                  "Win_VarnSerialPort: Windows opens a serial port for one program at a time; "
                  "access stays exclusive");
}
