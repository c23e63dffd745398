#ifndef VARNSERIALPORT_H
#define VARNSERIALPORT_H

#include "varnport_global.h"

#if defined(VARNPORT_WINDOWS_BUILD)
#  include "win_varnserialport.h"
//! The backend of this build, Win_VarnSerialPort.
using VarnSerialBackend = Win_VarnSerialPort;
#else
#  include "posix_varnserialport.h"
//! The backend of this build, Posix_VarnSerialPort.
using VarnSerialBackend = Posix_VarnSerialPort;
#endif

/*!
 * \file varnserialport.h
 * VarnSerialPort, the port applications instantiate; includes the backend
 * header of the build.
 */

/*!
 * The port applications instantiate: the backend of this build
 * (Posix_VarnSerialPort or Win_VarnSerialPort) under one name. A program that
 * keeps to the operations of VarnSerialBase and QIODevice runs unchanged on
 * both platforms. Ports take no QObject parent; the application owns them.
 */
class VARNPORT_EXPORT VarnSerialPort : public VarnSerialBackend
{
    Q_OBJECT

public:
    //! The build's default device with the default settings.
    VarnSerialPort();
    //! The device \a name with the default settings.
    explicit VarnSerialPort(const QString &name, QueryMode mode = Polling);
    //! The default device; each field of \a settings goes through its setter,
    //! so a speed the platform lacks is stored as its substitute, silently.
    explicit VarnSerialPort(const PortSettings &settings, QueryMode mode = Polling);
    //! The device \a name; each field of \a settings goes through its setter.
    VarnSerialPort(const QString &name, const PortSettings &settings, QueryMode mode = Polling);
    //! Shares the open device of \a s; the read time-out is not copied.
    VarnSerialPort(const VarnSerialPort &s);
    //! Lets go of this port's device and shares that of \a s, as the backend does.
    VarnSerialPort &operator=(const VarnSerialPort &s);
    //! Closes an open port first.
    ~VarnSerialPort() override;
};

#endif
