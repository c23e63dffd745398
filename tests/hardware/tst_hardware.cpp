// Tests on real serial hardware. They run only when the environment names
// the devices:
//   VARNPORT_TEST_PORT   a port with a loopback plug (TX to RX, RTS to CTS,
//                        DTR to DSR and DCD: the usual wiring of such plugs);
//   VARNPORT_TEST_PORT2  with VARNPORT_TEST_PORT, the two ends of a null-modem
//                        cable.
// Without them every test is skipped with a message that says so.

#include <varnserialport.h>

#include <QtCore/QLoggingCategory>
#include <QtTest>

namespace {

// An unset variable gives an empty string, the same as one set to nothing; the tests check
// isEmpty() on it to decide whether to skip.
QString environmentPort(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

// Reads until `count` bytes came or the port stayed silent for its time-out.
QByteArray readExactly(VarnSerialPort &port, qint64 count)
{
    QByteArray bytes;
    while (bytes.size() < count) {
        const qint64 waiting = port.bytesAvailable();
        // Zero (silence) and a negative count (an error) both end the loop, so the result can be
        // shorter than asked; callers find out by comparing it with what was sent.
        if (waiting <= 0)
            break;
        // Capped so that surplus bytes stay in the port: with 200 of 256 read and 100 waiting,
        // only 56 are taken.
        bytes += port.read(qMin(waiting, count - bytes.size()));
    }
    return bytes;
}

QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    // Since 7 is odd, each run of 128 bytes holds every value from 0 to 127 once: 3, 10, 17 and so
    // on, with i = 18 wrapping to 1. That includes 0x11 and 0x13, the XON and XOFF characters, so
    // this data does not suit a row with software flow control.
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + 3) & 0x7f); // fits 7 data bits as well
    return bytes;
}

} // namespace

// Lets PortSettings travel through QVariant, which addColumn() and QFETCH need.
Q_DECLARE_METATYPE(PortSettings)

class TestHardware : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void loopbackEchoes_data();
    void loopbackEchoes();
    void modemLinesFollowOutputs();
    void nullModemCarriesBothWays();

private:
    // Both names are set once in initTestCase(); an empty one makes the tests that need it skip.
    QString loopbackPort;
    QString secondPort;
    void openLoopback(VarnSerialPort &port, const PortSettings &settings);
};

void TestHardware::initTestCase()
{
    loopbackPort = environmentPort("VARNPORT_TEST_PORT");
    secondPort = environmentPort("VARNPORT_TEST_PORT2");
    // Open's progress messages are noise here.
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
}

void TestHardware::openLoopback(VarnSerialPort &port, const PortSettings &settings)
{
    // The line settings are given to a port that is still closed, so this path relies on open() to
    // apply them; nullModemCarriesBothWays() passes them to the constructor instead.
    port.setPortName(loopbackPort);
    port.setBaudRate(settings.BaudRate);
    port.setDataBits(settings.DataBits);
    port.setParity(settings.Parity);
    port.setStopBits(settings.StopBits);
    port.setFlowControl(settings.FlowControl);
    QVERIFY2(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered),
             qPrintable(QStringLiteral("cannot open %1").arg(loopbackPort)));
    port.setTimeout(settings.Timeout_Millisec);
}

void TestHardware::loopbackEchoes_data()
{
    QTest::addColumn<PortSettings>("settings");
    QTest::newRow("9600 8N1") << PortSettings{BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500};
    QTest::newRow("19200 7E1") << PortSettings{BAUD19200, DATA_7, PAR_EVEN, STOP_1, FLOW_OFF, 500};
    QTest::newRow("38400 8O2") << PortSettings{BAUD38400, DATA_8, PAR_ODD, STOP_2, FLOW_OFF, 500};
    QTest::newRow("57600 8N1 RTS/CTS")
        << PortSettings{BAUD57600, DATA_8, PAR_NONE, STOP_1, FLOW_HARDWARE, 500};
    QTest::newRow("115200 8N1") << PortSettings{BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500};
}

void TestHardware::loopbackEchoes()
{
    // QSKIP ends only the current data row, so the message appears once for each row.
    if (loopbackPort.isEmpty())
        QSKIP("Set VARNPORT_TEST_PORT to a serial port with a loopback plug to run this test.");
    QFETCH(PortSettings, settings);

    VarnSerialPort port;
    openLoopback(port, settings);
    // The slowest row, 9600 8N1, spends 10 bits on a byte: 256 bytes take about 267 ms, within the
    // 500 ms time-out.
    const QByteArray sent = pattern(256);
    QCOMPARE(port.write(sent), qint64(sent.size()));
    QCOMPARE(readExactly(port, sent.size()), sent);
    QCOMPARE(port.lastError(), ERR_NONE);
}

void TestHardware::modemLinesFollowOutputs()
{
    if (loopbackPort.isEmpty())
        QSKIP("Set VARNPORT_TEST_PORT to a serial port with a loopback plug to run this test.");

    VarnSerialPort port;
    openLoopback(port, PortSettings{BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 100});
    port.setRts(true);
    port.setDtr(true);
    // Polled, because the inputs follow the outputs through the plug and the driver. The mask
    // leaves out lines such as DCD.
    QTRY_COMPARE(port.lineStatus() & (LINE_CTS | LINE_DSR | LINE_RTS | LINE_DTR),
                 LINE_CTS | LINE_DSR | LINE_RTS | LINE_DTR);
    port.setRts(false);
    QTRY_COMPARE(port.lineStatus() & (LINE_CTS | LINE_RTS), 0ul);
    // DTR is still raised, so DSR must not have dropped along with RTS.
    QVERIFY(port.lineStatus() & LINE_DSR);
    port.setDtr(false);
    QTRY_COMPARE(port.lineStatus() & (LINE_DSR | LINE_DTR), 0ul);
}

void TestHardware::nullModemCarriesBothWays()
{
    if (loopbackPort.isEmpty() || secondPort.isEmpty())
        QSKIP("Set VARNPORT_TEST_PORT and VARNPORT_TEST_PORT2 to the two ends of a null-modem "
              "cable to run this test.");

    const PortSettings settings = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500};
    VarnSerialPort first(loopbackPort, settings);
    VarnSerialPort second(secondPort, settings);
    QVERIFY(first.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    // Both ends are open before anything is sent, so the receiver's driver can hold the bytes
    // until they are read.
    QVERIFY(second.open(QIODevice::ReadWrite | QIODevice::Unbuffered));

    const QByteArray there = pattern(1000);
    QCOMPARE(first.write(there), qint64(there.size()));
    QCOMPARE(readExactly(second, there.size()), there);

    const QByteArray back = "and back again\n";
    QCOMPARE(second.write(back), qint64(back.size()));
    QCOMPARE(readExactly(first, back.size()), back);
}

QTEST_GUILESS_MAIN(TestHardware)
#include "tst_hardware.moc"
