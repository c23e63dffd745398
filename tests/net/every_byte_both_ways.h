#ifndef EVERY_BYTE_BOTH_WAYS_H
#define EVERY_BYTE_BOTH_WAYS_H

// A mebibyte of all 256 byte values from the device to an open network port
// and back, in the port's mode, as the server suites send it through each
// server. The caller checks QTest::currentTestFailed() afterwards.

#include "../posix/far_end.h"

#include <varnnetworkport.h>

#include <QtTest>

#include <thread>

#include <unistd.h>

// `reported` is what bytesWritten() said of the way back.
inline void passEveryByteBothWays(VarnNetworkPort &port, int master,
                                  VarnSerialBase::QueryMode mode, qint64 &reported)
{
    const qint64 total = 1024 * 1024;
    const QByteArray bytes = pattern(total);

    // From the device to the client.
    std::thread device([&] {
        qint64 sent = 0;
        while (sent < total) {
            const ssize_t n = ::write(master, bytes.constData() + sent, size_t(total - sent));
            if (n <= 0)
                return;
            sent += n;
        }
    });
    QByteArray got;
    if (mode == VarnSerialBase::Polling) {
        const QDeadlineTimer deadline(60000);
        while (got.size() < total && !deadline.hasExpired()) {
            const qint64 available = port.bytesAvailable();
            if (available > 0)
                got += port.read(available);
        }
    } else {
        const QMetaObject::Connection reading =
            QObject::connect(&port, &QIODevice::readyRead, &port, [&] { got += port.readAll(); });
        const bool arrived = QTest::qWaitFor([&] { return got.size() >= total; }, 60000);
        QObject::disconnect(reading);
        if (!arrived) {
            device.join();
            QVERIFY(arrived);
        }
    }
    device.join();
    QCOMPARE(got.size(), total);
    QVERIFY(got == bytes);

    // From the client to the device.
    FarEndReader reader(master, total, 64 * 1024);
    reported = 0;
    const QMetaObject::Connection counting = QObject::connect(
        &port, &QIODevice::bytesWritten, &port, [&](qint64 n) { reported += n; });
    QCOMPARE(port.write(bytes), total);
    if (mode == VarnSerialBase::EventDriven)
        QVERIFY(QTest::qWaitFor([&] { return reader.count() >= total && reported >= total; },
                                60000));
    QObject::disconnect(counting);
    const QByteArray arrived = reader.join();
    QCOMPARE(arrived.size(), total);
    QVERIFY(arrived == bytes);
}

#endif
