// Talks to the other end of a pseudo-terminal pair through a VarnSerialPort,
// so it runs on any Linux machine without serial hardware.

#include <varnport/varnserialport.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QTextStream>

#include <cstdio>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

QTextStream out(stdout);

void printState(VarnSerialPort &port)
{
    // The time-out has no getter, and describeSettings() leaves it out.
    const PortSettings current = {port.baudRate(), port.dataBits(), port.parity(),
                                  port.stopBits(), port.flowControl(), 0};
    out << "  settings: " << describeSettings(current) << "\n"
        << "  lineStatus() = 0x" << QString::number(port.lineStatus(), 16)
        << ", lastError() = " << port.lastError() << "\n";
    out.flush();
}

// The far end answers each line it receives with an acknowledgement.
void answerOneLine(int masterFd)
{
    QByteArray line;
    char c = 0;
    pollfd request = {masterFd, POLLIN, 0};
    while (poll(&request, 1, 2000) > 0 && read(masterFd, &c, 1) == 1) {
        line.append(c);
        if (c == '\n')
            break;
    }
    const QByteArray reply = "ack: " + line;
    if (write(masterFd, reply.constData(), size_t(reply.size())) != reply.size())
        std::perror("write to the far end");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    int masterFd = -1;
    int slaveFd = -1;
    char slaveName[256] = {};
    if (openpty(&masterFd, &slaveFd, slaveName, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    out << "pseudo-terminal pair: far end fd " << masterFd << ", port " << slaveName << "\n";

    PortSettings settings = {BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 1000};
    VarnSerialPort port(QString::fromLocal8Bit(slaveName), settings);
    if (!port.open(QIODevice::ReadWrite)) {
        out << "could not open " << slaveName << "\n";
        return 1;
    }
    // The far end must not echo or translate what the port sends.
    termios raw{};
    tcgetattr(masterFd, &raw);
    cfmakeraw(&raw);
    tcsetattr(masterFd, TCSANOW, &raw);
    out << "opened " << port.portName() << "\n";
    printState(port);

    const char *const lines[] = {"hello from varnport\n", "second line\n", "bye\n"};
    for (const char *text : lines) {
        port.write(text);
        answerOneLine(masterFd);
        char reply[128];
        const qint64 waiting = port.bytesAvailable();
        const qint64 length = port.readLine(reply, sizeof reply);
        out << "sent " << QByteArray(text).trimmed() << " | bytesAvailable() = " << waiting
            << " | readLine() = " << length << ": " << QByteArray(reply).trimmed() << "\n";
        printState(port);
    }

    port.setBaudRate(BAUD56000);
    out << "after setBaudRate(BAUD56000):\n";
    printState(port);

    port.close();
    ::close(slaveFd);
    ::close(masterFd);
    out << "closed\n";
    return 0;
}
