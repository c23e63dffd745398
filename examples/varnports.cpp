// Lists the serial ports the library finds on this machine, one per line.

#include <varnserialenumerator.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    // Whatever the enumerator has to say about failures goes to stderr
    // through Qt's message handler.
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    if (ports.isEmpty())
        out << "no ports found\n";
    for (const VarnPortInfo &info : ports) {
        out << info.portName << ": friendName \"" << info.friendName << "\", physName \""
            << info.physName << "\", enumName \"" << info.enumName << "\"\n";
    }
    return 0;
}
