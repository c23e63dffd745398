#ifndef VARNSERIALPORT_H
#define VARNSERIALPORT_H

#include "varnport_global.h"

#if defined(VARNPORT_WINDOWS_BUILD)
#  include "win_varnserialport.h"
using VarnSerialBackend = Win_VarnSerialPort;
#else
#  include "posix_varnserialport.h"
using VarnSerialBackend = Posix_VarnSerialPort;
#endif

// The port applications instantiate: the backend of this build under one name.
class VARNPORT_EXPORT VarnSerialPort : public VarnSerialBackend
{
    Q_OBJECT

public:
    VarnSerialPort();
    explicit VarnSerialPort(const QString &name, QueryMode mode = Polling);
    explicit VarnSerialPort(const PortSettings &settings, QueryMode mode = Polling);
    VarnSerialPort(const QString &name, const PortSettings &settings, QueryMode mode = Polling);
    VarnSerialPort(const VarnSerialPort &s);
    VarnSerialPort &operator=(const VarnSerialPort &s);
    ~VarnSerialPort() override;
};

#endif
