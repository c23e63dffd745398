/*
 * Turns a network port's name into scheme, host and port, or into a reason why it cannot. One
 * table of prefixes serves both the quick test for a network name and the full parse. The parse
 * strips the prefix, splits host from port and checks the pieces in turn; the first failure ends
 * it.
 */
#include "portaddress_p.h"

#include <QtNetwork/QHostAddress>

#include <algorithm>

namespace {

struct SchemeName
{
    const char *prefix;
    PortAddress::Scheme scheme;
};
constexpr SchemeName schemes[] = {{"rfc2217://", PortAddress::Scheme::Rfc2217},
                                  {"socket://", PortAddress::Scheme::Socket}};

const SchemeName *schemeOf(const QString &name)
{
    for (const SchemeName &s : schemes) {
        if (name.startsWith(QLatin1String(s.prefix), Qt::CaseInsensitive))
            return &s;
    }
    return nullptr;
}

std::optional<PortAddress> refuse(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

} // namespace

bool hasNetworkScheme(const QString &name)
{
    return schemeOf(name) != nullptr;
}

std::optional<PortAddress> parsePortAddress(const QString &name, QString *why)
{
    const SchemeName *scheme = schemeOf(name);
    if (!scheme)
        return refuse(why, QStringLiteral("\"%1\" is not an rfc2217:// or socket:// URL").arg(name));
    const QString rest = name.mid(int(qstrlen(scheme->prefix)));

    QString host;
    QString portText;
    if (rest.startsWith(QLatin1Char('['))) {
        const int close = rest.indexOf(QLatin1Char(']'));
        // In "[::1]:2217" the bracket closes at 4, so the host is the three characters from 1 and
        // the port starts at 6. mid() is empty at the end of the text, which catches a missing
        // colon too.
        if (close < 0 || rest.mid(close + 1, 1) != QLatin1String(":"))
            return refuse(why, QStringLiteral("\"%1\" has no port after its IPv6 address").arg(name));
        host = rest.mid(1, close - 1);
        portText = rest.mid(close + 2);
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol)
            return refuse(why, QStringLiteral("\"%1\" is no IPv6 address").arg(host));
    } else {
        // The last colon is the split, so an unbracketed "::1:80" leaves "::1" as host and is
        // caught by the colon test below.
        const int colon = rest.lastIndexOf(QLatin1Char(':'));
        if (colon < 0)
            return refuse(why, QStringLiteral("\"%1\" has no port").arg(name));
        host = rest.left(colon);
        portText = rest.mid(colon + 1);
        if (host.contains(QLatin1Char(':')))
            return refuse(why, QStringLiteral("\"%1\": an IPv6 address goes in brackets").arg(name));
    }
    if (host.isEmpty())
        return refuse(why, QStringLiteral("\"%1\" has no host").arg(name));
    if (host.contains(QLatin1Char('/')) || host.contains(QLatin1Char('@')))
        return refuse(why, QStringLiteral("\"%1\" has more than a host and a port").arg(name));

    bool isNumber = false;
    const uint port = portText.toUInt(&isNumber, 10);
    // toUInt() ignores spaces around a number, so the characters are checked as well.
    const bool digitsOnly = !portText.isEmpty()
        && std::all_of(portText.begin(), portText.end(), [](QChar c) { return c.isDigit(); });
    if (!isNumber || !digitsOnly || port == 0 || port > 65535)
        return refuse(why, QStringLiteral("\"%1\" has no port between 1 and 65535").arg(name));
    return PortAddress{scheme->scheme, host, quint16(port)};
}
