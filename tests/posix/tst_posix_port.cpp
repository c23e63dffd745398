// The POSIX port on a real terminal: opening, names under the device root,
// raw mode, the data path, the read time-out and what copies of a port share. Each open port holds two
// descriptors: the device's and the one close() wakes waiting calls with.

#include "pty_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtTest>

#include <sys/ioctl.h>
#include <sys/stat.h>

namespace {

// Each successful open() prints these two lines, so call this once before every opening that
// should succeed. ignoreMessage() works in both directions: it hides the message and fails the
// test if the message never comes.
void expectOpenMessages()
{
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Opened File succesfully");
}

// A device root of the test's own, set in VARNPORT_DEV_ROOT while it lives:
// <root>/ttyFAKE0 and <root>/serial/by-id/x lead to the pseudo-terminal, and
// so does <root>/../outside, which no name may reach through the root.
class DeviceRoot
{
public:
    explicit DeviceRoot(const QString &terminal)
    {
        // The root is a subdirectory of the temporary directory, so the link "outside" can lie
        // beside it, beyond the root, and is still removed together with it.
        const QString root = dir.filePath(QStringLiteral("dev"));
        // The chain stops at the first step that fails and leaves valid false. mkpath() comes
        // first because the links below need both the root and serial/by-id to exist.
        valid = QDir().mkpath(root + QStringLiteral("/serial/by-id"))
            && QFile::link(terminal, root + QStringLiteral("/ttyFAKE0"))
            && QFile::link(terminal, root + QStringLiteral("/serial/by-id/x"))
            && QFile::link(terminal, dir.filePath(QStringLiteral("outside")));
        qputenv("VARNPORT_DEV_ROOT", QFile::encodeName(root));
    }
    // The destructor body runs before the members are destroyed, so the variable is gone before
    // dir removes the tree it points to.
    ~DeviceRoot() { qunsetenv("VARNPORT_DEV_ROOT"); }
    // A copy would unset the variable when it died, while the first object still counted on it.
    DeviceRoot(const DeviceRoot &) = delete;
    DeviceRoot &operator=(const DeviceRoot &) = delete;

    QString outside() const { return dir.filePath(QStringLiteral("outside")); }

    QTemporaryDir dir;
    // A constructor cannot end the test function by itself, so the outcome is kept here and each
    // test checks it with QVERIFY before it opens a port.
    bool valid = false;
};

} // namespace

// Without this, QTest::addColumn and QFETCH could not carry the enum through a data table.
Q_DECLARE_METATYPE(VarnSerialBase::QueryMode)

class TestPosixPort : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void opensInRawMode();
    void openWithoutModeOrTwice();
    void readOnlyStillOpensTheDeviceReadWrite();
    void openRefusesPaths_data();
    void openRefusesPaths();
    void opensNamesUnderTheDeviceRoot_data();
    void opensNamesUnderTheDeviceRoot();
    void refusesNamesOutsideTheDeviceRoot_data();
    void refusesNamesOutsideTheDeviceRoot();
    void errorStringMatchesLastErrorOfAPortWithoutErrors_data();
    void errorStringMatchesLastErrorOfAPortWithoutErrors();
    void opensPathsThatAreNotTerminals_data();
    void opensPathsThatAreNotTerminals();
    void movesBytesBothWays();
    void bytesAvailableOnClosedPort();
    void bytesAvailableTimesOut_data();
    void bytesAvailableTimesOut();
    void bytesAvailableCountsBufferedBytesWithoutWaiting();
    void readLineOverTheTerminal();
    void vtimeFollowsTheTimeout_data();
    void vtimeFollowsTheTimeout();
    void openAppliesTheStoredTimeout();
    void settersKeepUnreadInput();
    void openDropsEarlierInput();
    void ungetCharOnlyWarns();
    void eventDrivenModeConstructsQuietly();
    void copySharesTheOpenDevice();
    void assignmentTakesTheSourceDevice();
    void destroyingAnOpenPortClosesIt();
};

// Runs before every data row. From Qt 6.3 on, a warning that no ignoreMessage() announced fails
// the test. Qt drops these patterns after each test function, so they have to be set anew each
// time.
void TestPosixPort::init()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
#endif
}

// The terminal is first put into the opposite state, with line editing, echo and output processing
// on, so that the checks after open() prove the port changed it.
void TestPosixPort::opensInRawMode()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    termios before = pty.deviceSettings();
    // This value must differ from the 5 expected below, or a port that left the device's VTIME
    // alone would pass.
    before.c_cc[VTIME] = 7;
    before.c_lflag |= ICANON | ECHO;
    before.c_oflag |= OPOST;
    tcsetattr(pty.terminal, TCSANOW, &before);

    InspectablePort port(pty.path);
    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite));
    QVERIFY(port.isOpen());

    const termios device = pty.deviceSettings();
    QCOMPARE(device.c_lflag & (ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG), tcflag_t(0));
    QCOMPARE(device.c_oflag & OPOST, tcflag_t(0));
    // Both bits are required: CREAD turns the receiver on, and CLOCAL keeps the terminal from
    // depending on a carrier signal.
    QCOMPARE(device.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
    QCOMPARE(device.c_iflag & (ICRNL | ISTRIP | INPCK | IXANY), tcflag_t(0));
    // With VMIN at 0, a read returns as soon as there is input, or with nothing once VTIME runs
    // out. VTIME counts tenths of a second, so 500 ms gives 5.
    QCOMPARE(int(device.c_cc[VMIN]), 0);
    QCOMPARE(int(device.c_cc[VTIME]), 5); // the stored 500 ms, not what was there
    QCOMPARE(int(device.c_cc[VSTART]), 0);
    QCOMPARE(int(device.c_cc[VSTOP]), 0);
    QCOMPARE(cfgetospeed(&device), speed_t(B115200));

    port.close();
    QVERIFY(!port.isOpen());
    // Closing a port that is already closed has to be harmless.
    port.close();
    QVERIFY(!port.isOpen());
}

// What open() answers depends on the state it finds: a closed port refuses NotOpen, while a port
// that is already open reports success for any mode and changes nothing.
void TestPosixPort::openWithoutModeOrTwice()
{
    PtyPair pty;
    VarnSerialPort port(pty.path);
    {
        MessageLog log;
        QVERIFY(!port.open(QIODevice::NotOpen));
        // Even a failing attempt on a device prints "Trying to open File", so an empty log shows
        // that open() gave up before it touched the device.
        QVERIFY(log.texts().isEmpty());
    }
    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite));
    MessageLog log;
    QVERIFY(port.open(QIODevice::NotOpen));
    QVERIFY(port.open(QIODevice::ReadOnly));
    // The ReadOnly request just before was answered with true but did not narrow the mode of the
    // first opening.
    QCOMPARE(port.openMode(), QIODevice::ReadWrite);
    QVERIFY(log.texts().isEmpty());
}

// The mode limits what QIODevice lets the caller do; the descriptor itself is opened for both
// directions.
void TestPosixPort::readOnlyStillOpensTheDeviceReadWrite()
{
    PtyPair pty;
    InspectablePort port(pty.path);
    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadOnly));
    QCOMPARE(port.openMode(), QIODevice::ReadOnly);
    // The access mode is a small number inside the flags and not a bit of its own, so it has to be
    // masked out and compared as a whole.
    QCOMPARE(fcntl(port.descriptor(), F_GETFL) & O_ACCMODE, O_RDWR);
}

// A row fills mustNotExist where an open() that creates files would leave one behind; an empty
// string skips that check.
void TestPosixPort::openRefusesPaths_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("mustNotExist");
    QTest::addColumn<QString>("reason"); // errorString(): the system's

    // Static, because the rows are used after this function returns, and the directory is deleted
    // when the object is.
    static QTemporaryDir dir;
    QFile existing(dir.filePath(QStringLiteral("existing")));
    existing.open(QIODevice::WriteOnly);
    const QString missing = dir.filePath(QStringLiteral("missing"));

    const QString noSuchFile = QStringLiteral("No such file or directory");
    QTest::newRow("missing path") << missing << missing << noSuchFile;
    QTest::newRow("directory") << dir.path() << QString() << QStringLiteral("Is a directory");
    QTest::newRow("empty name") << QString() << QString() << noSuchFile;
    // A C string ends at the NUL, so a name passed on unchecked would open the existing file and
    // ignore the tail. The port must report it as missing instead.
    QTest::newRow("NUL after an existing path")
        << existing.fileName() + QChar(0) + QStringLiteral("tail") << QString() << noSuchFile;
    QTest::newRow("newline in the name") << missing + QStringLiteral("\nx")
                                         << missing + QStringLiteral("\nx") << noSuchFile;
}

void TestPosixPort::openRefusesPaths()
{
    QFETCH(QString, name);
    QFETCH(QString, mustNotExist);
    QFETCH(QString, reason);

    // Counted before the port exists, so the comparison at the end catches a descriptor that a
    // failed open() leaves behind.
    const int descriptors = openDescriptorCount();
    VarnSerialPort port(name);
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Could not open File! Error code : 5");
    QVERIFY(!port.open(QIODevice::ReadWrite));
    QVERIFY(!port.isOpen());
    QCOMPARE(port.lastError(), ERR_BAD_HANDLE);
    QCOMPARE(port.errorString(), reason);
    // A copy reports the same.
    const VarnSerialPort copy(port);
    QCOMPARE(copy.lastError(), ERR_BAD_HANDLE);
    QCOMPARE(copy.errorString(), reason);
    // A port that failed to open counts as closed: it answers 0 at once, where an open port
    // without input would answer -1 after its time-out.
    QCOMPARE(port.bytesAvailable(), qint64(0));
    if (!mustNotExist.isEmpty())
        QVERIFY(!QFile::exists(mustNotExist));
    QCOMPARE(openDescriptorCount(), descriptors);
}

void TestPosixPort::opensNamesUnderTheDeviceRoot_data()
{
    // The placeholder is needed because the temporary directory is made anew for each row and its
    // path is not known when the table is built.
    QTest::addColumn<QString>("name"); // "<outside>" stands for the link beside the root

    QTest::newRow("bare name") << QStringLiteral("ttyFAKE0");
    QTest::newRow("name in a subdirectory") << QStringLiteral("serial/by-id/x");
    // Components of a single dot are accepted, unlike "..", since they cannot leave the root.
    QTest::newRow("name with a . component") << QStringLiteral("./serial/./by-id/x");
    QTest::newRow("absolute path outside the root") << QStringLiteral("<outside>");
}

// A relative name opens below the device root and moves bytes; the port
// keeps the name as it was given.
void TestPosixPort::opensNamesUnderTheDeviceRoot()
{
    QFETCH(QString, name);
    PtyPair pty;
    QVERIFY(pty.isValid());
    // Declared before the port, so that the variable is set for the port's whole life.
    const DeviceRoot root(pty.path);
    QVERIFY(root.valid);
    if (name == QLatin1String("<outside>"))
        name = root.outside();

    VarnSerialPort port(name);
    expectOpenMessages();
    QVERIFY2(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered),
             qPrintable(port.errorString()));
    QCOMPARE(port.portName(), name);
    QCOMPARE(port.write("ping"), qint64(4));
    QCOMPARE(pty.received(), QByteArray("ping"));
    QVERIFY(pty.send("pong"));
    // No polling is needed here: bytesAvailable() itself waits for input, up to the stored
    // time-out.
    QCOMPARE(port.bytesAvailable(), qint64(4));
    QCOMPARE(port.read(16), QByteArray("pong"));
    port.close();
    QCOMPARE(port.portName(), name);
}

void TestPosixPort::refusesNamesOutsideTheDeviceRoot_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("climbs"); // refused for its ".." rather than missing

    QTest::newRow("../ to a terminal") << QStringLiteral("../outside") << true;
    // From dev/serial the first ".." leads to dev and the second to its parent, so this reaches
    // the same link as the row above. Checking only the start of the name would miss it.
    QTest::newRow(".. inside the name") << QStringLiteral("serial/../../outside") << true;
    // This resolves to dev/serial, which is still inside the root. It is refused all the same: the
    // rule looks at the components, not at where they lead.
    QTest::newRow(".. at the end") << QStringLiteral("serial/by-id/..") << true;
    QTest::newRow("missing bare name") << QStringLiteral("ttyMISSING0") << false;
    QTest::newRow("missing name in a subdirectory")
        << QStringLiteral("serial/by-id/missing") << false;
}

// A name that climbs out of the root never reaches the file it names, even
// a terminal; a missing name reports the system's reason.
void TestPosixPort::refusesNamesOutsideTheDeviceRoot()
{
    QFETCH(QString, name);
    QFETCH(bool, climbs);
    PtyPair pty;
    QVERIFY(pty.isValid());
    const DeviceRoot root(pty.path);
    QVERIFY(root.valid);
    // The two-argument arg() fills both places in one pass, so a percent sign in the name could
    // not be taken for a placeholder.
    const QString reason = climbs
        ? QStringLiteral("The port name %1 has a \"..\" component, which could reach files "
                         "outside the device root %2: refused")
              .arg(name, root.dir.filePath(QStringLiteral("dev")))
        : QStringLiteral("No such file or directory");

    const int descriptors = openDescriptorCount();
    VarnSerialPort port(name);
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Could not open File! Error code : 5");
    QVERIFY(!port.open(QIODevice::ReadWrite));
    QVERIFY(!port.isOpen());
    QCOMPARE(port.lastError(), ERR_BAD_HANDLE);
    QCOMPARE(port.errorString(), reason);
    QCOMPARE(port.portName(), name);
    QCOMPARE(openDescriptorCount(), descriptors);
}

void TestPosixPort::errorStringMatchesLastErrorOfAPortWithoutErrors_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::newRow("polling") << VarnSerialBase::Polling;
    QTest::newRow("event-driven") << VarnSerialBase::EventDriven;
}

// QIODevice::open() empties the error string, which QIODevice then reports
// as "Unknown error".
void TestPosixPort::errorStringMatchesLastErrorOfAPortWithoutErrors()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    const QString noError = QStringLiteral("No error");
    PtyPair pty;
    VarnSerialPort port(pty.path, mode);
    QCOMPARE(port.lastError(), ERR_NONE);
    QCOMPARE(port.errorString(), noError);

    // The second round opens the same port again after a close(), to show that neither step leaves
    // an error string behind.
    for (int round = 0; round < 2; ++round) {
        expectOpenMessages();
        // The notice is awaited for the first opening of an event-driven port only. The port does
        // not repeat it when reopened, and an announced message that never came would fail the
        // test.
        if (mode == VarnSerialBase::EventDriven && round == 0)
            QTest::ignoreMessage(QtDebugMsg,
                                 qPrintable(QStringLiteral("Posix_VarnSerialPort: %1 has no "
                                                           "modem-status wait (TIOCMIWAIT), so "
                                                           "dsrChanged() is not emitted")
                                                .arg(pty.path)));
        QVERIFY(port.open(QIODevice::ReadWrite));
        QCOMPARE(port.lastError(), ERR_NONE);
        QCOMPARE(port.errorString(), noError);
        // The temporary copy dies at the end of this line, and the original must stay open and
        // usable after it.
        QCOMPARE(VarnSerialPort(port).errorString(), noError);
        port.close();
        QCOMPARE(port.lastError(), ERR_NONE);
        QCOMPARE(port.errorString(), noError);
    }
}

void TestPosixPort::opensPathsThatAreNotTerminals_data()
{
    QTest::addColumn<QString>("name");
    static QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    // Linux lets a FIFO be opened for reading and writing without a partner at the other end, so
    // open() does not block on it.
    mkfifo(QFile::encodeName(fifo).constData(), 0600);
    QFile regular(dir.filePath(QStringLiteral("regular")));
    regular.open(QIODevice::WriteOnly);

    QTest::newRow("/dev/null") << QStringLiteral("/dev/null");
    QTest::newRow("fifo") << fifo;
    QTest::newRow("regular file") << regular.fileName();
}

// The setters and lineStatus() have no terminal to act on here; they must neither print anything
// nor record an error.
void TestPosixPort::opensPathsThatAreNotTerminals()
{
    QFETCH(QString, name);
    VarnSerialPort port(name);
    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite));
    MessageLog log;
    port.setBaudRate(BAUD9600);
    port.setTimeout(100);
    port.setDtr(false);
    QCOMPARE(port.lineStatus(), 0ul);
    // Without line settings there is nothing for the device to refuse.
    QVERIFY(log.texts().isEmpty());
    QCOMPARE(port.lastError(), ERR_NONE);
    port.close();
    QVERIFY(!port.isOpen());
}

void TestPosixPort::movesBytesBothWays()
{
    PtyPair pty;
    VarnSerialPort port(pty.path);
    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));

    QCOMPARE(port.write("to the far end"), qint64(14));
    QCOMPARE(pty.received(), QByteArray("to the far end"));

    QVERIFY(pty.send("from the far end"));
    QCOMPARE(port.bytesAvailable(), qint64(16));
    QCOMPARE(port.lastError(), ERR_NONE);
    QCOMPARE(port.size(), qint64(16));
    // In this class atEnd() is true while unread bytes wait in the driver, here 16, and false once
    // size() is 0.
    QVERIFY(port.atEnd());
    QCOMPARE(port.read(64), QByteArray("from the far end"));
    QCOMPARE(port.size(), qint64(0));
    QVERIFY(!port.atEnd());
}

// A closed port has nothing to wait for, so this is 0 without an error and not a time-out.
void TestPosixPort::bytesAvailableOnClosedPort()
{
    VarnSerialPort port(QStringLiteral("/nonexistent/tty"));
    QCOMPARE(port.bytesAvailable(), qint64(0));
    QCOMPARE(port.lastError(), ERR_NONE);
    QCOMPARE(port.size(), qint64(0));
    QVERIFY(!port.atEnd());
}

void TestPosixPort::bytesAvailableTimesOut_data()
{
    QTest::addColumn<long>("timeout");
    QTest::newRow("short wait") << 30L;
    QTest::newRow("no wait") << 0L;
    // A negative time-out polls instead of failing the wait as invalid.
    QTest::newRow("negative") << -1L;
}

void TestPosixPort::bytesAvailableTimesOut()
{
    QFETCH(long, timeout);
    PtyPair pty;
    VarnSerialPort port(pty.path);
    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite));
    port.setTimeout(timeout);

    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(port.lastError(), ERR_TIMEOUT);

    QVERIFY(pty.send("x"));
    // size() asks the driver without waiting, so it can be polled until the byte has crossed the
    // terminal. With a time-out of 0, bytesAvailable() alone could ask too early.
    QTRY_COMPARE(port.size(), qint64(1));
    QCOMPARE(port.bytesAvailable(), qint64(1));
    // A call that succeeds clears the ERR_TIMEOUT that the earlier one recorded.
    QCOMPARE(port.lastError(), ERR_NONE);
}

// size() counts the driver's bytes only, while bytesAvailable() adds those QIODevice has already
// buffered. The test moves bytes from one place to the other and checks both counts.
void TestPosixPort::bytesAvailableCountsBufferedBytesWithoutWaiting()
{
    PtyPair pty;
    VarnSerialPort port(pty.path);
    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite)); // QIODevice buffers reads
    // Long enough that a wait despite buffered bytes would report a time-out
    // no test run could miss.
    port.setTimeout(600000);
    QVERIFY(pty.send("abcdef"));
    QTRY_COMPARE(port.size(), qint64(6));
    char c = 0;
    QVERIFY(port.getChar(&c));
    QCOMPARE(c, 'a');
    // Reading one character made QIODevice fetch all six bytes into its buffer, so the driver
    // holds none and five remain buffered.
    QCOMPARE(port.size(), qint64(0));

    QCOMPARE(port.bytesAvailable(), qint64(5));
    QCOMPARE(port.lastError(), ERR_NONE);

    QVERIFY(pty.send("gh"));
    QTRY_COMPARE(port.size(), qint64(2));
    // Five bytes in the buffer and two in the driver make 7.
    QCOMPARE(port.bytesAvailable(), qint64(7));

    // readLine takes the buffered bytes before the driver's, in order.
    char line[16];
    QCOMPARE(port.readLine(line, sizeof line), qint64(7));
    QCOMPARE(QByteArray(line), QByteArray("bcdefgh"));
}

void TestPosixPort::readLineOverTheTerminal()
{
    PtyPair pty;
    VarnSerialPort port(pty.path);
    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    QVERIFY(pty.send("one\ntwo"));
    QTRY_COMPARE(port.size(), qint64(7));

    char line[16];
    // The newline belongs to the line and is counted: four bytes go and three stay in the driver.
    QCOMPARE(port.readLine(line, sizeof line), qint64(4));
    QCOMPARE(QByteArray(line), QByteArray("one\n"));
    QCOMPARE(port.size(), qint64(3));
    // No newline follows, so the line ends where the input does.
    QCOMPARE(port.readLine(line, sizeof line), qint64(3));
    QCOMPARE(QByteArray(line), QByteArray("two"));

    // A time-out of 0 also sets VTIME to 0, so a read from the empty terminal returns at once.
    port.setTimeout(0);
    QCOMPARE(port.readLine(line, sizeof line), qint64(0));
    // Even a line of no bytes is terminated, so the earlier "two" does not remain in the buffer.
    QCOMPARE(line[0], '\0');
}

void TestPosixPort::vtimeFollowsTheTimeout_data()
{
    QTest::addColumn<long>("timeout");
    QTest::addColumn<int>("vtime");
    QTest::addColumn<long>("seconds");
    QTest::addColumn<long>("microseconds");

    // VTIME holds whole tenths of a second, rounded down: 250 ms gives 2 and 99 ms gives 0. The
    // wait record keeps the full precision.
    QTest::newRow("250 ms") << 250L << 2 << 0L << 250000L;
    QTest::newRow("99 ms") << 99L << 0 << 0L << 99000L;
    // 255 is the largest value the one-byte field can hold, so this is the longest time-out VTIME
    // can express.
    QTest::newRow("25.5 s") << 25500L << 255 << 25L << 500000L;
    // Longer waits saturate instead of keeping the low eight bits (30 s
    // would otherwise become 4.4 s).
    QTest::newRow("30 s") << 30000L << 255 << 30L << 0L;
    // VTIME stops at 0, but the record keeps the sign: -1 / 1000 is 0 seconds and the remainder of
    // -1 ms becomes -1000 microseconds.
    QTest::newRow("negative") << -1L << 0 << 0L << -1000L;
}

void TestPosixPort::vtimeFollowsTheTimeout()
{
    QFETCH(long, timeout);
    QFETCH(int, vtime);
    QFETCH(long, seconds);
    QFETCH(long, microseconds);

    PtyPair pty;
    InspectablePort port(pty.path);
    port.setTimeout(timeout);
    QCOMPARE(long(port.waitRecord().tv_sec), seconds);
    QCOMPARE(long(port.waitRecord().tv_usec), microseconds);

    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite));
    // Set again, now on an open port, so that the setter itself has to write to the device. The
    // device and the port's own image must then agree.
    port.setTimeout(timeout);
    QCOMPARE(int(pty.deviceSettings().c_cc[VTIME]), vtime);
    QCOMPARE(int(port.image().c_cc[VTIME]), vtime);
}

// The device keeps what its previous user left until the port opens.
void TestPosixPort::openAppliesTheStoredTimeout()
{
    PtyPair pty;
    termios before = pty.deviceSettings();
    before.c_cc[VTIME] = 20;
    tcsetattr(pty.terminal, TCSANOW, &before);

    InspectablePort port(pty.path);
    QCOMPARE(long(port.waitRecord().tv_usec), 500000L); // the stored 500 ms
    port.setTimeout(1500);
    // Setting the time-out of a closed port only stores it; the terminal still has the value of
    // its previous user.
    QCOMPARE(int(pty.deviceSettings().c_cc[VTIME]), 20);
    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite));
    // The stored 1500 ms makes 15 tenths and replaces the 20 left on the device.
    QCOMPARE(int(pty.deviceSettings().c_cc[VTIME]), 15);
    QCOMPARE(int(port.image().c_cc[VTIME]), 15);
}

// Applying terminal settings can also discard pending input (TCSAFLUSH does), so each setter is
// called while seven bytes wait unread.
void TestPosixPort::settersKeepUnreadInput()
{
    PtyPair pty;
    VarnSerialPort port(pty.path);
    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    QVERIFY(pty.send("keep me"));
    QTRY_COMPARE(port.size(), qint64(7));

    port.setTimeout(100);
    port.setBaudRate(BAUD9600);
    port.setDataBits(DATA_7);
    port.setParity(PAR_EVEN);
    port.setStopBits(STOP_2);
    port.setFlowControl(FLOW_OFF);

    QCOMPARE(port.size(), qint64(7));
    QCOMPARE(port.read(64), QByteArray("keep me"));
}

void TestPosixPort::openDropsEarlierInput()
{
    PtyPair pty;
    QVERIFY(pty.send("stale"));
    // The bytes must have reached the terminal's input queue before the port opens. Otherwise they
    // could arrive after open() had emptied it and fail the test for the wrong reason.
    QTRY_VERIFY([&] {
        int count = 0;
        return ioctl(pty.terminal, FIONREAD, &count) == 0 && count == 5;
    }());
    VarnSerialPort port(pty.path);
    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite));
    QCOMPARE(port.size(), qint64(0));
}

void TestPosixPort::ungetCharOnlyWarns()
{
    static const char warning[] = "Posix_VarnSerialPort: ungetChar() called on an unbuffered "
                                  "sequential device - operation is meaningless";
    PtyPair pty;
    VarnSerialPort port(pty.path);
    // One ignoreMessage() covers one message, so each of the two calls, on the closed and on the
    // open port, announces its own.
    QTest::ignoreMessage(QtWarningMsg, warning);
    port.ungetChar('x');

    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    QVERIFY(pty.send("y"));
    QTRY_COMPARE(port.size(), qint64(1));
    QTest::ignoreMessage(QtWarningMsg, warning);
    port.ungetChar('x');
    // Only "y" comes back: the character given to ungetChar() was dropped, not put in front.
    QCOMPARE(port.read(4), QByteArray("y"));
}

// The mode is a choice, not a limitation: no construction says anything.
void TestPosixPort::eventDrivenModeConstructsQuietly()
{
    const PortSettings settings = {BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 100};

    MessageLog log;
    // The device need not exist, since constructing a port does not open it.
    VarnSerialPort byName(QStringLiteral("/dev/ttyS9"), VarnSerialBase::EventDriven);
    VarnSerialPort bySettings(settings, VarnSerialBase::EventDriven);
    VarnSerialPort byBoth(QStringLiteral("/dev/ttyS9"), settings, VarnSerialBase::EventDriven);
    QCOMPARE(byBoth.queryMode(), VarnSerialBase::EventDriven);
    VarnSerialPort byDefault;
    byDefault.setQueryMode(VarnSerialBase::EventDriven);
    VarnSerialPort copy(byName);
    VarnSerialPort polling(QStringLiteral("/dev/ttyS9"), VarnSerialBase::Polling);
    QVERIFY(log.texts().isEmpty());
}

void TestPosixPort::copySharesTheOpenDevice()
{
    PtyPair pty;
    const int descriptors = openDescriptorCount();
    const PortSettings settings = {BAUD19200, DATA_7, PAR_ODD, STOP_2, FLOW_XONXOFF, 1500};
    InspectablePort source(pty.path, settings);
    expectOpenMessages();
    QVERIFY(source.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    // This differs from the 1500 ms given at construction, so the copy's wait record must come
    // from the source's present state and not from its first settings.
    source.setTimeout(0);
    QCOMPARE(source.bytesAvailable(), qint64(-1)); // records ERR_TIMEOUT

    {
        InspectablePort copy(source);
        QVERIFY(copy.isOpen());
        QCOMPARE(copy.openMode(), source.openMode());
        QCOMPARE(copy.portName(), pty.path);
        QCOMPARE(copy.baudRate(), BAUD19200);
        QCOMPARE(copy.dataBits(), DATA_7);
        QCOMPARE(copy.parity(), PAR_ODD);
        QCOMPARE(copy.stopBits(), STOP_2);
        QCOMPARE(copy.flowControl(), FLOW_XONXOFF);
        QCOMPARE(copy.lastError(), ERR_TIMEOUT);
        QCOMPARE(copy.waitRecord().tv_usec, source.waitRecord().tv_usec);
        QCOMPARE(copy.waitRecord().tv_sec, source.waitRecord().tv_sec);
        QCOMPARE(copy.image().c_cflag, source.image().c_cflag);

        QCOMPARE(copy.write("via copy"), qint64(8));
        QCOMPARE(pty.received(), QByteArray("via copy"));
        // Closing one port leaves the device open for the other, as the write through the copy
        // shows next.
        source.close();
        QCOMPARE(copy.write("still"), qint64(5));
        QCOMPARE(pty.received(), QByteArray("still"));
    }
    // The source is closed and the copy destroyed, so every descriptor opened since the start must
    // be gone.
    QCOMPARE(openDescriptorCount(), descriptors);

    // A copy of a closed port is closed and owns nothing.
    InspectablePort closedCopy(source);
    QVERIFY(!closedCopy.isOpen());
    QCOMPARE(closedCopy.descriptor(), -1);
}

void TestPosixPort::assignmentTakesTheSourceDevice()
{
    PtyPair first;
    PtyPair second;
    const int descriptors = openDescriptorCount();
    {
        InspectablePort source(first.path);
        InspectablePort target(second.path);
        target.setTimeout(1200);
        expectOpenMessages();
        QVERIFY(source.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
        expectOpenMessages();
        QVERIFY(target.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
        // Changed after opening, to show that assignment carries over the current settings.
        source.setBaudRate(BAUD4800);

        target = source;
        // Two open ports with two descriptors each make 4. If the target had kept those of its
        // earlier device, the count would be 6.
        QCOMPARE(openDescriptorCount(), descriptors + 4);
        QCOMPARE(target.portName(), first.path);
        QCOMPARE(target.baudRate(), BAUD4800);
        QCOMPARE(target.write("assigned"), qint64(8));
        QCOMPARE(first.received(), QByteArray("assigned"));

        // Assigning a port to itself must not close the device before taking it over.
        target = target;
        QVERIFY(target.isOpen());
        QCOMPARE(target.write("self"), qint64(4));
        QCOMPARE(first.received(), QByteArray("self"));
    }
    QCOMPARE(openDescriptorCount(), descriptors);
}

void TestPosixPort::destroyingAnOpenPortClosesIt()
{
    PtyPair pty;
    const int descriptors = openDescriptorCount();
    {
        VarnSerialPort port(pty.path);
        expectOpenMessages();
        QVERIFY(port.open(QIODevice::ReadWrite));
        QCOMPARE(openDescriptorCount(), descriptors + 2);
    }
    QCOMPARE(openDescriptorCount(), descriptors);
}

// Gives the tests a QCoreApplication without needing a display; event-driven ports and the QTRY
// macros rely on its event handling.
QTEST_GUILESS_MAIN(TestPosixPort)
#include "tst_posix_port.moc"
