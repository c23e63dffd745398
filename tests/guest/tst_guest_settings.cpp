// Line settings as the far end receives them, through the guest's real
// drivers: what QEMU asked of its host terminal is recorded by the
// interposer, so size and parity show although the pty drops them. A
// setting the driver does not take must be reported as refused; where the
// model, not the driver, changes a setting on its way out, the row pins
// what arrives.

#include "../message_log.h"
#include "guest_fixture.h"

#include <varnserialport.h>

#include <QtCore/QLoggingCategory>
#include <QtTest>

Q_DECLARE_METATYPE(DataBitsType)
Q_DECLARE_METATYPE(ParityType)
Q_DECLARE_METATYPE(StopBitsType)
Q_DECLARE_METATYPE(FlowType)

class TestGuestSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void farEndReceivesSettings_data();
    void farEndReceivesSettings();
};

void TestGuestSettings::initTestCase()
{
    GUEST_REQUIRE_GUEST();
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
}

void TestGuestSettings::farEndReceivesSettings_data()
{
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<qint32>("rate");
    QTest::addColumn<DataBitsType>("dataBits");
    QTest::addColumn<ParityType>("parity");
    QTest::addColumn<StopBitsType>("stopBits");
    QTest::addColumn<FlowType>("flow");
    // What the host terminal was asked for last.
    QTest::addColumn<QByteArray>("received");
    // A refusal: the port warns, records ERR_IO and its getters report the
    // device; these are the rate and data bits it then reports.
    QTest::addColumn<bool>("refused");
    QTest::addColumn<qint32>("reportedRate");
    QTest::addColumn<DataBitsType>("reportedDataBits");

    const struct Row
    {
        const char *tag;
        const char *device;
        qint32 rate;
        DataBitsType dataBits;
        ParityType parity;
        StopBitsType stopBits;
        FlowType flow;
        const char *received;
        bool refused;
        qint32 reportedRate;
        DataBitsType reportedDataBits;
    } rows[] = {
        {"FTDI 9600 8N1", "ftdi", 9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF,
         "rate=9600 bits=8 parity=none stop=1", false, 9600, DATA_8},
        {"FTDI 19200 7E1", "ftdi", 19200, DATA_7, PAR_EVEN, STOP_1, FLOW_OFF,
         "rate=19200 bits=7 parity=even stop=1", false, 19200, DATA_7},
        {"FTDI 57600 8O2", "ftdi", 57600, DATA_8, PAR_ODD, STOP_2, FLOW_OFF,
         "rate=57600 bits=8 parity=odd stop=2", false, 57600, DATA_8},
        {"FTDI 3000000 exact", "ftdi", 3000000, DATA_8, PAR_NONE, STOP_1, FLOW_OFF,
         "rate=3000000 bits=8 parity=none stop=1", false, 3000000, DATA_8},
        // The driver and the model take 250000; QEMU's host terminal gets
        // the nearest standard rate.
        {"FTDI 250000 reaches the host as 230400", "ftdi", 250000, DATA_8, PAR_NONE, STOP_1,
         FLOW_OFF, "rate=230400 bits=8 parity=none stop=1", false, 250000, DATA_8},
        // The driver keeps CS5 (some card readers use it); the model sends 8.
        {"FTDI 5 data bits reach the host as 8", "ftdi", 9600, DATA_5, PAR_NONE, STOP_1, FLOW_OFF,
         "rate=9600 bits=8 parity=none stop=1", false, 9600, DATA_5},
        {"FTDI refuses 6 data bits", "ftdi", 9600, DATA_6, PAR_NONE, STOP_1, FLOW_OFF,
         "rate=9600 bits=8 parity=none stop=1", true, 9600, DATA_8},
        // Space parity is carried as an eighth data bit.
        {"FTDI space parity, 7 data bits", "ftdi", 9600, DATA_7, PAR_SPACE, STOP_1, FLOW_OFF,
         "rate=9600 bits=8 parity=none stop=1", false, 9600, DATA_7},
        // The model keeps flow control to itself.
        {"FTDI hardware flow is not forwarded", "ftdi", 9600, DATA_8, PAR_NONE, STOP_1,
         FLOW_HARDWARE, "rate=9600 bits=8 parity=none stop=1", false, 9600, DATA_8},
        {"16550 9600 8N1", "uart", 9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF,
         "rate=9600 bits=8 parity=none stop=1", false, 9600, DATA_8},
        {"16550 19200 7E1", "uart", 19200, DATA_7, PAR_EVEN, STOP_1, FLOW_OFF,
         "rate=19200 bits=7 parity=even stop=1", false, 19200, DATA_7},
        {"16550 57600 8O2", "uart", 57600, DATA_8, PAR_ODD, STOP_2, FLOW_OFF,
         "rate=57600 bits=8 parity=odd stop=2", false, 57600, DATA_8},
        {"16550 115200 6N1", "uart", 115200, DATA_6, PAR_NONE, STOP_1, FLOW_OFF,
         "rate=115200 bits=6 parity=none stop=1", false, 115200, DATA_6},
        {"16550 5N1", "uart", 9600, DATA_5, PAR_NONE, STOP_1, FLOW_OFF,
         "rate=9600 bits=5 parity=none stop=1", false, 9600, DATA_5},
        // Its clock allows no more than 115200; the driver keeps the rate
        // it had.
        {"16550 refuses 230400", "uart", 230400, DATA_8, PAR_NONE, STOP_1, FLOW_OFF,
         "rate=9600 bits=8 parity=none stop=1", true, 9600, DATA_8},
        {"16550 hardware flow stays in the guest", "uart", 9600, DATA_8, PAR_NONE, STOP_1,
         FLOW_HARDWARE, "rate=9600 bits=8 parity=none stop=1", false, 9600, DATA_8},
    };
    for (const Row &row : rows) {
        QTest::addRow("%s", row.tag)
            << QByteArray(row.device) << row.rate << row.dataBits << row.parity << row.stopBits
            << row.flow << QByteArray(row.received) << row.refused << row.reportedRate
            << row.reportedDataBits;
    }
}

void TestGuestSettings::farEndReceivesSettings()
{
    QFETCH(QByteArray, device);
    QFETCH(qint32, rate);
    QFETCH(DataBitsType, dataBits);
    QFETCH(ParityType, parity);
    QFETCH(StopBitsType, stopBits);
    QFETCH(FlowType, flow);
    QFETCH(QByteArray, received);
    QFETCH(bool, refused);
    QFETCH(qint32, reportedRate);
    QFETCH(DataBitsType, reportedDataBits);

    const guest::Device target = guest::bootDevice(device);
    QVERIFY2(!target.node.isEmpty(), device.constData());
    const guest::FarEnd farEnd(QLatin1String(target.farEnd));
    const PortSettings start = {BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500};
    VarnSerialPort port(target.node, start);
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
    QVERIFY2(guest::waitFor([&] { return farEnd.lastSettings().startsWith("rate=9600 bits=8 parity=none"); }),
             farEnd.lastSettings().constData());

    const MessageLog log;
    port.setDataBits(dataBits);
    port.setParity(parity);
    port.setStopBits(stopBits);
    port.setFlowControl(flow);
    port.setBaudRate(rate);
    const ulong error = port.lastError();
    const QStringList warnings = log.warnings();

    // Both models answer a setting before the driver's call returns; the
    // wait is for the shared directory only.
    guest::waitFor([&] { return farEnd.lastSettings().startsWith(received); }, 2000);
    QCOMPARE(farEnd.lastSettings(), received + " flow=none");
    QCOMPARE(port.baudRateValue(), reportedRate);
    QCOMPARE(port.dataBits(), reportedDataBits);
    if (refused) {
        QVERIFY2(!warnings.isEmpty(), "the refusal was not said");
        QCOMPARE(error, ERR_IO);
    } else {
        QVERIFY2(error == ERR_NONE, qPrintable(warnings.join(QLatin1Char('\n'))));
        QCOMPARE(port.parity(), parity);
        QCOMPARE(port.stopBits(), stopBits);
        QCOMPARE(port.flowControl(), flow);
    }
    port.close();
}

QTEST_GUILESS_MAIN(TestGuestSettings)
#include "tst_guest_settings.moc"
