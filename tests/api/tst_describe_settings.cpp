// describeSettings(): every row of each table, the frames people look for,
// and values outside their enumerations.

#include <varnserialbase.h>

#include <QtTest>

// Tests the text describeSettings() makes of a PortSettings record, without opening a port.
// describes_data() fills a table of records and expected strings, and Qt Test calls describes()
// once for each row to compare the two. The metatype declaration lets the table store a
// PortSettings, so it has to stand before the column and the fetch that use the type.
Q_DECLARE_METATYPE(PortSettings)

class TestDescribeSettings : public QObject
{
    Q_OBJECT

private slots:
    void describes_data();
    void describes();
};

void TestDescribeSettings::describes_data()
{
    // Each row below must stream its values in this column order, and describes() fetches them by
    // these names and types.
    QTest::addColumn<PortSettings>("settings");
    QTest::addColumn<QString>("text");

    QTest::newRow("the usual line") << PortSettings{BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500}
                                    << QStringLiteral("9600 baud, 8N1, no flow control");
    QTest::newRow("7E1 with RTS/CTS")
        << PortSettings{BAUD115200, DATA_7, PAR_EVEN, STOP_1, FLOW_HARDWARE, 0}
        << QStringLiteral("115200 baud, 7E1, RTS/CTS flow control");
    // The time-out has no part in the text: it is -1 here and 0 in the row above, and neither
    // shows.
    QTest::newRow("8O2 with XON/XOFF")
        << PortSettings{BAUD19200, DATA_8, PAR_ODD, STOP_2, FLOW_XONXOFF, -1}
        << QStringLiteral("19200 baud, 8O2, XON/XOFF flow control");
    QTest::newRow("5M1.5") << PortSettings{BAUD50, DATA_5, PAR_MARK, STOP_1_5, FLOW_OFF, 500}
                           << QStringLiteral("50 baud, 5M1.5, no flow control");
    QTest::newRow("6S1") << PortSettings{BAUD256000, DATA_6, PAR_SPACE, STOP_1, FLOW_OFF, 500}
                         << QStringLiteral("256000 baud, 6S1, no flow control");
    // This speed is absent from the loop below, which expects the digits of the constant's name:
    // BAUD134 reads as 134.5.
    QTest::newRow("134 is 134.5 baud")
        << PortSettings{BAUD134, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500}
        << QStringLiteral("134.5 baud, 8N1, no flow control");

    // Every speed, by the number in its name: a row out of place in the
    // table would name the wrong one.
    const struct
    {
        BaudRateType speed;
        // Serves as both row name and expected text, so BAUD300 gives the row "speed 300" and "300
        // baud, 8N1, no flow control".
        const char *number;
    } speeds[] = {{BAUD50, "50"},         {BAUD75, "75"},         {BAUD110, "110"},
                  {BAUD150, "150"},       {BAUD200, "200"},       {BAUD300, "300"},
                  {BAUD600, "600"},       {BAUD1200, "1200"},     {BAUD1800, "1800"},
                  {BAUD2400, "2400"},     {BAUD4800, "4800"},     {BAUD9600, "9600"},
                  {BAUD14400, "14400"},   {BAUD19200, "19200"},   {BAUD38400, "38400"},
                  {BAUD56000, "56000"},   {BAUD57600, "57600"},   {BAUD76800, "76800"},
                  {BAUD115200, "115200"}, {BAUD128000, "128000"}, {BAUD256000, "256000"},
                  {BAUD230400, "230400"}, {BAUD921600, "921600"}, {BAUD4000000, "4000000"}};
    for (const auto &row : speeds) {
        QTest::addRow("speed %s", row.number)
            << PortSettings{row.speed, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500}
            << QStringLiteral("%1 baud, 8N1, no flow control").arg(QLatin1String(row.number));
    }

    // Numbers outside the enumerations, as a record read from a file or a
    // wire may hold them: each part says so on its own.
    QTest::newRow("unknown speed")
        << PortSettings{static_cast<BaudRateType>(99), DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500}
        << QStringLiteral("unknown speed 99, 8N1, no flow control");
    // BAUD4000000 is 34, so this is 35, where a bound check off by one would show. A speed added
    // after it makes this row fail.
    QTest::newRow("speed one past the last")
        << PortSettings{static_cast<BaudRateType>(BAUD4000000 + 1), DATA_8, PAR_NONE, STOP_1,
                        FLOW_OFF, 500}
        << QStringLiteral("unknown speed 35, 8N1, no flow control");
    // The 4 is an enumeration number, not a count of bits. Only the bad character of the frame
    // turns into "?"; the N and the 1 stay.
    QTest::newRow("unknown data bits")
        << PortSettings{BAUD9600, static_cast<DataBitsType>(4), PAR_NONE, STOP_1, FLOW_OFF, 500}
        << QStringLiteral("9600 baud, ?N1, no flow control");
    QTest::newRow("unknown parity")
        << PortSettings{BAUD9600, DATA_8, static_cast<ParityType>(5), STOP_1, FLOW_OFF, 500}
        << QStringLiteral("9600 baud, 8?1, no flow control");
    // All 32 bits set: read as signed this is -1, which a check of the upper bound alone would let
    // through.
    QTest::newRow("unknown stop bits")
        << PortSettings{BAUD9600, DATA_8, PAR_NONE, static_cast<StopBitsType>(0xffffffffu),
                        FLOW_OFF, 500}
        << QStringLiteral("9600 baud, 8N?, no flow control");
    QTest::newRow("unknown flow control")
        << PortSettings{BAUD9600, DATA_8, PAR_NONE, STOP_1, static_cast<FlowType>(3), 500}
        << QStringLiteral("9600 baud, 8N1, unknown flow control 3");
}

void TestDescribeSettings::describes()
{
    QFETCH(PortSettings, settings);
    QFETCH(QString, text);
    // The whole string has to match, spaces and commas included.
    QCOMPARE(describeSettings(settings), text);
}

// Runs the test under a QCoreApplication, so it needs no display.
QTEST_GUILESS_MAIN(TestDescribeSettings)
#include "tst_describe_settings.moc"
