// A mebibyte each way through each real driver, in both query modes, and
// it must arrive whole and in order. Neither model paces the bytes at the
// line rate, so this measures the drivers' and the port's paths, not the
// wire.

#include "guest_fixture.h"

#include <varnserialport.h>

#include <QtCore/QLoggingCategory>
#include <QtTest>

namespace {

constexpr qint64 mebibyte = 1024 * 1024;
// A mebibyte through an emulated machine; only a stall runs into it.
constexpr int transferBoundMs = 120000;

// Every byte value, in an order that a dropped or repeated block shows.
QByteArray payload()
{
    QByteArray bytes(int(mebibyte), '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131 + (i >> 11)) & 0xff);
    return bytes;
}

// Where two arrays first differ, for a message that fits on a line.
QString firstDifference(const QByteArray &got, const QByteArray &expected)
{
    const int common = int(qMin(got.size(), expected.size()));
    int at = 0;
    while (at < common && got[at] == expected[at])
        ++at;
    return QStringLiteral("%1 of %2 bytes arrived; first difference at %3")
        .arg(got.size())
        .arg(expected.size())
        .arg(at);
}

} // namespace

Q_DECLARE_METATYPE(VarnSerialBase::QueryMode)

class TestGuestTransfer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void mebibyteArrivesIntact_data();
    void mebibyteArrivesIntact();
};

void TestGuestTransfer::initTestCase()
{
    GUEST_REQUIRE_GUEST();
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
}

void TestGuestTransfer::mebibyteArrivesIntact_data()
{
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::addColumn<bool>("outward");
    for (const char *device : {"ftdi", "uart"}) {
        for (const VarnSerialBase::QueryMode mode : {VarnSerialBase::Polling, VarnSerialBase::EventDriven}) {
            for (const bool outward : {true, false}) {
                QTest::addRow("%s, %s, %s", device == QByteArray("ftdi") ? "FTDI" : "16550",
                              mode == VarnSerialBase::Polling ? "Polling" : "EventDriven",
                              outward ? "to the host" : "from the host")
                    << QByteArray(device) << mode << outward;
            }
        }
    }
}

void TestGuestTransfer::mebibyteArrivesIntact()
{
    QFETCH(QByteArray, device);
    QFETCH(VarnSerialBase::QueryMode, mode);
    QFETCH(bool, outward);

    const guest::Device target = guest::bootDevice(device);
    QVERIFY2(!target.node.isEmpty(), device.constData());
    const guest::FarEnd farEnd(QLatin1String(target.farEnd));
    // Each model's fastest rate: the 16550's clock stops at 115200.
    const PortSettings settings = {device == "ftdi" ? BAUD3000000 : BAUD115200, DATA_8, PAR_NONE,
                                   STOP_1, FLOW_OFF, 500};
    VarnSerialPort port(target.node, settings, mode);
    QVERIFY2(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered), qPrintable(port.errorString()));
    const QByteArray expected = payload();
    const QDeadlineTimer deadline(transferBoundMs);

    if (outward) {
        const qint64 start = farEnd.receivedSize();
        qint64 written = 0;
        while (written < expected.size() && !deadline.hasExpired()) {
            const qint64 wrote = port.write(expected.constData() + written, expected.size() - written);
            QVERIFY2(wrote >= 0, qPrintable(port.errorString()));
            written += wrote;
            if (wrote == 0)
                QTest::qWait(5);
        }
        QCOMPARE(written, qint64(expected.size()));
        guest::waitFor([&] { return farEnd.receivedSize() - start >= expected.size(); },
                       int(qMax<qint64>(1, deadline.remainingTime())));
        const QByteArray got = farEnd.receivedFrom(start);
        QVERIFY2(got == expected, qPrintable(firstDifference(got, expected)));
    } else {
        QByteArray got;
        if (mode == VarnSerialBase::EventDriven)
            connect(&port, &QIODevice::readyRead, this, [&] { got += port.readAll(); });
        QVERIFY(farEnd.send(expected));
        while (got.size() < expected.size() && !deadline.hasExpired()) {
            if (mode == VarnSerialBase::EventDriven) {
                QTest::qWait(5);
                continue;
            }
            const qint64 waiting = port.bytesAvailable();
            QVERIFY2(waiting >= 0, qPrintable(port.errorString()));
            if (waiting > 0)
                got += port.read(waiting);
        }
        QVERIFY2(got == expected, qPrintable(firstDifference(got, expected)));
    }
    port.close();
}

QTEST_GUILESS_MAIN(TestGuestTransfer)
#include "tst_guest_transfer.moc"
