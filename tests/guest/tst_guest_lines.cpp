// Modem lines both ways, dsrChanged() and break through the real drivers.
// The far end's inputs are what the interposer in QEMU reports from the
// lines file; its outputs are what QEMU drove on the host terminal. Where a
// model does less than hardware (the FTDI's status only travels with data,
// neither model of break but the 16550's out), the rows pin what it does.

#include "guest_fixture.h"

#include <varnserialport.h>

#include <QtCore/QLoggingCategory>
#include <QtTest>

namespace {

constexpr ulong inputLines = LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI;

QString lineNames(ulong lines)
{
    QStringList names;
    const struct { ulong line; const char *name; } known[] = {
        {LINE_CTS, "CTS"}, {LINE_DSR, "DSR"}, {LINE_DCD, "DCD"}, {LINE_RI, "RI"},
        {LINE_DTR, "DTR"}, {LINE_RTS, "RTS"}};
    for (const auto &entry : known) {
        if (lines & entry.line)
            names << QLatin1String(entry.name);
    }
    return names.join(QLatin1Char(' '));
}

const PortSettings plainLine = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500};

} // namespace

class TestGuestLines : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void outputsReachTheFarEnd_data();
    void outputsReachTheFarEnd();
    void inputsReachThePort_data();
    void inputsReachThePort();
    void dsrChangedForEachChangeOn16550();
    void dsrChangedOnFtdiTravelsWithData();
    void breakReachesTheFarEnd_data();
    void breakReachesTheFarEnd();
};

void TestGuestLines::initTestCase()
{
    GUEST_REQUIRE_GUEST();
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
}

void TestGuestLines::init()
{
    QVERIFY(guest::FarEnd(QStringLiteral("ftdi")).setInputs(""));
    QVERIFY(guest::FarEnd(QStringLiteral("uart")).setInputs(""));
}

void TestGuestLines::outputsReachTheFarEnd_data()
{
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<bool>("dtr");
    QTest::addColumn<bool>("rts");
    for (const char *device : {"ftdi", "uart"}) {
        for (const bool dtr : {true, false}) {
            for (const bool rts : {true, false}) {
                QTest::addRow("%s, DTR %s, RTS %s", device == QByteArray("ftdi") ? "FTDI" : "16550",
                              dtr ? "on" : "off", rts ? "on" : "off")
                    << QByteArray(device) << dtr << rts;
            }
        }
    }
}

void TestGuestLines::outputsReachTheFarEnd()
{
    QFETCH(QByteArray, device);
    QFETCH(bool, dtr);
    QFETCH(bool, rts);
    const guest::Device target = guest::bootDevice(device);
    const guest::FarEnd farEnd(QLatin1String(target.farEnd));
    VarnSerialPort port(target.node, plainLine);
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
    port.setDtr(dtr);
    port.setRts(rts);
    const QByteArray expected = lineNames((dtr ? LINE_DTR : 0) | (rts ? LINE_RTS : 0)).toLatin1();
    guest::waitFor([&] { return farEnd.outputs() == expected; }, 3000);
    QCOMPARE(farEnd.outputs(), expected);
    QCOMPARE(port.lastError(), ERR_NONE);
    port.close();
}

void TestGuestLines::inputsReachThePort_data()
{
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<ulong>("inputs");
    for (const char *device : {"ftdi", "uart"}) {
        for (const ulong inputs : {ulong(0), LINE_CTS, LINE_DSR, LINE_DCD, LINE_RI, inputLines}) {
            QTest::addRow("%s, %s", device == QByteArray("ftdi") ? "FTDI" : "16550",
                          inputs ? qPrintable(lineNames(inputs)) : "none")
                << QByteArray(device) << inputs;
        }
    }
}

void TestGuestLines::inputsReachThePort()
{
    QFETCH(QByteArray, device);
    QFETCH(ulong, inputs);
    const guest::Device target = guest::bootDevice(device);
    const guest::FarEnd farEnd(QLatin1String(target.farEnd));
    VarnSerialPort port(target.node, plainLine);
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
    QVERIFY(farEnd.setInputs(lineNames(inputs).toLatin1()));
    // The 16550 model looks at its host terminal's lines every 10 ms; the
    // FTDI driver asks the model at each call.
    guest::waitFor([&] { return (port.lineStatus() & inputLines) == inputs; }, 3000);
    QCOMPARE(lineNames(port.lineStatus() & inputLines), lineNames(inputs));
    port.close();
}

// One dsrChanged() per change of DSR and none for another line's change.
void TestGuestLines::dsrChangedForEachChangeOn16550()
{
    const guest::Device target = guest::bootDevice("uart");
    const guest::FarEnd farEnd(QLatin1String(target.farEnd));
    VarnSerialPort port(target.node, plainLine, VarnSerialBase::EventDriven);
    QSignalSpy changes(&port, &VarnSerialBase::dsrChanged);
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
    const struct { const char *inputs; bool dsr; } steps[] = {
        {"DSR", true}, {"", false}, {"DSR DCD", true}, {"DCD", false}, {"DSR", true}};
    for (const auto &step : steps) {
        const int before = changes.count();
        QVERIFY(farEnd.setInputs(step.inputs));
        QVERIFY2(guest::waitFor([&] { return changes.count() > before; }, 5000),
                 qPrintable(QStringLiteral("no dsrChanged() for \"%1\"").arg(QLatin1String(step.inputs))));
        QCOMPARE(changes.count(), before + 1);
        QCOMPARE(changes.last().at(0).toBool(), step.dsr);
    }
    // A change of CTS alone leaves DSR as it was.
    const int settled = changes.count();
    QVERIFY(farEnd.setInputs("DSR CTS"));
    QVERIFY(guest::waitFor([&] { return port.lineStatus() & LINE_CTS; }, 3000));
    QTest::qWait(300);
    QCOMPARE(changes.count(), settled);
    port.close();
}

// The FTDI model sends its modem status only with data, and the driver
// wakes a waiter only on a status it receives: a change of DSR alone is not
// seen until a byte comes.
void TestGuestLines::dsrChangedOnFtdiTravelsWithData()
{
    const guest::Device target = guest::bootDevice("ftdi");
    const guest::FarEnd farEnd(QLatin1String(target.farEnd));
    VarnSerialPort port(target.node, plainLine, VarnSerialBase::EventDriven);
    QSignalSpy changes(&port, &VarnSerialBase::dsrChanged);
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
    // The driver's first status after open sets its baseline.
    QVERIFY(farEnd.send("a"));
    QVERIFY(guest::waitFor([&] { return port.bytesAvailable() > 0; }, 5000));
    port.readAll();
    for (const bool dsr : {true, false, true}) {
        const int before = changes.count();
        QVERIFY(farEnd.setInputs(dsr ? "DSR" : ""));
        QVERIFY(guest::waitFor([&] { return bool(port.lineStatus() & LINE_DSR) == dsr; }, 3000));
        QTest::qWait(300);
        QCOMPARE(changes.count(), before);
        QVERIFY(farEnd.send("b"));
        QVERIFY2(guest::waitFor([&] { return changes.count() > before; }, 5000),
                 "no dsrChanged() once data came");
        QCOMPARE(changes.count(), before + 1);
        QCOMPARE(changes.last().at(0).toBool(), dsr);
        port.readAll();
    }
    port.close();
}

void TestGuestLines::breakReachesTheFarEnd_data()
{
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<bool>("held");
    QTest::addColumn<int>("breaks");
    // QEMU hands the 16550's break to its host terminal without its length.
    QTest::addRow("16550, sendBreak()") << QByteArray("uart") << false << 1;
    QTest::addRow("16550, setBreakEnabled()") << QByteArray("uart") << true << 1;
    // The FTDI model has no break.
    QTest::addRow("FTDI, sendBreak()") << QByteArray("ftdi") << false << 0;
    QTest::addRow("FTDI, setBreakEnabled()") << QByteArray("ftdi") << true << 0;
}

void TestGuestLines::breakReachesTheFarEnd()
{
    QFETCH(QByteArray, device);
    QFETCH(bool, held);
    QFETCH(int, breaks);
    const guest::Device target = guest::bootDevice(device);
    const guest::FarEnd farEnd(QLatin1String(target.farEnd));
    VarnSerialPort port(target.node, plainLine);
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
    const int before = farEnd.breaks();
    if (held) {
        QVERIFY2(port.setBreakEnabled(true), qPrintable(port.errorString()));
        QTest::qWait(100);
        QVERIFY2(port.setBreakEnabled(false), qPrintable(port.errorString()));
    } else {
        QVERIFY2(port.sendBreak(100), qPrintable(port.errorString()));
    }
    guest::waitFor([&] { return farEnd.breaks() - before >= breaks; }, 3000);
    QCOMPARE(farEnd.breaks() - before, breaks);
    port.close();
}

QTEST_GUILESS_MAIN(TestGuestLines)
#include "tst_guest_lines.moc"
