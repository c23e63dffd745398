// Device ownership: opening the terminal, exclusive access (TIOCEXCL and
// flock), who holds a busy device, and the claim a port shares with its copies.

#include "posix_varnserialport.h"
#include "posix_port_p.h"
#include "varnportlock_p.h"
#include "varnserialenumerator_posix_p.h"

#include <QtCore/QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace varnposix;

namespace varnposix {

int openTerminal(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    // A name with a NUL must not open the path that stands before it.
    if (encoded.isEmpty() || encoded.contains('\0')) {
        errno = ENOENT;
        return -1;
    }
    // The descriptor stays non-blocking: readData() waits out the read
    // time-out itself, a writer waiting for room must not hold the port's
    // lock, and a path that is not a terminal has no VTIME to bound a read.
    return ::open(encoded.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

DeviceName resolveDeviceName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return {name, QString(), false};
    const QString root = varnsysfs::rootsFromEnvironment().dev;
    const bool climbsOut = name.split(QLatin1Char('/')).contains(QLatin1String(".."));
    return {root + QLatin1Char('/') + name, root, climbsOut};
}

QByteArray readBounded(const char *path, qsizetype limit)
{
    QByteArray bytes;
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return bytes;
    char chunk[4096];
    while (bytes.size() < limit) {
        const ssize_t count = readOnce(fd.get(), chunk, sizeof chunk);
        if (count <= 0)
            break;
        bytes.append(chunk, qsizetype(qMin<qint64>(count, limit - bytes.size())));
    }
    return bytes;
}

qint64 flockHolder(const struct stat &file)
{
    constexpr qsizetype locksLimit = 1 << 20;
    const QByteArray identity = QByteArray::number(major(file.st_dev), 16).rightJustified(2, '0')
        + ':' + QByteArray::number(minor(file.st_dev), 16).rightJustified(2, '0') + ':'
        + QByteArray::number(qulonglong(file.st_ino));
    const QList<QByteArray> lines = readBounded("/proc/locks", locksLimit).split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 5 && fields[1] == "FLOCK" && fields[5] == identity)
            return fields[4].toLongLong();
    }
    return 0;
}

QString printable(const QByteArray &bytes)
{
    QString text = QString::fromLocal8Bit(bytes);
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QChar::ReplacementCharacter;
    }
    return text;
}

QString busyReason(const QString &path)
{
    constexpr qsizetype nameLimit = 64;
    QString holder = QStringLiteral("another program");
    struct stat file{};
    if (::stat(QFile::encodeName(path).constData(), &file) == 0) {
        if (const qint64 pid = flockHolder(file)) {
            const QByteArray comm = "/proc/" + QByteArray::number(pid) + "/comm";
            const QByteArray name = readBounded(comm.constData(), nameLimit).trimmed();
            holder = name.isEmpty() ? QStringLiteral("process %1").arg(pid)
                                    : QStringLiteral("process %1 (%2)")
                                          .arg(pid)
                                          .arg(printable(name));
        }
    }
    return QStringLiteral("%1: %2 is in use by %3").arg(qt_error_string(EBUSY), path, holder);
}

bool isPseudoTerminal(int fd)
{
    constexpr unsigned int firstPtyMajor = 136;
    constexpr unsigned int lastPtyMajor = 143;
    struct stat device{};
    return ::fstat(fd, &device) == 0 && S_ISCHR(device.st_mode)
        && major(device.st_rdev) >= firstPtyMajor && major(device.st_rdev) <= lastPtyMajor;
}

} // namespace varnposix

// A copy gets a device object of its own on a duplicate of the source's
// descriptor: both work on the same open device, and each closes and deletes
// only what it owns; the claim on the device is shared. A copy whose
// duplicate fails is closed.
void Posix_VarnSerialPortPrivate::takeDeviceOf(const Posix_VarnSerialPort &s)
{
    const bool sourceOpen = s.Posix_File->isOpen();
    bool adopted = false;
    if (sourceOpen) {
        UniqueFd duplicate(::fcntl(s.Posix_File->handle(), F_DUPFD_CLOEXEC, 0));
        adopted = adoptDevice(duplicate.get());
        if (adopted) {
            duplicate.release();
            claim = s.d->claim;
            if (claim)
                ++claim->holders;
        }
    }
    q->setOpenMode(!sourceOpen || adopted ? s.openMode() : QIODevice::NotOpen);
}

// Takes the descriptor, with a wake-up descriptor of this port's own. False
// leaves the descriptor with the caller, which may have to undo what it did
// on it, and errno telling why.
bool Posix_VarnSerialPortPrivate::adoptDevice(int descriptor)
{
    if (descriptor < 0)
        return false;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0
        || !q->Posix_File->open(descriptor, QIODevice::ReadWrite | QIODevice::Unbuffered,
                                QFileDevice::DontCloseHandle))
        return false;
    wakeFd = wake.release();
    return true;
}

// No call uses the device meanwhile: the caller holds the device alone and
// the port's mutex, or destroys the port.
void Posix_VarnSerialPortPrivate::releaseDevice()
{
    const int fd = q->Posix_File->isOpen() ? q->Posix_File->handle() : -1;
    q->Posix_File->close();
    // A number the event watch holds is closed when the watch goes.
    if (fd >= 0 && !std::exchange(deviceNumberHeld, false))
        ::close(fd);
    const int wake = wakeFd.exchange(-1);
    if (wake >= 0)
        ::close(wake);
}

// A terminal another program holds with TIOCEXCL is busy, even for root, who
// could open it anyway. The flock() comes next: a holder that took it is
// named by /proc/locks. Returns 0, or the errno that fails open(): EBUSY for
// a device held.
int Posix_VarnSerialPortPrivate::takeExclusive(int fd)
{
    int held = 0;
    if (::ioctl(fd, TIOCGEXCL, &held) == 0 && held)
        return EBUSY;
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result < 0 && errno == EINTR);
    if (result < 0 && errno == EWOULDBLOCK)
        return EBUSY;
    // A file system without flock() still leaves TIOCEXCL to guard the line.
    if (::ioctl(fd, TIOCEXCL) == 0) {
        claim->exclusive = true;
        return 0;
    }
    // A path that is not a terminal has no TIOCEXCL.
    return errno == ENOTTY ? 0 : errno;
}

// True for the process that opened the device, which alone changes its
// flags and discards its output; a fork() child leaves them to the parent.
bool Posix_VarnSerialPortPrivate::ownsDevice() const
{
    return claim && claim->owner == ::getpid();
}

// Lets go of this port's share of the device. TIOCEXCL belongs to the
// terminal, not to a descriptor: the last share in the owning process drops
// it before the device closes (the flock() goes with the last descriptor).
// True when this was the last share there.
bool Posix_VarnSerialPortPrivate::releaseClaim()
{
    if (!claim)
        return false;
    const bool owner = ownsDevice();
    const bool last = --claim->holders == 0;
    if (last && owner && claim->exclusive && q->Posix_File->isOpen())
        ::ioctl(q->Posix_File->handle(), TIOCNXCL);
    claim.reset();
    return last && owner;
}

void Posix_VarnSerialPort::setExclusiveAccess(bool on)
{
    const VarnPortLock lock(mutex);
    storeExclusiveAccess(on);
}
