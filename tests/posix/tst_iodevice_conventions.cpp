// A port is a QIODevice like any other: the overloads that the port's own
// operations hide by name stay reachable, and errorString() explains
// lastError().

#include "pty_fixture.h"

#include <QtTest>

class TestIODeviceConventions : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void byteArrayLineReads();
    void readAllAndPeek();
    void constPortCountsOnlyBufferedBytes();
    void errorStringExplainsLastError_data();
    void errorStringExplainsLastError();

private:
    PtyPair pty;
    void openPort(VarnSerialPort &port, QIODevice::OpenMode mode);
};

void TestIODeviceConventions::init()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
#endif
    QVERIFY(pty.isValid());
}

void TestIODeviceConventions::openPort(VarnSerialPort &port, QIODevice::OpenMode mode)
{
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Opened File succesfully");
    QVERIFY(port.open(mode));
    port.setTimeout(0);
}

void TestIODeviceConventions::byteArrayLineReads()
{
    VarnSerialPort port(pty.path);
    openPort(port, QIODevice::ReadWrite);
    QVERIFY(pty.send("alpha\nbeta\n"));
    QTRY_COMPARE(port.size(), qint64(11));

    QCOMPARE(port.readLine(), QByteArray("alpha\n"));
    char line[16];
    QCOMPARE(port.readLine(line, sizeof line), qint64(5));
    QCOMPARE(QByteArray(line), QByteArray("beta\n"));
}

void TestIODeviceConventions::readAllAndPeek()
{
    VarnSerialPort port(pty.path);
    openPort(port, QIODevice::ReadWrite);
    QVERIFY(pty.send("payload"));
    QTRY_COMPARE(port.size(), qint64(7));
    QCOMPARE(port.peek(3), QByteArray("pay"));
    QCOMPARE(port.readAll(), QByteArray("payload"));
    QVERIFY(port.readAll().isEmpty());
}

void TestIODeviceConventions::constPortCountsOnlyBufferedBytes()
{
    VarnSerialPort port(pty.path);
    openPort(port, QIODevice::ReadWrite);
    QVERIFY(pty.send("xyz"));
    QTRY_COMPARE(port.size(), qint64(3));

    const VarnSerialPort &constPort = port;
    const QIODevice &device = port;
    QCOMPARE(constPort.bytesAvailable(), qint64(0)); // QIODevice's buffer is empty
    QCOMPARE(device.bytesAvailable(), qint64(0));
    QCOMPARE(port.bytesAvailable(), qint64(3)); // the port asks the driver
    QCOMPARE(port.lastError(), ERR_NONE);
}

void TestIODeviceConventions::errorStringExplainsLastError_data()
{
    QTest::addColumn<bool>("waitForNothing");
    QTest::addColumn<ulong>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("after a successful count") << false << ERR_NONE << QStringLiteral("No error");
    QTest::newRow("after a time-out")
        << true << ERR_TIMEOUT << QStringLiteral("No data arrived within the time-out");
}

void TestIODeviceConventions::errorStringExplainsLastError()
{
    QFETCH(bool, waitForNothing);
    QFETCH(ulong, code);
    QFETCH(QString, text);

    VarnSerialPort port(pty.path);
    QCOMPARE(port.errorString(), QStringLiteral("No error"));
    openPort(port, QIODevice::ReadWrite | QIODevice::Unbuffered);
    if (!waitForNothing) {
        QVERIFY(pty.send("x"));
        QTRY_COMPARE(port.size(), qint64(1));
    }
    port.bytesAvailable();
    QCOMPARE(port.lastError(), code);
    QCOMPARE(port.errorString(), text);

    // Copies carry the code and its text together.
    VarnSerialPort copy(port);
    QCOMPARE(copy.lastError(), code);
    QCOMPARE(copy.errorString(), text);
}

QTEST_GUILESS_MAIN(TestIODeviceConventions)
#include "tst_iodevice_conventions.moc"
