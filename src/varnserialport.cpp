/*
 * Forwards construction, copying and assignment to the build's backend, which holds all the state.
 */
#include "varnserialport.h"

VarnSerialPort::VarnSerialPort()
    : VarnSerialBackend()
{
}

VarnSerialPort::VarnSerialPort(const QString &name, QueryMode mode)
    : VarnSerialBackend(name, mode)
{
}

VarnSerialPort::VarnSerialPort(const PortSettings &settings, QueryMode mode)
    : VarnSerialBackend(settings, mode)
{
}

VarnSerialPort::VarnSerialPort(const QString &name, const PortSettings &settings, QueryMode mode)
    : VarnSerialBackend(name, settings, mode)
{
}

// Without the explicit base initializer, C++ would default-construct the backend, giving a port on
// the default device.
VarnSerialPort::VarnSerialPort(const VarnSerialPort &s)
    : VarnSerialBackend(s)
{
}

VarnSerialPort &VarnSerialPort::operator=(const VarnSerialPort &s)
{
    VarnSerialBackend::operator=(s);
    return *this;
}

VarnSerialPort::~VarnSerialPort() = default;
