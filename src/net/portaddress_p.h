#ifndef PORTADDRESS_P_H
#define PORTADDRESS_P_H

// The network port names: "rfc2217://host:port" and "socket://host:port",
// with an IPv6 address in brackets. Pure. Not installed.

#include <QtCore/QString>

#include <optional>

struct PortAddress
{
    enum class Scheme { Rfc2217, Socket };
    Scheme scheme;
    QString host; // without the brackets of an IPv6 address
    quint16 port;
};

// Whether the name starts with one of the two schemes, in any case.
bool hasNetworkScheme(const QString &name);
// The address a name gives; none, with the reason in `why`, for a name that
// is no network port name or carries more than a host and a port.
std::optional<PortAddress> parsePortAddress(const QString &name, QString *why);

#endif
