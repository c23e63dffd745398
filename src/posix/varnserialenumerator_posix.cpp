#include "varnserialenumerator.h"
#include "varnserialenumerator_posix_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using varnsysfs::Descriptor;

struct DirectoryCloser
{
    void operator()(DIR *dir) const { ::closedir(dir); }
};

// A sysfs attribute is at most a page; more than that is not an attribute.
constexpr std::size_t largestAttribute = 4096;
// Deeper than any device tree the kernel builds; a walk stops there.
constexpr int deepestDevice = 64;

// Entries of /sys/class/tty that are never serial ports, whatever links they
// have: a pty, a virtual console or a console is not a device to pick.
const char *const excludedNames[] = {
    "console",                  // the system console
    "tty",                      // the controlling terminal
    "ptmx",                     // the pty multiplexer
    "tty[0-9]+",                // the virtual consoles
    "(pty|tty)[a-ep-z][0-9a-f]", // legacy ptys, master and slave
};

// The layers the kernel puts between a port and the hardware behind it.
const char *const passThroughBuses[] = {"usb-serial", "serial-base"};

bool isExcludedName(const QString &name)
{
    static const QList<QRegularExpression> rules = [] {
        QList<QRegularExpression> compiled;
        for (const char *pattern : excludedNames)
            compiled.append(QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(pattern))));
        return compiled;
    }();
    return std::any_of(rules.begin(), rules.end(),
                       [&](const QRegularExpression &rule) { return rule.match(name).hasMatch(); });
}

QString canonical(const QString &path)
{
    char resolved[PATH_MAX];
    // A loop of links ends here with ELOOP.
    if (!::realpath(QFile::encodeName(path).constData(), resolved))
        return QString();
    return QFile::decodeName(resolved);
}

// At most a page of a regular file, or nothing when it is missing, is no
// regular file or cannot be read. Non-blocking, so that a FIFO in place of an
// attribute cannot hold the scan; a link in its place is not followed.
QByteArray readBounded(const QString &path)
{
    const Descriptor fd(::open(QFile::encodeName(path).constData(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info{};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return QByteArray();
    char buffer[largestAttribute];
    std::size_t filled = 0;
    while (filled < sizeof buffer) {
        const ssize_t got = ::read(fd.get(), buffer + filled, sizeof buffer - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return QByteArray();
        if (got == 0)
            break;
        filled += std::size_t(got);
    }
    return QByteArray(buffer, int(filled));
}

bool hasControlCharacters(const QString &text)
{
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.category() == QChar::Other_Control; });
}

// The first line of an attribute, without its newline, or an empty string.
// Control characters and bytes that are no UTF-8 become U+FFFD, so a hostile
// value cannot reach a terminal as a command.
QString readAttribute(const QString &path)
{
    const QByteArray bytes = readBounded(path);
    const auto end = std::find_if(bytes.begin(), bytes.end(),
                                  [](char c) { return c == '\n' || c == '\0'; });
    QString text = QString::fromUtf8(bytes.constData(), int(end - bytes.begin()));
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QChar::ReplacementCharacter;
    }
    return text.trimmed();
}

quint16 hexAttribute(const QString &path)
{
    bool ok = false;
    const uint value = readAttribute(path).toUInt(&ok, 16);
    return ok && value <= 0xffff ? quint16(value) : quint16(0);
}

QString parentOf(const QString &path)
{
    return path.left(std::max(0, int(path.lastIndexOf(QLatin1Char('/')))));
}

QString baseName(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The bus a device directory belongs to: the name its subsystem link points
// to, or an empty string without one.
QString busOf(const QString &device)
{
    return baseName(canonical(device + QLatin1String("/subsystem")));
}

// The bus of the hardware behind the port, past the kernel's own layers.
QString hardwareBus(const QString &devices, const QString &device)
{
    QString dir = device;
    for (int depth = 0; depth < deepestDevice && dir.startsWith(devices + QLatin1Char('/'));
         ++depth, dir = parentOf(dir)) {
        const QString bus = busOf(dir);
        if (std::find(std::begin(passThroughBuses), std::end(passThroughBuses), bus)
            == std::end(passThroughBuses))
            return bus;
    }
    return QString();
}

// The USB device the port belongs to: the first directory up from the port's
// device that has a vendor ID, or an empty string.
QString usbDevice(const QString &devices, const QString &device)
{
    QString dir = device;
    for (int depth = 0; depth < deepestDevice && dir.startsWith(devices + QLatin1Char('/'));
         ++depth, dir = parentOf(dir)) {
        struct stat info{};
        if (::stat(QFile::encodeName(dir + QLatin1String("/idVendor")).constData(), &info) == 0
            && S_ISREG(info.st_mode))
            return dir;
    }
    return QString();
}

bool staysInside(const QString &node)
{
    return !node.isEmpty() && !node.startsWith(QLatin1Char('/'))
           && !node.split(QLatin1Char('/')).contains(QLatin1String("..")) && !hasControlCharacters(node);
}

// The node's path below the device root: the DEVNAME the kernel gives in the
// uevent, else the class name with '!' for '/', as the kernel names nodes.
// A name that would leave the device root is not followed.
QString nodeName(const QString &classDir, const QString &name)
{
    QString devName;
    for (const QByteArray &line : readBounded(classDir + QLatin1String("/uevent")).split('\n')) {
        if (line.startsWith("DEVNAME="))
            devName = QString::fromUtf8(line.mid(8));
    }
    if (staysInside(devName))
        return devName;
    const QString kernelName = QString(name).replace(QLatin1Char('!'), QLatin1Char('/'));
    return staysInside(kernelName) ? kernelName : name;
}

// An 8250-family port whose UART was not found: the kernel keeps its entry,
// with type 0 (PORT_UNKNOWN), but nothing answers there.
bool isAbsentUart(const QString &classDir, const QString &name)
{
    return name.startsWith(QLatin1String("ttyS"))
           && readAttribute(classDir + QLatin1String("/type")) == QLatin1String("0");
}

QString withoutLeadingZeros(QString digits)
{
    while (digits.size() > 1 && digits.front() == QLatin1Char('0'))
        digits.remove(0, 1);
    return digits;
}

// Compares names with their runs of digits as numbers: ttyS2 before ttyS10.
bool naturalLess(const QString &a, const QString &b)
{
    int i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            const int startA = i, startB = j;
            while (i < a.size() && a[i].isDigit())
                ++i;
            while (j < b.size() && b[j].isDigit())
                ++j;
            const QString numberA = withoutLeadingZeros(a.mid(startA, i - startA));
            const QString numberB = withoutLeadingZeros(b.mid(startB, j - startB));
            if (numberA.size() != numberB.size())
                return numberA.size() < numberB.size();
            if (numberA != numberB)
                return numberA < numberB;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    // Equal as numbers ("ttyS2", "ttyS02"): the plain order decides.
    return a < b;
}

} // namespace

namespace varnsysfs {

Roots rootsFromEnvironment()
{
    const auto root = [](const char *variable, const char *fallback) {
        const QString given = qEnvironmentVariable(variable);
        return QDir::cleanPath(given.isEmpty() ? QLatin1String(fallback) : given);
    };
    return {root("VARNPORT_SYSFS_ROOT", "/sys"), root("VARNPORT_DEV_ROOT", "/dev")};
}

QList<VarnPortInfo> portsInSysfs(const Roots &roots)
{
    QList<VarnPortInfo> ports;
    const QString classRoot = roots.sysfs + QLatin1String("/class/tty");
    const std::unique_ptr<DIR, DirectoryCloser> dir(::opendir(QFile::encodeName(classRoot).constData()));
    if (!dir)
        return ports;
    const QString devices = canonical(roots.sysfs + QLatin1String("/devices"));
    while (const dirent *entry = ::readdir(dir.get())) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name.startsWith(QLatin1Char('.')) || isExcludedName(name))
            continue;
        const QString classDir = classRoot + QLatin1Char('/') + name;
        // Only a tty with hardware behind it has a device link.
        const QString device = canonical(classDir + QLatin1String("/device"));
        if (device.isEmpty() || isAbsentUart(classDir, name))
            continue;

        VarnPortInfo info;
        info.portName = roots.dev + QLatin1Char('/') + nodeName(classDir, name);
        info.physName = device;
        info.enumName = hardwareBus(devices, device);
        const QString usb = usbDevice(devices, device);
        if (!usb.isEmpty()) {
            info.vendorId = hexAttribute(usb + QLatin1String("/idVendor"));
            info.productId = hexAttribute(usb + QLatin1String("/idProduct"));
            info.serialNumber = readAttribute(usb + QLatin1String("/serial"));
            info.manufacturer = readAttribute(usb + QLatin1String("/manufacturer"));
            info.description = readAttribute(usb + QLatin1String("/product"));
        }
        const QString shown = baseName(info.portName);
        info.friendName = info.description.isEmpty()
                              ? QStringLiteral("Serial port (%1)").arg(shown)
                              : QStringLiteral("%1 (%2)").arg(info.description, shown);
        ports.append(info);
    }
    return ports;
}

bool nodeExists(const QString &portName)
{
    struct stat info{};
    return ::stat(QFile::encodeName(portName).constData(), &info) == 0 && !S_ISDIR(info.st_mode);
}

QList<VarnPortInfo> presentPorts(const Roots &roots)
{
    QList<VarnPortInfo> ports = portsInSysfs(roots);
    ports.erase(std::remove_if(ports.begin(), ports.end(),
                               [](const VarnPortInfo &info) { return !nodeExists(info.portName); }),
                ports.end());
    std::sort(ports.begin(), ports.end(), [](const VarnPortInfo &a, const VarnPortInfo &b) {
        return naturalLess(a.portName, b.portName);
    });
    return ports;
}

} // namespace varnsysfs

QList<VarnPortInfo> VarnSerialEnumerator::getPorts()
{
    return varnsysfs::presentPorts(varnsysfs::rootsFromEnvironment());
}
