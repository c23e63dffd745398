#ifndef VARNPORTSERVER_H
#define VARNPORTSERVER_H

#include "varnnetworkport.h"

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>

#include <memory>

/*!
 * \file varnportserver.h
 * VarnPortServer, which shares a local serial port over the network with
 * the telnet COM-PORT option.
 */

/*!
 * Shares one port with one network client at a time: the client's telnet
 * COM-PORT requests (speed, data bits, parity, stop bits, flow control,
 * DTR, RTS, break, purge) are applied through the port's own setters, and
 * each answer carries what the port's getters say afterwards, so a value
 * the port substitutes or refuses is what the client learns. Changes of
 * CTS, DSR, DCD and RI go to the client as they happen (looked at every
 * 20 ms, and at once on dsrChanged()), within the mask it set; line errors
 * the port reports with errorOccurred() go as line-state reports.
 *
 * One client at a time: a second one is refused with a line of text that
 * says the port is in use, and the connection is closed. Clients whose
 * address is not on the allow list, when one is set, are refused the same
 * way. RFC 2217 has no authentication: anyone who can reach the listening
 * address controls the device. listen() warns when the address is not a
 * loopback one; reach such a server through an SSH tunnel or limit it with
 * a firewall and the allow list.
 *
 * The port is opened when a client comes (in EventDriven mode, which the
 * server sets) and closed when it goes, unless keepPortOpen() is set, in
 * which case it stays open from the first client on, with its DTR and
 * settings, and what the device sends meanwhile waits for the next client
 * in the port and the driver. A port that cannot be opened refuses the
 * client with the port's reason.
 *
 * Memory per client is bounded: at most clientBufferSize() bytes wait for
 * the client, and while they do the server stops reading the port, so the
 * port's read buffer (set to the same size while serving) and the driver
 * hold the rest and flow control holds the device back. The other way, the
 * server stops reading the client while clientBufferSize() bytes wait for
 * the device, and asks the client to hold its output (FLOWCONTROL-SUSPEND)
 * until they left. A client that never reads therefore costs a bounded
 * amount of memory, whatever the device sends.
 *
 * The server and the port are used from the thread the server lives in,
 * which runs an event loop; the server does not own the port.
 */
class VARNPORT_NET_EXPORT VarnPortServer : public QObject
{
    Q_OBJECT

public:
    //! The bytes a client may have waiting each way unless set otherwise.
    static constexpr qint64 defaultClientBufferSize = 64 * 1024;

    //! A server for \a port, which must outlive it; nothing listens yet.
    explicit VarnPortServer(VarnSerialBase *port, QObject *parent = nullptr);
    //! Drops the client and stops listening; the port is closed unless kept open.
    ~VarnPortServer() override;

    //! Listens on \a address and \a port (0: any free one); false with
    //! errorString() when the address cannot be taken, or the port is open
    //! in Polling mode. An address beyond loopback is warned about.
    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    //! Stops listening and drops the client; the port as for a client that left.
    void close();
    //! Whether listen() succeeded and close() has not been called since.
    bool isListening() const;
    //! The address listened on.
    QHostAddress serverAddress() const;
    //! The TCP port listened on, the chosen one when listen() was given 0.
    quint16 serverPort() const;
    //! Why the last listen() failed.
    QString errorString() const;

    /*!
     * \name Allowed clients
     * An empty list, the default, lets any client in; otherwise only
     * clients whose address matches an entry, an address ("192.0.2.7",
     * "::1") or a subnet ("192.0.2.0/24"). An IPv4 client seen as an
     * IPv4-mapped IPv6 address matches its IPv4 entry.
     */
    //! @{
    //! Adds \a entry to the list; false, with nothing added, for a text
    //! that is no address or subnet.
    bool allowClient(const QString &entry);
    //! The entries as given.
    QStringList allowedClients() const;
    //! Empties the list, letting any client in again.
    void clearAllowedClients();
    //! @}

    //! Keeps the port open between clients (true) or closes it when the
    //! client goes (false, the default).
    void setKeepPortOpen(bool keep);
    //! Whether the port stays open between clients.
    bool keepPortOpen() const;
    //! The most bytes waiting for the client, and for the device, before
    //! the server stops reading the other side; at least 1 KiB. Applies to
    //! the next client.
    void setClientBufferSize(qint64 bytes);
    //! The per-client bound, defaultClientBufferSize unless set.
    qint64 clientBufferSize() const;

    //! Whether a client is connected.
    bool hasClient() const;
    //! The connected client's address and port ("127.0.0.1:40312"); empty without one.
    QString clientName() const;

Q_SIGNALS:
    //! The client \a peer ("address:port") was let in.
    void clientConnected(const QString &peer);
    //! The client \a peer left or was dropped; the port is closed unless kept open.
    void clientDisconnected(const QString &peer);
    //! The connection from \a peer was refused; \a reason says why.
    void clientRefused(const QString &peer, const QString &reason);

private:
    class Private;
    friend class Private;
    std::unique_ptr<Private> d;
};

#endif
