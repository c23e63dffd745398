/*
 * Hands bytes straight to a connected socket's kernel buffer and works out whether Qt would route
 * a connection or a listener through a proxy. The two answers belong together: a direct send is
 * right just where no proxy stands between, so a caller asks the proxy question first and uses
 * sendNow() on a false answer. No state is kept between calls.
 */
#include "socketsend_p.h"

#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpServer>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

qint64 sendNow(QAbstractSocket *socket, const char *data, qint64 size)
{
#if defined(Q_OS_UNIX) && defined(MSG_NOSIGNAL) && defined(MSG_DONTWAIT)
    if (size <= 0 || socket->state() != QAbstractSocket::ConnectedState || socket->bytesToWrite() > 0)
        return 0;
    const qintptr descriptor = socket->socketDescriptor();
    if (descriptor < 0)
        return 0;
    for (;;) {
        // MSG_DONTWAIT keeps this one call from blocking, and MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the process. The count may be less
        // than size.
        const ssize_t sent =
            ::send(int(descriptor), data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return qint64(sent);
        // A full buffer, or an error the socket's own write then meets and reports.
        if (errno != EINTR)
            return 0;
    }
#else
    Q_UNUSED(socket);
    Q_UNUSED(data);
    Q_UNUSED(size);
    return 0;
#endif
}

#if QT_CONFIG(networkproxy)
namespace {

bool throughProxy(const QNetworkProxy &proxy, const QNetworkProxyQuery &query,
                  QNetworkProxy::Capability needed)
{
    // DefaultProxy means the socket or listener has no setting of its own, so the application's
    // proxy factory is asked; another type is the sole candidate.
    const QList<QNetworkProxy> proxies = proxy.type() == QNetworkProxy::DefaultProxy
        ? QNetworkProxyFactory::proxyForQuery(query)
        : QList<QNetworkProxy>{proxy};
    for (const QNetworkProxy &candidate : proxies) {
        // The first capable candidate decides, so a capable NoProxy ahead of a real proxy gives
        // false.
        if (candidate.capabilities() & needed)
            return candidate.type() != QNetworkProxy::NoProxy;
    }
    // None fits, and no connection or listener comes of it.
    return true;
}

} // namespace
#endif

bool connectsThroughProxy(const QAbstractSocket &socket, const QString &host, quint16 port)
{
#if QT_CONFIG(networkproxy)
    return throughProxy(socket.proxy(),
                        QNetworkProxyQuery(host, port, QString(), QNetworkProxyQuery::TcpSocket),
                        QNetworkProxy::TunnelingCapability);
#else
    Q_UNUSED(socket);
    Q_UNUSED(host);
    Q_UNUSED(port);
    return false;
#endif
}

bool listensThroughProxy(const QTcpServer &listener, quint16 port)
{
#if QT_CONFIG(networkproxy)
    return throughProxy(listener.proxy(), QNetworkProxyQuery(port, QString(), QNetworkProxyQuery::TcpServer),
                        QNetworkProxy::ListeningCapability);
#else
    Q_UNUSED(listener);
    Q_UNUSED(port);
    return false;
#endif
}
