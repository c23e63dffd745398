#ifndef VARNNETWORKPORT_H
#define VARNNETWORKPORT_H

#include "varnserialbase.h"

#include <memory>

//! \def VARNPORT_NET_EXPORT
//! Marks what libvarnport-net exports, as VARNPORT_EXPORT does for the
//! main library.
#if defined(VARNPORT_BUILDING_NET_LIBRARY)
#  define VARNPORT_NET_EXPORT Q_DECL_EXPORT
#else
#  define VARNPORT_NET_EXPORT Q_DECL_IMPORT
#endif

/*!
 * \file varnnetworkport.h
 * A serial port on another machine, reached over TCP, and the factory that
 * gives a network port for a URL and a local port for any other name.
 */

/*!
 * A serial port that a server shares over the network, with the API of a
 * local port.
 *
 * Names: "rfc2217://host:port" (an IPv6 address in brackets,
 * "rfc2217://[::1]:2217") for a server that speaks the telnet COM-PORT
 * option, "socket://host:port" for a raw TCP port that carries bytes only.
 *
 * open() connects (within 5 s), negotiates the option, and sends every
 * stored setting, the masks for modem-line and line-error reports, and DTR
 * and RTS where they were set; it returns once the server answered them or
 * a second passed. The server's answer is the value in force, and the
 * getters report it. A setting the server refuses, changes, or leaves
 * unanswered for a second warns, naming what was asked and what holds, and
 * records ERR_BAD_HANDLE (refused or changed) or ERR_TIMEOUT (unanswered).
 * A server that does not answer the negotiation within a second is taken
 * as a raw port, with one warning, and so is a telnet server without the
 * option; a socket:// port says once at open() that settings have no effect.
 * Setters on an open port wait for the answer the same way.
 *
 * lineStatus() gives CTS, DSR, DCD and RI as the server last reported them,
 * and DTR and RTS as it last confirmed them. Line errors the server reports
 * (break, framing, parity, overrun) are recorded as ERR_BREAK, ERR_FRAMING,
 * ERR_RX_PARITY and ERR_OVERRUN. When the server asks the client to hold
 * its output, written bytes are kept (up to 64 MiB) until it lets go.
 *
 * A connection that ends while the port is open is reported as a lost
 * device, once: a warning, ERR_DEVICE_REMOVED and errorOccurred(). Reads
 * then give what had arrived and fail after it, and writes, breaks and the
 * server's settings fail, leaving that code in place. Reconnecting is the
 * application's: close() and open() again.
 *
 * Polling mode: bytesAvailable() and a read wait up to the read time-out for
 * input when none is there; a write returns once the bytes left for the
 * network, or the time-out passed without progress. No signal is emitted.
 * EventDriven mode: readyRead(), bytesWritten() and dsrChanged() come from
 * the event loop of the port's thread, never from inside a call on the port;
 * nothing waits but the setters and the waitFor...() calls.
 *
 * The port is used from the thread it lives in, as Qt's sockets are.
 */
class VARNPORT_NET_EXPORT VarnNetworkPort : public VarnSerialBase
{
    Q_OBJECT

public:
    //! A port for the URL \a url with the default settings.
    explicit VarnNetworkPort(const QString &url, QueryMode mode = Polling);
    //! Each field of \a settings goes through its setter.
    VarnNetworkPort(const QString &url, const PortSettings &settings, QueryMode mode = Polling);
    //! Closes an open port first.
    ~VarnNetworkPort() override;

    //! Whether \a nameOrUrl names a network port ("rfc2217://", "socket://").
    static bool isNetworkName(const QString &nameOrUrl);
    //! Whether the open connection carries bytes only: socket://, or a
    //! server that did not take the COM-PORT option.
    bool isRaw() const;

    bool open(QIODevice::OpenMode mode) override;
    void close() override;
    //! The bytes that arrived and were not read yet.
    qint64 size() const override;
    //! The bytes that arrived and were not read yet, QIODevice's buffer
    //! included; never waits.
    qint64 bytesAvailable() const override;

    void setBaudRate(BaudRateType baudRate) override;
    //! Any speed, sent as it is; the server's answer decides.
    void setBaudRate(qint32 bitsPerSecond) override;
    qint32 baudRateValue() const override;
    void setDataBits(DataBitsType dataBits) override;
    void setParity(ParityType parity) override;
    void setStopBits(StopBitsType stopBits) override;
    void setFlowControl(FlowType flow) override;
    void setTimeout(long millisec) override;

    //! Hands what was written to the network, waiting up to the time-out
    //! (500 ms when it is 0 or less) for as long as some of it leaves.
    void flush() override;
    //! Polling: waits up to the time-out when nothing has arrived, and
    //! returns -1 with ERR_TIMEOUT when nothing came. EventDriven: never waits.
    qint64 bytesAvailable() override;
    //! Written bytes that have not left for the network yet, those the
    //! server holds back included.
    qint64 bytesToWrite() const override;
    //! Whether a whole line has arrived.
    bool canReadLine() const override;
    //! True once bytes are there to read (after readyRead() in EventDriven
    //! mode); false after \a msecs (-1: no limit) or on a closed port.
    bool waitForReadyRead(int msecs) override;
    //! True once some written bytes left for the network; false at once when
    //! none wait, or after \a msecs.
    bool waitForBytesWritten(int msecs) override;
    void ungetChar(char c) override;
    //! Line-error codes come from the server's reports; nothing to translate.
    void translateError(ulong error) override;

    void setDtr(bool set = true) override;
    void setRts(bool set = true) override;
    ulong lineStatus() override;

    //! Stored only: the server decides who may use its port.
    void setExclusiveAccess(bool exclusive) override;
    //! Break on, a wait of \a milliseconds (250 for 0 or less), break off.
    bool sendBreak(int milliseconds) override;
    bool setBreakEnabled(bool set = true) override;
    //! Drops what the port holds and asks the server to purge its buffers:
    //! Input those from the device, Output those to it.
    bool clear(Directions directions = AllDirections) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    class Private;
    friend class Private;
    std::unique_ptr<Private> d;
};

namespace varnport {

/*!
 * A port for a name read from configuration: a VarnNetworkPort for a
 * network URL ("rfc2217://", "socket://"), a VarnSerialPort for any other
 * name, with the default settings, in query mode \a mode.
 */
VARNPORT_NET_EXPORT std::unique_ptr<VarnSerialBase>
createPort(const QString &nameOrUrl, VarnSerialBase::QueryMode mode = VarnSerialBase::Polling);
//! As createPort(const QString &, VarnSerialBase::QueryMode), each field of
//! \a settings going through the port's setter.
VARNPORT_NET_EXPORT std::unique_ptr<VarnSerialBase>
createPort(const QString &nameOrUrl, const PortSettings &settings,
           VarnSerialBase::QueryMode mode = VarnSerialBase::Polling);

} // namespace varnport

#endif
