// The enumerator and the watcher on a real sysfs and devtmpfs: the guest's
// FTDI model, its PCI 16550A, the console UART and the ttyS* entries the
// 8250 driver keeps without a UART, and devices hot-plugged and removed
// through QEMU's monitor.

#include "guest_fixture.h"

#include <varnportwatcher.h>
#include <varnserialenumerator.h>

#include <QtTest>

namespace {

// The result points into `ports` and lives no longer than that list. With a temporary list it can
// only be tested for null within the same expression.
const VarnPortInfo *findPort(const QList<VarnPortInfo> &ports, const QString &node)
{
    for (const VarnPortInfo &info : ports) {
        if (info.portName == node)
            return &info;
    }
    return nullptr;
}

QStringList namesOf(const QList<VarnPortInfo> &ports)
{
    QStringList names;
    for (const VarnPortInfo &info : ports)
        names << info.portName;
    return names;
}

// Counts by node, so that a report about some other port neither satisfies a wait nor spoils a
// count.
int countFor(const QSignalSpy &spy, const QString &node)
{
    int count = 0;
    for (const QList<QVariant> &arguments : spy) {
        if (arguments.at(0).value<VarnPortInfo>().portName == node)
            ++count;
    }
    return count;
}

} // namespace

// The first three tests hold the enumerator's list against what the fixture reads from sysfs by
// itself. Qt Test runs the slots in the order declared, so these see the guest before anything is
// hot-plugged.
class TestGuestEnumeration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void listsTheFtdiWithItsUsbIdentity();
    void listsThePciUart();
    void leavesOutTtysWithoutUart();
    void watcherFollowsHotPlug_data();
    void watcherFollowsHotPlug();
};

void TestGuestEnumeration::initTestCase()
{
    // Skipping here skips every test of the class. QSKIP returns from the function it stands in,
    // which is why this is a macro.
    GUEST_REQUIRE_GUEST();
    // The signal spies keep each argument as a QVariant, and countFor() takes the VarnPortInfo
    // back out of it.
    qRegisterMetaType<VarnPortInfo>();
}

void TestGuestEnumeration::listsTheFtdiWithItsUsbIdentity()
{
    const QString node = guest::usbSerialNode(guest::bootFtdiSerial());
    QVERIFY2(!node.isEmpty(), "the guest has no tty for the FTDI model");
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    const VarnPortInfo *info = findPort(ports, node);
    // On failure the message lists the ports that were found.
    QVERIFY2(info, qPrintable(namesOf(ports).join(QLatin1Char(' '))));
    QCOMPARE(info->vendorId, quint16(0x0403));
    QCOMPARE(info->productId, quint16(0x6001));
    QCOMPARE(info->serialNumber, guest::bootFtdiSerial());
    // The strings QEMU's model gives in its descriptors.
    QCOMPARE(info->manufacturer, QStringLiteral("QEMU"));
    QCOMPARE(info->description, QStringLiteral("QEMU USB SERIAL"));
    QCOMPARE(info->enumName, QStringLiteral("usb"));
    // The USB device hangs below the xHCI controller, itself a PCI device, so its sysfs path
    // starts at the PCI root.
    QVERIFY2(info->physName.startsWith(QLatin1String("/sys/devices/pci")), qPrintable(info->physName));
}

void TestGuestEnumeration::listsThePciUart()
{
    const QStringList uarts = guest::pciUartNodes();
    // Exactly one card at this point; a second would leave open which of them first() names.
    QCOMPARE(uarts.size(), 1);
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    const VarnPortInfo *info = findPort(ports, uarts.first());
    QVERIFY2(info, qPrintable(namesOf(ports).join(QLatin1Char(' '))));
    QCOMPARE(info->enumName, QStringLiteral("pci"));
    // No USB identity on a PCI card.
    QCOMPARE(info->vendorId, quint16(0));
    QCOMPARE(info->serialNumber, QString());
}

// The guest's 8250 driver keeps four ttyS entries: the console's ISA UART,
// the PCI card took one more, and the rest have type 0, no UART behind them.
void TestGuestEnumeration::leavesOutTtysWithoutUart()
{
    const QDir ttys(QStringLiteral("/sys/class/tty"));
    QStringList withUart, without;
    for (const QString &name : ttys.entryList({QStringLiteral("ttyS*")}, QDir::AllEntries | QDir::System)) {
        // A type that cannot be read gives an empty array, which lands in withUart and makes the
        // count below fail.
        const QByteArray type = guest::readFile(ttys.filePath(name) + QLatin1String("/type")).trimmed();
        (type == "0" ? without : withUart) << QLatin1String("/dev/") + name;
    }
    // Without this check an empty list would let the loop below pass having tested nothing.
    QVERIFY2(!without.isEmpty(), "no UART-less ttyS entry to leave out");
    QCOMPARE(withUart.size(), 2);
    const QStringList listed = namesOf(VarnSerialEnumerator::getPorts());
    for (const QString &node : without)
        QVERIFY2(!listed.contains(node), qPrintable(node));
    for (const QString &node : withUart)
        QVERIFY2(listed.contains(node), qPrintable(node));
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    const QStringList uarts = guest::pciUartNodes();
    // Of the two with a UART, the one that is not on PCI is the console's, which the enumerator
    // reports under the pnp bus.
    for (const QString &node : withUart) {
        if (!uarts.contains(node))
            QCOMPARE(findPort(ports, node)->enumName, QStringLiteral("pnp"));
    }
}

// Each device value is a JSON object left open: the test appends the id and the closing braces.
// The PCI row ends as {"driver":"pci-serial","chardev":"spare_pci","id":"hot_uart"}.
void TestGuestEnumeration::watcherFollowsHotPlug_data()
{
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<QByteArray>("id");
    QTest::addRow("FTDI on xHCI")
        << QByteArray("{\"driver\":\"usb-serial\",\"bus\":\"xhci.0\",\"chardev\":\"spare_usb\","
                      "\"serial\":\"VARNHOT2\",\"always-plugged\":true")
        << QByteArray("hot_ftdi");
    QTest::addRow("PCI 16550A")
        << QByteArray("{\"driver\":\"pci-serial\",\"chardev\":\"spare_pci\"")
        << QByteArray("hot_uart");
}

void TestGuestEnumeration::watcherFollowsHotPlug()
{
    QFETCH(QByteArray, device);
    QFETCH(QByteArray, id);
    VarnPortWatcher watcher;
    // Both spies are connected before the device is plugged in, so no report can come unseen.
    QSignalSpy added(&watcher, &VarnPortWatcher::portAdded);
    QSignalSpy removed(&watcher, &VarnPortWatcher::portRemoved);
    const QStringList before = namesOf(watcher.ports());

    const QByteArray plugged = guest::monitor("{\"execute\":\"device_add\",\"arguments\":" + device
                                              + ",\"id\":\"" + id + "\"}}");
    // QMP answers a command it carried out with "return" and a refused one with "error". A timeout
    // gives an empty array and fails here too.
    QVERIFY2(plugged.contains("\"return\""), plugged.constData());
    QVERIFY2(guest::waitFor([&] { return !added.isEmpty(); }), "no portAdded()");
    const VarnPortInfo info = added.first().at(0).value<VarnPortInfo>();
    // The first port reported must be one the watcher did not know before, or the checks that
    // follow would be about the wrong device.
    QVERIFY2(!before.contains(info.portName), qPrintable(info.portName));
    if (id == "hot_ftdi") {
        QCOMPARE(info.serialNumber, QStringLiteral("VARNHOT2"));
        QCOMPARE(info.vendorId, quint16(0x0403));
        QCOMPARE(info.enumName, QStringLiteral("usb"));
    } else {
        QCOMPARE(info.enumName, QStringLiteral("pci"));
    }
    QVERIFY(findPort(watcher.ports(), info.portName));

    // The reply to device_del only says that the request was taken. A PCI device goes once the
    // guest has released it, so the removal is waited for separately.
    const QByteArray unplugged = guest::monitor("{\"execute\":\"device_del\",\"arguments\":{\"id\":\""
                                                + id + "\"}}");
    QVERIFY2(unplugged.contains("\"return\""), unplugged.constData());
    QVERIFY2(guest::waitFor([&] { return countFor(removed, info.portName) > 0; }), "no portRemoved()");
    // The first removal must be this port as well, so no other port was reported gone before it.
    QCOMPARE(removed.first().at(0).value<VarnPortInfo>().portName, info.portName);
    QVERIFY(!findPort(watcher.ports(), info.portName));
    // Once each: a late second report would come within the loop's turns.
    QTest::qWait(300);
    QCOMPARE(countFor(added, info.portName), 1);
    QCOMPARE(countFor(removed, info.portName), 1);
}

// The watcher and waitFor() need an application object for their events, but no display.
QTEST_GUILESS_MAIN(TestGuestEnumeration)
#include "tst_guest_enumeration.moc"
