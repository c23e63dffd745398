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

#include <varnserialenumerator.h>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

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
        file(rootHub + QStringLiteral("/idVendor"), "1d6b\n");
        device(ftdiDevice, "usb");
        file(ftdiDevice + QStringLiteral("/idVendor"), "0403\n");
        file(ftdiDevice + QStringLiteral("/idProduct"), "6001\n");
        file(ftdiDevice + QStringLiteral("/serial"), "A600ABCD\n");
        file(ftdiDevice + QStringLiteral("/manufacturer"), "FTDI\n");
        file(ftdiDevice + QStringLiteral("/product"), "FT232R USB UART\n");
        device(ftdiDevice + QStringLiteral("/1-1:1.0"), "usb");
        device(ftdiPort, "usb-serial");
        tty(QStringLiteral("ttyUSB0"), ftdiPort + QStringLiteral("/tty/ttyUSB0"),
            QStringLiteral("../../../ttyUSB0"));

        device(acmDevice, "usb");
        file(acmDevice + QStringLiteral("/idVendor"), "2341\n");
        file(acmDevice + QStringLiteral("/idProduct"), "0043\n");
        file(acmDevice + QStringLiteral("/serial"), "85531303630351C0A1B1\n");
        file(acmDevice + QStringLiteral("/manufacturer"), "Arduino (www.arduino.cc)\n");
        file(acmDevice + QStringLiteral("/product"), "Arduino Uno\n");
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
        VarnPortInfo info;
        info.portName = dev + QStringLiteral("/ttyUSB0");
        info.physName = path(ftdiPort);
        info.friendName = QStringLiteral("FT232R USB UART (ttyUSB0)");
        info.enumName = QStringLiteral("usb");
        info.vendorId = 0x0403;
        info.productId = 0x6001;
        info.serialNumber = QStringLiteral("A600ABCD");
        info.manufacturer = QStringLiteral("FTDI");
        info.description = QStringLiteral("FT232R USB UART");
        return info;
    }
    VarnPortInfo acm() const
    {
        VarnPortInfo info;
        info.portName = dev + QStringLiteral("/ttyACM0");
        info.physName = path(acmInterface);
        info.friendName = QStringLiteral("Arduino Uno (ttyACM0)");
        info.enumName = QStringLiteral("usb");
        info.vendorId = 0x2341;
        info.productId = 0x0043;
        info.serialNumber = QStringLiteral("85531303630351C0A1B1");
        info.manufacturer = QStringLiteral("Arduino (www.arduino.cc)");
        info.description = QStringLiteral("Arduino Uno");
        return info;
    }
    VarnPortInfo uart() const
    {
        VarnPortInfo info;
        info.portName = dev + QStringLiteral("/ttyS0");
        info.physName = path(uartPort);
        info.friendName = QStringLiteral("Serial port (ttyS0)");
        info.enumName = QStringLiteral("pnp");
        return info;
    }

private:
    static QString canonical(const QString &path) { return QFileInfo(path).canonicalFilePath(); }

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

#endif
