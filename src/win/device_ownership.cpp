// Sharing one open device between copies of a port.

#include "device_ownership_p.h"

using namespace winport;

// A copy works on the source's open device. A device carries one
// communication-event wait at a time, so the monitor stays with the port
// that opened it: the copy shares the device, not its events.
void Win_VarnSerialPort::shareDeviceOf(const Win_VarnSerialPort &s)
{
    // A source whose close() has let its device go is closed already.
    setOpenMode(s.d->sharedDevice ? s.openMode() : QIODevice::NotOpen);
    // A copied code is no new failure: nothing is emitted for it.
    __atomic_store_n(&lastErr, s.lastError(), __ATOMIC_RELAXED);
    setErrorString(s.errorString());
    port = s.port;
    Settings.FlowControl = s.Settings.FlowControl;
    Settings.Parity = s.Settings.Parity;
    Settings.DataBits = s.Settings.DataBits;
    Settings.StopBits = s.Settings.StopBits;
    Settings.BaudRate = s.Settings.BaudRate;
    d->sharedDevice = s.d->sharedDevice;
    Win_Handle = s.Win_Handle;
    Win_CommConfig = s.Win_CommConfig;
    Win_CommTimeouts = s.Win_CommTimeouts;
    d->deviceTimeouts = s.d->deviceTimeouts;
    d->bitsPerSecond = s.d->bitsPerSecond;
}

void Win_VarnSerialPort::setExclusiveAccess(bool exclusive)
{
    if (!exclusive)
        qCWarning(lcVarnPort,
                  "Win_VarnSerialPort: Windows opens a serial port for one program at a time; "
                  "access stays exclusive");
}
