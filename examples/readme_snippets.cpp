// The examples of README.md, each between its two markers: the README shows
// the lines between them (an #include line of a README example stands at the
// top of this file), and tests/examples/tst_readme runs them against a
// pseudo-terminal named ttyUSB0 below the device root.

#include "readme_snippets.h"

#include <varnnetworkport.h>
#include <varnportserver.h>
#include <varnportwatcher.h>
#include <varnserialport.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDebug>

namespace readme {

void requestResponse()
{
//! [request-response]
PortSettings settings = {BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500};
VarnSerialPort port("ttyUSB0", settings);     // /dev/ttyUSB0; EventDriven works alike
if (!port.open(QIODevice::ReadWrite))
    return;                                   // errorString() says why
port.write("*IDN?\n");
// The whole answer, within two seconds: each wait ends with the next bytes,
// so a slow line costs no CPU meanwhile.
QDeadlineTimer deadline(2000);
while (!port.canReadLine() && !deadline.hasExpired())
    port.waitForReadyRead(int(deadline.remainingTime()));
if (port.canReadLine())
    qInfo() << "got:" << port.readLine();     // one line, newline included
else
    qInfo("no answer in time");
port.setDtr(false);
if (port.lineStatus() & LINE_DSR)
    qInfo("the other side is ready");
//! [request-response]
}

void findPorts(const std::function<void(const QString &)> &open)
{
//! [find-ports]
for (const VarnPortInfo &info : VarnSerialEnumerator::getPorts()) {
    if (info.vendorId == 0x0403 && info.serialNumber == "A600ABCD")
        open(info.portName);                      // "/dev/ttyUSB0", "COM5"
}

VarnPortWatcher watcher;                          // in a thread with an event loop
QObject::connect(&watcher, &VarnPortWatcher::portAdded,
                 [](const VarnPortInfo &info) { qInfo() << "came:" << info.portName; });
QObject::connect(&watcher, &VarnPortWatcher::portRemoved,
                 [](const VarnPortInfo &info) { qInfo() << "went:" << info.portName; });
//! [find-ports]
}

qint32 openWithSettings()
{
//! [open-with-settings]
VarnSerialPort port("ttyUSB0");
port.setBaudRate(BAUD115200);
port.setFlowControl(FLOW_OFF);
port.open(QIODevice::ReadWrite | QIODevice::Unbuffered);
port.setTimeout(200);          // read time-out, applied to the open device
//! [open-with-settings]
    return port.isOpen() && port.flowControl() == FLOW_OFF && port.timeout() == 200
               ? port.baudRateValue()
               : 0;
}

void readLines(VarnSerialPort &port, const std::function<void(const QByteArray &)> &handle)
{
//! [read-lines]
// Until a second passes with nothing new; in both modes.
while (port.waitForReadyRead(1000) || port.canReadLine()) {
    while (port.canReadLine())
        handle(port.readLine());
}
//! [read-lines]
}

void eventDriven(const PortSettings &settings,
                 const std::function<void(const QByteArray &)> &handle,
                 const std::function<void(VarnSerialPort &)> &runEventLoop)
{
//! [event-driven]
VarnSerialPort port("ttyUSB0", settings, VarnSerialBase::EventDriven);
QObject::connect(&port, &QIODevice::readyRead, [&] {
    while (port.canReadLine())
        handle(port.readLine());
});
port.open(QIODevice::ReadWrite);
//! [event-driven]
    runEventLoop(port);
}

void closeWhenLost(VarnSerialPort &port)
{
//! [close-when-lost]
QObject::connect(&port, &VarnSerialBase::errorOccurred, [&](ulong error) {
    if (error == ERR_DEVICE_REMOVED)
        port.close();                        // and wait for it to come back
});
//! [close-when-lost]
}

bool anyRate(VarnSerialPort &port)
{
//! [any-rate]
port.setBaudRate(qint32(250000));        // DMX, a 3D printer
if (port.baudRateValue() != 250000) { /* the driver refused it */ }
//! [any-rate]
    return port.baudRateValue() == 250000;
}

std::unique_ptr<VarnSerialBase> openByName(const QString &name, const PortSettings &settings)
{
//! [open-by-name]
// "rfc2217://host:2217", "rfc2217://[::1]:2217", "socket://host:4000", or a local name
std::unique_ptr<VarnSerialBase> port = varnport::createPort(name, settings);
port->open(QIODevice::ReadWrite);
//! [open-by-name]
    return port;
}

void sharePort(const std::function<void()> &runEventLoop)
{
//! [share-port]
VarnSerialPort port("ttyUSB0");
VarnPortServer server(&port);          // does not own the port
server.allowClient("127.0.0.1");       // optional: who may connect
server.listen(QHostAddress::LocalHost, 2217);
//! [share-port]
    runEventLoop();
}

} // namespace readme
