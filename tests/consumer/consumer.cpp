// Exchanges one line with the far end of a pseudo-terminal through an
// installed varnport. Exits 0 when the line came back as sent.

#include "consumer_qualified.h"

#include <varnserialport.h>

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

// Plays both ends of the line in turn: the port writes the request, the far end's descriptor reads
// it and writes it back, and the port reads the echo. The version check comes first, so a mismatch
// ends the run before a terminal is opened.
int main()
{
    if (!libraryMatchesHeaders())
        return 1;

    int farEnd = -1;
    int terminal = -1;
    char name[256] = {};
    if (openpty(&farEnd, &terminal, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    termios raw{};
    tcgetattr(farEnd, &raw);
    // Outside raw mode the terminal could echo or translate bytes, such as "\n" into "\r\n".
    cfmakeraw(&raw);
    tcsetattr(farEnd, TCSANOW, &raw);

    const PortSettings settings = {BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 1000};
    VarnSerialPort port(QString::fromLocal8Bit(name), settings);
    if (!port.open(QIODevice::ReadWrite))
        return 1;
    std::printf("consumer opened %s: %s\n", name, qPrintable(describeSettings(settings)));

    const char request[] = "ping\n";
    port.write(request);
    char echoed[16] = {};
    pollfd ready = {farEnd, POLLIN, 0};
    ssize_t got = 0;
    // Ends at five bytes, the length of "ping\n", or after two seconds without input.
    while (got < 5 && poll(&ready, 1, 2000) > 0) {
        const ssize_t count = read(farEnd, echoed + got, size_t(5 - got));
        if (count <= 0)
            break;
        got += count;
    }
    if (write(farEnd, echoed, size_t(got)) != got)
        return 1;

    char line[16] = {};
    if (port.bytesAvailable() <= 0 || port.readLine(line, sizeof line) != 5)
        return 1;
    std::printf("consumer exchanged: %s", line);
    return std::strcmp(line, request) == 0 ? 0 : 1;
}
