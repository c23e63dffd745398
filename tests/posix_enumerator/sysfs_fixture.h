#ifndef SYSFS_FIXTURE_H
#define SYSFS_FIXTURE_H

// A sysfs tree and a device root in a temporary directory, laid out as Linux
// lays out its serial ports, and named to the library through
// VARNPORT_SYSFS_ROOT and VARNPORT_DEV_ROOT while the fixture lives:
// - ttyUSB0: an FTDI FT232R on USB, with the USB device (1-1), its interface
//   (1-1:1.0) and the usb-serial port (ttyUSB0) between them and the tty;
// - ttyACM0: a CDC-ACM Arduino, whose tty hangs off the interface itself;
// - ttyS0: an 8250 UART found through PnP, behind the serial-base layers;
// - ttyS1: an 8250 slot with no UART (type 0), on the platform bus;
// - the entries that are no ports: ptmx, a legacy pty pair, the console,
//   the controlling terminal and a virtual console, all without a device
//   link, as the kernel makes them.
// Every tty has its node in the device root, as plain files: the library
// only looks for the node.

#include "../port_watch_fixture.h"

#include <varnserialenumerator.h>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtTest>

#include <initializer_list>
#include <utility>

#include <unistd.h>

class SysfsFixture
{
public:
    SysfsFixture()
        : sys(canonical(dir.path()) + QStringLiteral("/sys")),
          dev(canonical(dir.path()) + QStringLiteral("/dev"))
    {
        for (const char *bus : {"usb", "usb-serial", "serial-base", "pnp", "platform", "pci"})
            mkdir(QStringLiteral("bus/%1").arg(QLatin1String(bus)));
        mkdir(QStringLiteral("class/tty"));
        QDir().mkpath(dev);

        device(pciController, "pci");
        device(rootHub, "usb");
        attributes(rootHub, {{"idVendor", "1d6b"}});
        device(ftdiDevice, "usb");
        attributes(ftdiDevice, {{"idVendor", "0403"},
                                {"idProduct", "6001"},
                                {"serial", "A600ABCD"},
                                {"manufacturer", "FTDI"},
                                {"product", "FT232R USB UART"}});
        device(ftdiDevice + QStringLiteral("/1-1:1.0"), "usb");
        device(ftdiPort, "usb-serial");
        tty(QStringLiteral("ttyUSB0"), ftdiPort + QStringLiteral("/tty/ttyUSB0"),
            QStringLiteral("../../../ttyUSB0"));

        device(acmDevice, "usb");
        attributes(acmDevice, {{"idVendor", "2341"},
                               {"idProduct", "0043"},
                               {"serial", "85531303630351C0A1B1"},
                               {"manufacturer", "Arduino (www.arduino.cc)"},
                               {"product", "Arduino Uno"}});
        device(acmInterface, "usb");
        tty(QStringLiteral("ttyACM0"), acmInterface + QStringLiteral("/tty/ttyACM0"),
            QStringLiteral("../../../1-2:1.0"));

        device(QStringLiteral("devices/pnp0/00:04"), "pnp");
        device(QStringLiteral("devices/pnp0/00:04/00:04:0"), "serial-base");
        device(uartPort, "serial-base");
        tty(QStringLiteral("ttyS0"), uartPort + QStringLiteral("/tty/ttyS0"),
            QStringLiteral("../../../00:04:0.0"));
        file(uartPort + QStringLiteral("/tty/ttyS0/type"), "4\n");

        device(QStringLiteral("devices/platform/serial8250"), "platform");
        device(QStringLiteral("devices/platform/serial8250/serial8250:0"), "serial-base");
        device(QStringLiteral("devices/platform/serial8250/serial8250:0/serial8250:0.1"),
               "serial-base");
        tty(QStringLiteral("ttyS1"),
            QStringLiteral("devices/platform/serial8250/serial8250:0/serial8250:0.1/tty/ttyS1"),
            QStringLiteral("../../../serial8250:0.1"));
        file(QStringLiteral("devices/platform/serial8250/serial8250:0/serial8250:0.1/tty/ttyS1/type"),
             "0\n");

        for (const char *name : {"ptmx", "ptyp0", "ttyp0", "console", "tty", "tty1"})
            tty(QLatin1String(name), QStringLiteral("devices/virtual/tty/%1").arg(QLatin1String(name)),
                QString());

        qputenv("VARNPORT_SYSFS_ROOT", sys.toLocal8Bit());
        qputenv("VARNPORT_DEV_ROOT", dev.toLocal8Bit());
    }

    ~SysfsFixture()
    {
        qunsetenv("VARNPORT_SYSFS_ROOT");
        qunsetenv("VARNPORT_DEV_ROOT");
    }

    SysfsFixture(const SysfsFixture &) = delete;
    SysfsFixture &operator=(const SysfsFixture &) = delete;

    // Paths below the sysfs root.
    void mkdir(const QString &path) const { QDir().mkpath(sys + QLatin1Char('/') + path); }
    void file(const QString &path, const QByteArray &content) const
    {
        QFile out(sys + QLatin1Char('/') + path);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(content);
    }
    void link(const QString &path, const QString &target) const
    {
        const QByteArray at = QFile::encodeName(sys + QLatin1Char('/') + path);
        ::unlink(at.constData());
        if (::symlink(QFile::encodeName(target).constData(), at.constData()) != 0)
            qFatal("cannot link %s", at.constData());
    }
    void remove(const QString &path) const
    {
        const QString full = sys + QLatin1Char('/') + path;
        if (QFileInfo(full).isDir() && !QFileInfo(full).isSymLink())
            QDir(full).removeRecursively();
        else
            QFile::remove(full);
    }

    // Attribute files of a device, each its value and a newline, as the
    // kernel writes them.
    void attributes(const QString &device,
                    std::initializer_list<std::pair<const char *, const char *>> nameAndValue) const
    {
        for (const auto &[name, value] : nameAndValue)
            file(device + QLatin1Char('/') + QLatin1String(name), QByteArray(value) + '\n');
    }

    // A device directory on a bus.
    void device(const QString &path, const char *bus) const
    {
        mkdir(path);
        link(path + QStringLiteral("/subsystem"),
             up(path) + QStringLiteral("bus/") + QLatin1String(bus));
    }

    // A tty class directory at `path`, listed in class/tty, with a device
    // link to `device` (relative to it) unless that is empty, and its node.
    void tty(const QString &name, const QString &path, const QString &device) const
    {
        mkdir(path);
        file(path + QStringLiteral("/uevent"),
             QByteArray("MAJOR=4\nMINOR=64\nDEVNAME=") + name.toUtf8() + '\n');
        if (!device.isEmpty())
            link(path + QStringLiteral("/device"), device);
        link(QStringLiteral("class/tty/") + name, QStringLiteral("../../") + path);
        node(name);
    }

    // Nodes in the device root.
    void node(const QString &name) const
    {
        QFile out(dev + QLatin1Char('/') + name);
        if (!out.open(QIODevice::WriteOnly))
            qFatal("cannot make node %s", qPrintable(name));
    }
    void removeNode(const QString &name) const { QFile::remove(dev + QLatin1Char('/') + name); }

    QString path(const QString &relative) const { return sys + QLatin1Char('/') + relative; }

    // The records getPorts() gives for the fixture's three ports.
    VarnPortInfo ftdi() const
    {
        return usbPort(QStringLiteral("ttyUSB0"), ftdiPort, 0x0403, 0x6001, QStringLiteral("A600ABCD"),
                       QStringLiteral("FTDI"), QStringLiteral("FT232R USB UART"));
    }
    VarnPortInfo acm() const
    {
        return usbPort(QStringLiteral("ttyACM0"), acmInterface, 0x2341, 0x0043,
                       QStringLiteral("85531303630351C0A1B1"), QStringLiteral("Arduino (www.arduino.cc)"),
                       QStringLiteral("Arduino Uno"));
    }
    VarnPortInfo uart() const
    {
        return port(QStringLiteral("ttyS0"), uartPort, QStringLiteral("Serial port (ttyS0)"),
                    QStringLiteral("pnp"));
    }

private:
    static QString canonical(const QString &path) { return QFileInfo(path).canonicalFilePath(); }

    // The record of the tty `node` whose device is at `device`.
    VarnPortInfo port(const QString &node, const QString &device, const QString &friendName,
                      const QString &enumName) const
    {
        VarnPortInfo info;
        info.portName = dev + QLatin1Char('/') + node;
        info.physName = path(device);
        info.friendName = friendName;
        info.enumName = enumName;
        return info;
    }
    // A USB adapter's, which shows its product string with the node.
    VarnPortInfo usbPort(const QString &node, const QString &device, quint16 vendorId, quint16 productId,
                         const QString &serialNumber, const QString &manufacturer, const QString &product) const
    {
        VarnPortInfo info =
            port(node, device, QStringLiteral("%1 (%2)").arg(product, node), QStringLiteral("usb"));
        info.vendorId = vendorId;
        info.productId = productId;
        info.serialNumber = serialNumber;
        info.manufacturer = manufacturer;
        info.description = product;
        return info;
    }

    // "../" for every level of `path`: from a directory back to the root.
    static QString up(const QString &path)
    {
        return QStringLiteral("../").repeated(path.count(QLatin1Char('/')) + 1);
    }

    QTemporaryDir dir;

public:
    const QString sys;
    const QString dev;

    const QString pciController = QStringLiteral("devices/pci0000:00/0000:00:14.0");
    const QString rootHub = pciController + QStringLiteral("/usb1");
    const QString ftdiDevice = rootHub + QStringLiteral("/1-1");
    const QString ftdiPort = ftdiDevice + QStringLiteral("/1-1:1.0/ttyUSB0");
    const QString acmDevice = rootHub + QStringLiteral("/1-2");
    const QString acmInterface = acmDevice + QStringLiteral("/1-2:1.0");
    const QString uartPort = QStringLiteral("devices/pnp0/00:04/00:04:0/00:04:0.0");
};

// The node's name alone, as "ttyUSB0".
inline QString nodeName(const VarnPortInfo &info)
{
    return info.portName.mid(info.portName.lastIndexOf(QLatin1Char('/')) + 1);
}

inline QStringList nodeNames(const QList<VarnPortInfo> &ports)
{
    return portNames(ports, nodeName);
}

inline void compareInfo(const VarnPortInfo &actual, const VarnPortInfo &expected)
{
    QCOMPARE(actual.portName, expected.portName);
    QCOMPARE(actual.physName, expected.physName);
    QCOMPARE(actual.friendName, expected.friendName);
    QCOMPARE(actual.enumName, expected.enumName);
    QCOMPARE(actual.vendorId, expected.vendorId);
    QCOMPARE(actual.productId, expected.productId);
    QCOMPARE(actual.serialNumber, expected.serialNumber);
    QCOMPARE(actual.manufacturer, expected.manufacturer);
    QCOMPARE(actual.description, expected.description);
}

#endif
