#ifndef SOCKETSEND_P_H
#define SOCKETSEND_P_H

// Bytes handed to a connected TCP socket's kernel buffer at once. A write
// through QTcpSocket's own queue turns its write notifier on and then off,
// which wakes the thread's event loop twice, and leaves the bytes for a later
// turn of that loop unless the writer flushes. Not installed.

#include <QtCore/QtGlobal>

QT_BEGIN_NAMESPACE
class QAbstractSocket;
class QString;
class QTcpServer;
QT_END_NAMESPACE

// What the kernel took of `data` now; the caller queues the rest in the
// socket. Nothing is sent while the socket's queue holds bytes, which go
// first, on a socket that is not connected, or on a platform where this is
// not done (then it is 0 and every byte goes through the queue). Only for a
// socket whose own writes reach the peer as they are: no proxy between.
qint64 sendNow(QAbstractSocket *socket, const char *data, qint64 size);

// Whether a socket connecting to host:port, or a listener on `port`, goes
// through a proxy: the first one that can do it of those its own proxy
// setting gives, as Qt takes it.
bool connectsThroughProxy(const QAbstractSocket &socket, const QString &host, quint16 port);
bool listensThroughProxy(const QTcpServer &listener, quint16 port);

#endif
