// The Linux enumerator over a sysfs tree and device root that the test
// builds: the fields of each kind of port, what is left out, hostile and
// missing attributes, links that loop, the order of the list, and varnports
// printing the same list.

#include "sysfs_fixture.h"

#include <varnserialenumerator.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtTest>

#include <algorithm>

#include <sys/stat.h>

namespace {

// Matching on a slash plus the name keeps a longer name with the same ending from being found, and
// lets node itself hold a slash, as in serial/usb0. The pointer is into ports, so the list must
// outlive it; null means not listed.
const VarnPortInfo *find(const QList<VarnPortInfo> &ports, const QString &node)
{
    for (const VarnPortInfo &info : ports) {
        if (info.portName.endsWith(QLatin1Char('/') + node))
            return &info;
    }
    return nullptr;
}

// How the test spoils the FTDI adapter's USB device before the scan.
enum class Spoil { Replace, Remove, Fifo, Directory, LinkToZero };

} // namespace

// QFETCH and addColumn carry the enum as a metatype. The macro specialises a Qt template and so
// stands outside the unnamed namespace.
Q_DECLARE_METATYPE(Spoil)

class TestPosixEnumerator : public QObject
{
    Q_OBJECT

private slots:
    void listsTheFixturesPorts();
    void leftOut_data();
    void leftOut();
    void aPortNeedsItsNode();
    void attributes_data();
    void attributes();
    void linksThatLoop_data();
    void linksThatLoop();
    void nodeNamesStayInTheDeviceRoot_data();
    void nodeNamesStayInTheDeviceRoot();
    void numbersSortAsNumbers();
    void noSysfsListsNothing();
    void varnportsPrintsTheList();
};

void TestPosixEnumerator::listsTheFixturesPorts()
{
    // The fixture must live through the scan: its destructor takes back the environment variables,
    // and the tree goes with it. Each test builds its own.
    const SysfsFixture fixture;
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    // ttyS1 with its type 0 and the entries without a device link are in the same tree, so the
    // exact list also shows that they are left out.
    QCOMPARE(nodeNames(ports), (QStringList{"ttyACM0", "ttyS0", "ttyUSB0"}));
    compareInfo(ports[0], fixture.acm());
    compareInfo(ports[1], fixture.uart());
    compareInfo(ports[2], fixture.ftdi());
}

// Entries that have a node and that are no port to pick, each made the way
// a kernel could make it.
void TestPosixEnumerator::leftOut_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("deviceLink");

    QTest::newRow("8250 slot without a UART") << "ttyS7" << "0" << true;
    QTest::newRow("tty without hardware") << "ttyX0" << "" << false;
    // Named like a console or pty, with a device link all the same.
    QTest::newRow("console") << "console" << "" << true;
    QTest::newRow("virtual console") << "tty12" << "" << true;
    // Legacy pseudo-terminals are named by a letter and a hexadecimal digit after pty or tty, so
    // the f must count as a digit here; ttyp3 below has the slave's form.
    QTest::newRow("legacy pty master") << "ptyqf" << "" << true;
    QTest::newRow("legacy pty slave") << "ttyp3" << "" << true;
    QTest::newRow("pty multiplexer") << "ptmx" << "" << true;
}

void TestPosixEnumerator::leftOut()
{
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(bool, deviceLink);

    const SysfsFixture fixture;
    // The entry sits beside ttyS1 on the platform bus. Three steps up from the tty directory lead
    // to serial8250:0, from where the device link goes back down to serial8250:0.1.
    const QString dir = QStringLiteral("devices/platform/serial8250/serial8250:0/serial8250:0.1/tty/")
                        + name;
    // console and ptmx already exist in the fixture, without a device link. Only the class entry
    // is removed, as remove() does not follow links, and the new directory is listed in its place.
    fixture.remove(QStringLiteral("class/tty/") + name);
    fixture.tty(name, dir, deviceLink ? QStringLiteral("../../../serial8250:0.1") : QString());
    if (!type.isEmpty())
        fixture.file(dir + QStringLiteral("/type"), type.toLatin1() + '\n');
    QCOMPARE(nodeNames(VarnSerialEnumerator::getPorts()),
             (QStringList{"ttyACM0", "ttyS0", "ttyUSB0"}));
}

void TestPosixEnumerator::aPortNeedsItsNode()
{
    const SysfsFixture fixture;
    fixture.removeNode(QStringLiteral("ttyUSB0"));
    // The directory waits under another name because ttyACM0 is still a file at this point; it
    // takes that name once the file is gone.
    QDir(fixture.dev).mkdir(QStringLiteral("ttyACM0.d"));
    fixture.removeNode(QStringLiteral("ttyACM0"));
    // A directory in place of a node is no node.
    QDir(fixture.dev).rename(QStringLiteral("ttyACM0.d"), QStringLiteral("ttyACM0"));
    QCOMPARE(nodeNames(VarnSerialEnumerator::getPorts()), QStringList{"ttyS0"});
}

void TestPosixEnumerator::attributes_data()
{
    QTest::addColumn<QString>("attribute");
    QTest::addColumn<Spoil>("spoil");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("serialNumber");
    QTest::addColumn<quint16>("vendorId");

    const QString product = QStringLiteral("FT232R USB UART");
    const QString serial = QStringLiteral("A600ABCD");
    const QString replacement(QChar::ReplacementCharacter);

    QTest::newRow("no newline") << "serial" << Spoil::Replace << QByteArray("FT9") << product
                                << "FT9" << quint16(0x0403);
    QTest::newRow("second line ignored") << "serial" << Spoil::Replace << QByteArray("AB\nCD\n")
                                         << product << "AB" << quint16(0x0403);
    // The length 12 is given because the text holds a NUL: without it the array would end after
    // FT232R and the row would test nothing.
    QTest::newRow("NUL ends the value") << "product" << Spoil::Replace
                                        << QByteArray("FT232R\0junk\n", 12) << "FT232R" << serial
                                        << quint16(0x0403);
    // ESC and BEL each turn into U+FFFD, while the printable rest of the escape sequence stays as
    // plain text.
    QTest::newRow("control characters") << "product" << Spoil::Replace
                                        << QByteArray("\x1b[2JUART\a\n") << replacement + "[2JUART"
                                        + replacement << serial << quint16(0x0403);
    QTest::newRow("bytes that are no UTF-8")
        << "product" << Spoil::Replace << QByteArray("Port \xff\xfe\n")
        << "Port " + replacement + replacement << serial << quint16(0x0403);
    // Only the first page is read; sysfs never gives more.
    QTest::newRow("huge, no newline") << "product" << Spoil::Replace
                                      << QByteArray(1 << 20, 'x') << QString(4096, 'x') << serial
                                      << quint16(0x0403);
    QTest::newRow("vendor not hexadecimal") << "idVendor" << Spoil::Replace << QByteArray("zz\n")
                                            << product << serial << quint16(0);
    // Hexadecimal 10403 is 66563, beyond 16 bits. Cut to 16 bits it would be 0403, the adapter's
    // real vendor, so a result of 0 shows that the value is refused and not truncated.
    QTest::newRow("vendor too large") << "idVendor" << Spoil::Replace << QByteArray("10403\n")
                                      << product << serial << quint16(0);
    QTest::newRow("missing product") << "product" << Spoil::Remove << QByteArray() << QString()
                                     << serial << quint16(0x0403);
    QTest::newRow("missing serial") << "serial" << Spoil::Remove << QByteArray() << product
                                    << QString() << quint16(0x0403);
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none; the
    // scan has to return all the same, with the product empty.
    QTest::newRow("FIFO in place of the product")
        << "product" << Spoil::Fifo << QByteArray() << QString() << serial << quint16(0x0403);
    QTest::newRow("directory in place of the serial")
        << "serial" << Spoil::Directory << QByteArray() << product << QString() << quint16(0x0403);
    QTest::newRow("link to an endless file")
        << "product" << Spoil::LinkToZero << QByteArray() << QString() << serial << quint16(0x0403);
}

void TestPosixEnumerator::attributes()
{
    QFETCH(QString, attribute);
    QFETCH(Spoil, spoil);
    QFETCH(QByteArray, content);
    QFETCH(QString, description);
    QFETCH(QString, serialNumber);
    QFETCH(quint16, vendorId);

    const SysfsFixture fixture;
    const QString path = fixture.ftdiDevice + QLatin1Char('/') + attribute;
    // The good attribute goes first: mkfifo() fails on a name that exists, and for Spoil::Remove
    // this is the whole change.
    fixture.remove(path);
    switch (spoil) {
    case Spoil::Replace:
        fixture.file(path, content);
        break;
    case Spoil::Remove:
        break;
    case Spoil::Fifo:
        QCOMPARE(::mkfifo(QFile::encodeName(fixture.path(path)).constData(), 0600), 0);
        break;
    case Spoil::Directory:
        fixture.mkdir(path);
        break;
    case Spoil::LinkToZero:
        fixture.link(path, QStringLiteral("/dev/zero"));
        break;
    }

    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    // The port is listed whatever its attributes hold, and so are the others.
    QCOMPARE(nodeNames(ports), (QStringList{"ttyACM0", "ttyS0", "ttyUSB0"}));
    const VarnPortInfo &ftdi = ports[2];
    QCOMPARE(ftdi.description, description);
    // The display name is built from the description and the node; with no product string it falls
    // back to a generic text.
    QCOMPARE(ftdi.friendName, description.isEmpty() ? QStringLiteral("Serial port (ttyUSB0)")
                                                     : description + QStringLiteral(" (ttyUSB0)"));
    QCOMPARE(ftdi.serialNumber, serialNumber);
    QCOMPARE(ftdi.vendorId, vendorId);
    // No row touches idProduct or manufacturer, so these two checks show that one bad attribute
    // does not cost the others.
    QCOMPARE(ftdi.productId, quint16(0x6001));
    QCOMPARE(ftdi.manufacturer, QStringLiteral("FTDI"));
    compareInfo(ports[0], fixture.acm());
}

void TestPosixEnumerator::linksThatLoop_data()
{
    // enumName is compared only when the port is listed, so its value in the first row plays no
    // part.
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<QString>("enumName");

    // The tty's device link points at itself: there is no device.
    QTest::newRow("device link") << "/tty/ttyUSB0/device" << false << "";
    // The usb-serial layer's bus cannot be read: the bus stays unknown, the
    // USB details are still found above it.
    QTest::newRow("subsystem link") << "/subsystem" << true << "";
}

void TestPosixEnumerator::linksThatLoop()
{
    QFETCH(QString, link);
    QFETCH(bool, listed);
    QFETCH(QString, enumName);

    const SysfsFixture fixture;
    // Two links that point at each other: for "/subsystem", the port's directory gets subsystem
    // leading to loop and loop leading to subsystem. Both names exist, but resolving either one
    // fails with ELOOP.
    fixture.link(fixture.ftdiPort + link, QStringLiteral("loop"));
    fixture.link(fixture.ftdiPort + link.left(link.lastIndexOf(QLatin1Char('/')))
                     + QStringLiteral("/loop"),
                 link.mid(link.lastIndexOf(QLatin1Char('/')) + 1));
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    const VarnPortInfo *ftdi = find(ports, QStringLiteral("ttyUSB0"));
    QCOMPARE(ftdi != nullptr, listed);
    QCOMPARE(ports.size(), listed ? 3 : 2);
    if (ftdi) {
        QCOMPARE(ftdi->enumName, enumName);
        // The serial number comes from the USB device two levels above the port, so the search
        // upwards must go past the layer whose bus cannot be read.
        QCOMPARE(ftdi->serialNumber, QStringLiteral("A600ABCD"));
    }
}

void TestPosixEnumerator::nodeNamesStayInTheDeviceRoot_data()
{
    // portName is the expected path below the device root. Where DEVNAME is absent or refused, it
    // is the name of the class entry.
    QTest::addColumn<QByteArray>("uevent");
    QTest::addColumn<QString>("portName");

    QTest::newRow("kernel's name") << QByteArray("DEVNAME=ttyUSB0\n") << "ttyUSB0";
    QTest::newRow("in a subdirectory") << QByteArray("DEVNAME=serial/usb0\n") << "serial/usb0";
    QTest::newRow("no DEVNAME") << QByteArray("MAJOR=188\n") << "ttyUSB0";
    QTest::newRow("up and out") << QByteArray("DEVNAME=../etc/passwd\n") << "ttyUSB0";
    QTest::newRow("absolute") << QByteArray("DEVNAME=/etc/passwd\n") << "ttyUSB0";
    QTest::newRow("control character") << QByteArray("DEVNAME=tty\x1b[2J\n") << "ttyUSB0";
}

void TestPosixEnumerator::nodeNamesStayInTheDeviceRoot()
{
    QFETCH(QByteArray, uevent);
    QFETCH(QString, portName);

    const SysfsFixture fixture;
    // Replaces the uevent that tty() wrote, which named the node ttyUSB0.
    fixture.file(fixture.ftdiPort + QStringLiteral("/tty/ttyUSB0/uevent"), uevent);
    // The kernel's '!' for '/' in a class name is followed only inside the root.
    fixture.tty(QStringLiteral("ttyX!..!..!x"), fixture.ftdiPort + QStringLiteral("/tty/ttyX!..!..!x"),
                QStringLiteral("../../../ttyUSB0"));
    // Without DEVNAME the node's name must come from the class entry. With each ! read as a slash
    // it would be ttyX/../../x, which climbs out of the device root, so the entry is expected
    // under its literal name, for which tty() made a node.
    fixture.file(fixture.ftdiPort + QStringLiteral("/tty/ttyX!..!..!x/uevent"), "MAJOR=188\n");
    const QList<VarnPortInfo> all = VarnSerialEnumerator::getPorts();
    QVERIFY(find(all, QStringLiteral("ttyX!..!..!x")));
    QVERIFY(std::all_of(all.begin(), all.end(), [&](const VarnPortInfo &info) {
        return QFileInfo(info.portName).absolutePath().startsWith(fixture.dev);
    }));
    // The directory comes first because node() does not create one. The node now exists for every
    // row, but only the row whose DEVNAME gives serial/usb0 may be listed under it.
    QDir(fixture.dev).mkpath(QStringLiteral("serial"));
    fixture.node(QStringLiteral("serial/usb0"));
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    const VarnPortInfo *ftdi = find(ports, portName);
    QVERIFY(ftdi);
    QCOMPARE(ftdi->portName, fixture.dev + QLatin1Char('/') + portName);
}

void TestPosixEnumerator::numbersSortAsNumbers()
{
    const SysfsFixture fixture;
    // As text ttyS10 would come before ttyS2. By number the order is 0, 2, 2, 10, and of the two
    // equal ones the spelling with leading zeros comes first.
    for (const char *name : {"ttyS10", "ttyS2", "ttyS002"}) {
        fixture.tty(QLatin1String(name),
                    fixture.uartPort + QStringLiteral("/tty/") + QLatin1String(name),
                    QStringLiteral("../../../00:04:0.0"));
    }
    QCOMPARE(nodeNames(VarnSerialEnumerator::getPorts()),
             (QStringList{"ttyACM0", "ttyS0", "ttyS002", "ttyS2", "ttyS10", "ttyUSB0"}));
}

void TestPosixEnumerator::noSysfsListsNothing()
{
    const SysfsFixture fixture;
    // Overrides the root that the fixture set when it was built; its destructor clears the
    // variable afterwards.
    qputenv("VARNPORT_SYSFS_ROOT", QFile::encodeName(fixture.sys + QStringLiteral("/absent")));
    QVERIFY(VarnSerialEnumerator::getPorts().isEmpty());
}

void TestPosixEnumerator::varnportsPrintsTheList()
{
#ifndef VARNPORTS_PATH
    QSKIP("varnports is not built (VARNPORT_BUILD_EXAMPLES=OFF)");
#else
    // The child processes inherit this environment, so varnports scans the same fixture tree as
    // getPorts() does here.
    const SysfsFixture fixture;
    // Capital letters and leading zeros go in, to show that the printed form is 00af. The change
    // has to precede getPorts(), or expected would hold the old id.
    fixture.attributes(fixture.acmDevice, {{"idProduct", "00AF"}});
    const QList<VarnPortInfo> expected = VarnSerialEnumerator::getPorts();
    QCOMPARE(expected.size(), 3);

    QProcess json;
    json.start(QStringLiteral(VARNPORTS_PATH), {QStringLiteral("--json")});
    QVERIFY(json.waitForFinished(30000));
    QCOMPARE(json.exitCode(), 0);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json.readAllStandardOutput(), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonArray array = document.array();
    QCOMPARE(array.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const QJsonObject port = array[i].toObject();
        VarnPortInfo printed;
        printed.portName = port[QStringLiteral("portName")].toString();
        printed.physName = port[QStringLiteral("physName")].toString();
        printed.friendName = port[QStringLiteral("friendName")].toString();
        printed.enumName = port[QStringLiteral("enumName")].toString();
        printed.vendorId = quint16(port[QStringLiteral("vendorId")].toInt());
        printed.productId = quint16(port[QStringLiteral("productId")].toInt());
        printed.serialNumber = port[QStringLiteral("serialNumber")].toString();
        printed.manufacturer = port[QStringLiteral("manufacturer")].toString();
        printed.description = port[QStringLiteral("description")].toString();
        compareInfo(printed, expected[i]);
    }
    // The ids as the table prints them too: leading zeros kept, letters in
    // lower case, zeros for a port off USB.
    const auto printedFor = [&](const QString &portName) {
        for (const QJsonValue &value : array) {
            if (value.toObject()[QStringLiteral("portName")].toString() == portName)
                return value.toObject();
        }
        return QJsonObject();
    };
    const QJsonObject ftdi = printedFor(fixture.ftdi().portName);
    QCOMPARE(ftdi[QStringLiteral("vendorIdHex")].toString(), QStringLiteral("0403"));
    QCOMPARE(ftdi[QStringLiteral("productIdHex")].toString(), QStringLiteral("6001"));
    const QJsonObject acm = printedFor(fixture.acm().portName);
    QCOMPARE(acm[QStringLiteral("vendorIdHex")].toString(), QStringLiteral("2341"));
    QCOMPARE(acm[QStringLiteral("productIdHex")].toString(), QStringLiteral("00af"));
    const QJsonObject uart = printedFor(fixture.uart().portName);
    QCOMPARE(uart[QStringLiteral("vendorIdHex")].toString(), QStringLiteral("0000"));
    QCOMPARE(uart[QStringLiteral("productIdHex")].toString(), QStringLiteral("0000"));

    QProcess table;
    table.start(QStringLiteral(VARNPORTS_PATH), QStringList());
    QVERIFY(table.waitForFinished(30000));
    QCOMPARE(table.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(table.readAllStandardOutput()).split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 5); // the heading, three ports, and the end of the last line
    // simplified() folds the padding between columns into single spaces, so the check does not
    // depend on column widths.
    QCOMPARE(lines[0].simplified(), QStringLiteral("NODE DESCRIPTION VID:PID SERIAL BUS"));
    // The heading takes index 0, so index 3 is the third port, ttyUSB0.
    QCOMPARE(lines[3].simplified(), QStringLiteral("%1 FT232R USB UART 0403:6001 A600ABCD usb")
                                        .arg(fixture.ftdi().portName));
    // The table shows dashes for the missing ids and serial number, while the JSON form has 0000
    // for the ids.
    QCOMPARE(lines[2].simplified(),
             QStringLiteral("%1 Serial port (ttyS0) - - pnp").arg(fixture.uart().portName));
#endif
}

// The guiless main creates a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestPosixEnumerator)
#include "tst_posix_enumerator.moc"
