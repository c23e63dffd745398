// Exchanges one line through an installed varnport for Windows with the port
// the Wine rig names, whose far end echoes. Exits 0 when the line came back
// as sent.

#include "consumer_qualified.h"

#include <varnserialport.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>

#include <cstdio>
#include <cstring>

int main()
{
    if (!libraryMatchesHeaders())
        return 1;

    // The device path reaches every COM number; the bare name only COM1 to COM9.
    const QString name = QStringLiteral("\\\\.\\") + qEnvironmentVariable("VARNPORT_RIG_PORT");
    VarnSerialPort port(name, PortSettings{BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 1000});
    if (!port.open(QIODevice::ReadWrite)) {
        std::fprintf(stderr, "consumer: cannot open %s\n", qPrintable(name));
        return 1;
    }
    const char request[] = "ping\n";
    port.write(request);
    // bytesAvailable() never waits on Windows: the echo is awaited here.
    const QDeadlineTimer deadline(10000);
    while (port.bytesAvailable() < 5 && !deadline.hasExpired())
        QThread::msleep(5);
    char line[16] = {};
    if (port.readLine(line, sizeof line) != 5)
        return 1;
    std::printf("consumer exchanged: %s", line);
    return std::strcmp(line, request) == 0 ? 0 : 1;
}
