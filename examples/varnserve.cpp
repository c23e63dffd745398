// Shares one serial port over the network with the telnet COM-PORT option,
// to one client at a time, until interrupted.

#include <varnportserver.h>
#include <varnportversion.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QTextStream>

#include <cstdio>
#include <optional>

namespace {

// What parseListen() makes of a --listen value and main() hands to listen(). Port 0 is valid here
// and asks for a free port.
struct ListenAddress
{
    QHostAddress address;
    quint16 port;
};

// "127.0.0.1:2217", "[::1]:2217", "localhost:2217" or "0.0.0.0:2217".
std::optional<ListenAddress> parseListen(const QString &text)
{
    // The last colon parts host from port, since an IPv6 host has colons of its own: "[::1]:2217"
    // splits into "[::1]" and "2217".
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    // Refuses both a text without a colon (-1) and one with nothing before it (0), such as
    // ":2217".
    if (colon <= 0)
        return std::nullopt;
    QString host = text.left(colon);
    bool numeric = false;
    // toUInt() clears the flag for an empty, negative or non-numeric port. The upper bound has to
    // be checked before the cast to quint16 below, which would turn 65536 into 0.
    const uint port = text.mid(colon + 1).toUInt(&numeric);
    if (!numeric || port > 65535)
        return std::nullopt;
    // Brackets are stripped because setAddress() takes the bare address. Without them "::1:2217"
    // could be an address alone or an address with a port, so it is refused.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(QLatin1Char(':')))
        return std::nullopt; // an IPv6 address goes in brackets
    QHostAddress address;
    // setAddress() parses numeric addresses and looks up no names, so this one name is mapped by
    // hand, to the IPv4 loopback 127.0.0.1.
    if (host == QLatin1String("localhost"))
        address = QHostAddress(QHostAddress::LocalHost);
    else if (!address.setAddress(host))
        return std::nullopt;
    return ListenAddress{address, quint16(port)};
}

QString urlOf(const QHostAddress &address, quint16 port)
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QStringLiteral("[%1]").arg(address.toString())
        : address.toString();
    return QStringLiteral("rfc2217://%1:%2").arg(host).arg(port);
}

} // namespace

// Checks the command line, sets up the server, then listens and runs the event loop. Exit code 2
// means a bad argument, 1 that listening failed; otherwise the code is the event loop's.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("varnserve"));
    QCoreApplication::setApplicationVersion(
        QStringLiteral("%1 (library %2, Qt %3)")
            .arg(QLatin1String(VARNPORT_VERSION_STR), QLatin1String(varnportVersion()),
                 QLatin1String(qVersion())));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Shares PORT over the network with the telnet COM-PORT option (RFC 2217), to one client "
        "at a time. It listens on 127.0.0.1:2217 unless told otherwise. RFC 2217 has no "
        "authentication: anyone who can reach the address controls the device, so listen beyond "
        "loopback only behind an SSH tunnel or a firewall, with --allow."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("PORT"), QStringLiteral("The port to share."));
    const QCommandLineOption listenOption(
        QStringLiteral("listen"),
        QStringLiteral("Listen on ADDR:PORT ([v6]:PORT for IPv6; port 0 picks a free one)."),
        QStringLiteral("ADDR:PORT"), QStringLiteral("127.0.0.1:2217"));
    const QCommandLineOption allowOption(
        QStringLiteral("allow"),
        QStringLiteral("Let in only clients from ADDR or ADDR/PREFIX (repeat or separate with "
                       "commas); others are refused."),
        QStringLiteral("ADDR"));
    const QCommandLineOption keepOpenOption(
        QStringLiteral("keep-open"),
        QStringLiteral("Keep PORT open between clients, with its DTR and settings."));
    const QCommandLineOption bufferOption(
        QStringLiteral("buffer"),
        QStringLiteral("Bytes that may wait for the client, and for the device, before the other "
                       "side is held back."),
        QStringLiteral("BYTES"), QString::number(VarnPortServer::defaultClientBufferSize));
    parser.addOptions({listenOption, allowOption, keepOpenOption, bufferOption});
    // Ends the program itself for --help, --version or an unknown option, so the checks below see
    // only options declared above.
    parser.process(app);

    QTextStream err(stderr);
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1) {
        err << "varnserve: give one PORT to share (varnserve --help)\n";
        return 2;
    }
    // Without --listen, value() returns the option's default, which takes the same path through
    // the parser.
    const std::optional<ListenAddress> where = parseListen(parser.value(listenOption));
    if (!where) {
        err << "varnserve: --listen " << parser.value(listenOption)
            << " is no ADDR:PORT (an IPv6 address goes in brackets)\n";
        return 2;
    }
    bool numeric = false;
    // Parsed as a signed number, so a negative size fails the minimum of 1024 rather than wrapping
    // to a huge one.
    const qint64 buffer = parser.value(bufferOption).toLongLong(&numeric);
    if (!numeric || buffer < 1024) {
        err << "varnserve: --buffer takes a number of bytes, 1024 or more\n";
        return 2;
    }

    // The server gets a plain pointer and does not own the port. Declared in this order, the
    // server is destroyed first and the port outlives it.
    std::unique_ptr<VarnSerialBase> port = varnport::createPort(positional.first());
    VarnPortServer server(port.get());
    server.setKeepPortOpen(parser.isSet(keepOpenOption));
    server.setClientBufferSize(buffer);
    for (const QString &list : parser.values(allowOption)) {
        for (const QString &entry : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (!server.allowClient(entry)) {
                err << "varnserve: --allow " << entry << " is no address or ADDR/PREFIX\n";
                return 2;
            }
        }
    }

    QTextStream out(stdout);
    QObject::connect(&server, &VarnPortServer::clientConnected, &app, [&out](const QString &peer) {
        out << "varnserve: " << peer << " connected\n";
        // Flushed at once, since the stream would otherwise hold the line back while the event
        // loop runs.
        out.flush();
    });
    QObject::connect(&server, &VarnPortServer::clientDisconnected, &app, [&out](const QString &peer) {
        out << "varnserve: " << peer << " left\n";
        out.flush();
    });
    QObject::connect(&server, &VarnPortServer::clientRefused, &app,
                     [&out](const QString &peer, const QString &reason) {
                         out << "varnserve: refused " << peer << ": " << reason << "\n";
                         out.flush();
                     });
    if (!server.listen(where->address, where->port)) {
        err << "varnserve: " << server.errorString() << "\n";
        return 1;
    }
    // Asks the server for its address and port instead of printing the requested ones: with port 0
    // the real number is known only after listen().
    out << "varnserve: serving " << positional.first() << " on "
        << urlOf(server.serverAddress(), server.serverPort()) << "\n";
    out.flush();
    return app.exec();
}
