// One line for a port named in configuration: network or local.

#include "varnnetworkport.h"

#include <varnserialport.h>

namespace varnport {

// Picks the port class from the name alone: isNetworkName() decides between network and local, and
// the caller owns the result and has to open it.
std::unique_ptr<VarnSerialBase> createPort(const QString &nameOrUrl, VarnSerialBase::QueryMode mode)
{
    if (VarnNetworkPort::isNetworkName(nameOrUrl))
        return std::make_unique<VarnNetworkPort>(nameOrUrl, mode);
    return std::make_unique<VarnSerialPort>(nameOrUrl, mode);
}

std::unique_ptr<VarnSerialBase> createPort(const QString &nameOrUrl, const PortSettings &settings,
                                           VarnSerialBase::QueryMode mode)
{
    // The same test as in the other overload, or a name would change its port class with the
    // settings.
    if (VarnNetworkPort::isNetworkName(nameOrUrl))
        return std::make_unique<VarnNetworkPort>(nameOrUrl, settings, mode);
    return std::make_unique<VarnSerialPort>(nameOrUrl, settings, mode);
}

} // namespace varnport
