// Input no sane caller sends, as one table: device paths that are not
// terminals or cannot be opened, readLine() buffers too small to hold a line,
// extreme time-outs, setter values outside their enumerations and every class
// of value given to translateError(). Each case checks its own clear result;
// every case leaves the descriptor count as it found it, and a case that
// hangs fails on the function time-out.

#include "pty_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <climits>
#include <cstring>
#include <sys/stat.h>

namespace {

using Probe = void (*)(qint64 argument);

// Call it directly before an open() that should succeed: QtTest also fails a test when an ignored
// message does not arrive.
void expectOpenMessages()
{
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Opened File succesfully");
}

// Created on first use and removed at process exit. The cases share it, so each uses a file name
// of its own.
QTemporaryDir &scratch()
{
    static QTemporaryDir dir;
    return dir;
}

enum class NotATerminal : qint64 { DevNull, Fifo, RegularFile };

QString pathOf(NotATerminal kind)
{
    switch (kind) {
    case NotATerminal::DevNull:
        return QStringLiteral("/dev/null");
    case NotATerminal::Fifo: {
        // The result of mkfifo() is not looked at; if the FIFO already exists, its path serves as
        // well.
        const QString fifo = scratch().filePath(QStringLiteral("fifo"));
        ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
        return fifo;
    }
    case NotATerminal::RegularFile: {
        // The local QFile closes on return, so the file is complete and its descriptor released
        // before the port opens the path.
        QFile file(scratch().filePath(QStringLiteral("regular")));
        file.open(QIODevice::WriteOnly);
        file.write("contents");
        return file.fileName();
    }
    }
    return QString();
}

// Opens, and every call gives an answer at once: there is no terminal, so no
// time-out of the terminal bounds a read.
void openNotATerminal(qint64 kind)
{
    VarnSerialPort port(pathOf(NotATerminal(kind)));
    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    port.setTimeout(50);
    port.setBaudRate(BAUD9600);
    port.setFlowControl(FLOW_OFF);
    port.setDtr(true);
    QCOMPARE(port.lineStatus(), 0ul);
    // A lower bound is enough, because the kinds differ in what they hold: the regular file has
    // eight bytes to read and /dev/null has none. What counts is that the call returns.
    QVERIFY(port.bytesAvailable() >= -1);
    char buffer[64];
    QVERIFY(port.read(buffer, sizeof buffer) >= -1);
    QVERIFY(port.readLine(buffer, sizeof buffer) >= 0);
    QCOMPARE(port.write("w", 1), qint64(1));
    port.close();
    QVERIFY(!port.isOpen());
}

enum class Unopenable : qint64 { Directory, Missing, Empty, VeryLong, Nul, Newline };

// The switch picks a name, and mustNotExist is filled where a careless open could create a file.
// The checks after it are the same for each kind.
void refuseToOpen(qint64 kind)
{
    const QString missing = scratch().filePath(QStringLiteral("missing"));
    QFile existing(scratch().filePath(QStringLiteral("existing")));
    // Makes the file exist for the NUL case. The handle stays open until the function returns,
    // before the descriptors are counted again.
    existing.open(QIODevice::WriteOnly);
    QString name;
    QString mustNotExist;
    switch (Unopenable(kind)) {
    case Unopenable::Directory:
        name = scratch().path();
        break;
    case Unopenable::Missing:
        name = mustNotExist = missing;
        break;
    // The name stays a null QString, which counts as empty.
    case Unopenable::Empty:
        break;
    case Unopenable::VeryLong:
        // 70005 characters, well beyond the path length Linux accepts.
        name = QStringLiteral("/dev/") + QString(70000, QLatin1Char('t'));
        break;
    case Unopenable::Nul:
        // The path before the NUL exists and must not be the one opened.
        name = existing.fileName() + QChar(0) + QStringLiteral("tail");
        break;
    case Unopenable::Newline:
        name = mustNotExist = missing + QStringLiteral("\nx");
        break;
    }
    VarnSerialPort port(name);
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Could not open File! Error code : 5");
    QVERIFY(!port.open(QIODevice::ReadWrite));
    QVERIFY(!port.isOpen());
    QCOMPARE(port.bytesAvailable(), qint64(0));
    // Comes from QIODevice itself, which refuses to write to a device that is not open and returns
    // -1.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("QIODevice::write.*device not open")));
    QCOMPARE(port.write("x", 1), qint64(-1));
    QCOMPARE(port.lineStatus(), 0ul);
    // A failed open must not leave a new file behind under the requested name.
    if (!mustNotExist.isEmpty())
        QVERIFY(!QFile::exists(mustNotExist));
}

// maxSize below 2 has no room for a byte and its NUL: -1, buffer untouched.
void readLineWithMaxSize(qint64 maxSize)
{
    // Declared before the port, so the port is destroyed first, while its terminal still exists.
    PtyPair pty;
    VarnSerialPort port(pty.path);
    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    QVERIFY(pty.send("ab\n"));
    // Waits until all three bytes have arrived; otherwise the reads below could find only part of
    // the line.
    QTRY_COMPARE(port.size(), qint64(3));
    char buffer[8];
    // A known fill shows whether a refused call wrote anything.
    std::memset(buffer, 'Z', sizeof buffer);
    const qint64 got = port.readLine(buffer, maxSize);
    if (maxSize < 2) {
        QCOMPARE(got, qint64(-1));
        QCOMPARE(QByteArray(buffer, sizeof buffer), QByteArray(sizeof buffer, 'Z'));
        // A refused call must not consume input either: the whole line is still there.
        QCOMPARE(port.read(8), QByteArray("ab\n"));
    } else {
        // With maxSize 2 there is room for one byte and the NUL: "a" is returned and "b\n" stays
        // for the next read.
        QCOMPARE(got, maxSize - 1);
        QCOMPARE(QByteArray(buffer), QByteArray("ab\n").left(int(maxSize - 1)));
        QCOMPARE(port.read(8), QByteArray("ab\n").mid(int(maxSize - 1)));
    }
}

// With nothing waiting, a time-out of 0 or below answers at once; the
// longest is held back only by a byte that is already there.
void extremeTimeout(qint64 timeout)
{
    PtyPair pty;
    InspectablePort port(pty.path);
    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    port.setTimeout(long(timeout));
    // The port is expected to clamp to 32 bits. LONG_MAX gives 2147483 whole seconds and a VTIME
    // of 255; LONG_MIN gives -2147483 seconds and a VTIME of 0.
    const qint64 stored = std::clamp<qint64>(timeout, INT_MIN, INT_MAX);
    QCOMPARE(qint64(port.waitRecord().tv_sec), stored / 1000);
    QCOMPARE(int(port.image().c_cc[VTIME]), int(std::clamp<qint64>(stored / 100, 0, 255)));
    // Skipped for LONG_MAX, where asking with nothing waiting would block for about 24 days.
    if (timeout <= 0) {
        QCOMPARE(port.bytesAvailable(), qint64(-1));
        QCOMPARE(port.lastError(), ERR_TIMEOUT);
        char byte;
        QCOMPARE(port.read(&byte, 1), qint64(0));
    }
    // Must come before bytesAvailable(), as this byte is what ends the wait for the longest
    // time-out.
    QVERIFY(pty.send("t"));
    QCOMPARE(port.bytesAvailable(), qint64(1));
    // After a time-out of 0 or below this also shows that a success clears the ERR_TIMEOUT
    // recorded above.
    QCOMPARE(port.lastError(), ERR_NONE);
    QCOMPARE(port.read(4), QByteArray("t"));
}

// The numeric values matter: they index names[] and travel in the upper half of the encoded
// argument.
enum class Setting : qint64 { BaudRate, DataBits, Parity, StopBits, FlowControl };

// A value outside the enumeration is refused with a warning, closed or
// open, and leaves the stored settings and the line alone.
void outsideTheEnumeration(qint64 encoded)
{
    // The setting sits in the upper 32 bits and the value in the lower: 0x480000000 is FlowControl
    // (4) with 0x80000000.
    const Setting setting = Setting(encoded >> 32);
    const quint32 value = quint32(encoded);
    static const char *const names[] = {"baud rate", "data bits", "parity", "stop bits",
                                        "flow control"};
    const QByteArray warning = QStringLiteral("Posix_VarnSerialPort: ignoring %1 value %2, which "
                                              "is outside its enumeration")
                                   .arg(QLatin1String(names[int(setting)]))
                                   .arg(value)
                                   .toLatin1();
    PtyPair pty;
    InspectablePort port(pty.path);
    // The same port is tried closed and then open, so a value kept by mistake in the first pass
    // would also show in the second.
    for (bool open : {false, true}) {
        if (open) {
            expectOpenMessages();
            QVERIFY(port.open(QIODevice::ReadWrite));
        }
        // A copy, so that a change made by the setter shows up in the comparison below.
        const termios before = port.image();
        const termios device = pty.deviceSettings();
        QTest::ignoreMessage(QtWarningMsg, warning.constData());
        switch (setting) {
        case Setting::BaudRate:
            port.setBaudRate(BaudRateType(value));
            break;
        case Setting::DataBits:
            port.setDataBits(DataBitsType(value));
            break;
        case Setting::Parity:
            port.setParity(ParityType(value));
            break;
        case Setting::StopBits:
            port.setStopBits(StopBitsType(value));
            break;
        case Setting::FlowControl:
            port.setFlowControl(FlowType(value));
            break;
        }
        // These are the defaults of a port constructed without settings, which the refused call
        // must leave in place.
        QCOMPARE(port.baudRate(), BAUD115200);
        QCOMPARE(port.dataBits(), DATA_8);
        QCOMPARE(port.parity(), PAR_NONE);
        QCOMPARE(port.stopBits(), STOP_1);
        QCOMPARE(port.flowControl(), FLOW_HARDWARE);
        // Comparing whole records also catches changes to termios fields that no setter is meant
        // to touch.
        QCOMPARE(std::memcmp(&before, &port.image(), sizeof before), 0);
        const termios after = pty.deviceSettings();
        QCOMPARE(std::memcmp(&device, &after, sizeof device), 0);
    }
}

// Only the four errno values of the table record a code; every other value,
// whatever its bits, leaves the previous code.
void translateBitPattern(qint64 pattern)
{
    static const struct
    {
        ulong error;
        ulong code;
    } table[] = {{EINTR, ERR_INTERRUPTED}, {EBADF, ERR_BAD_HANDLE}, {ENOTTY, ERR_BAD_HANDLE},
                 {ENOMEM, ERR_NO_MEMORY}};
    const ulong error = ulong(pattern);
    // The code expected when no row matches, which is the one the port is made to hold before the
    // call.
    ulong expected = ERR_TIMEOUT;
    for (const auto &row : table) {
        // Compared at full width, so EBADF shifted into the high word or joined by a high bit is
        // not a match.
        if (row.error == error)
            expected = row.code;
    }
    PtyPair pty;
    VarnSerialPort port(pty.path);
    expectOpenMessages();
    QVERIFY(port.open(QIODevice::ReadWrite));
    // With nothing waiting, a zero time-out records ERR_TIMEOUT, a known starting code that no
    // table row produces.
    port.setTimeout(0);
    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(port.lastError(), ERR_TIMEOUT);
    port.translateError(error);
    QCOMPARE(port.lastError(), expected);
    // Closed ports translate the same way: the rule needs no device.
    port.close();
    // For a value outside the table this also checks that the earlier code survives close().
    port.translateError(error);
    QCOMPARE(port.lastError(), expected);
}

} // namespace

// Lets QtTest hold the function pointer in a data column. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(Probe)

class TestHostileInput : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this before each data row, not once for the whole class.
    void init();
    void clearResultWithoutLeaks_data();
    void clearResultWithoutLeaks();
};

void TestHostileInput::init()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    // Set again for each row because QtTest drops the pattern when a test function ends. Warnings
    // announced with ignoreMessage() do not count as failures.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
#endif
}

// Each row pairs a probe with one qint64, and the probe casts or unpacks that number itself. A new
// kind of case needs a function of the Probe type and its rows here.
void TestHostileInput::clearResultWithoutLeaks_data()
{
    QTest::addColumn<Probe>("probe");
    QTest::addColumn<qint64>("argument");

    QTest::newRow("open /dev/null") << &openNotATerminal << qint64(NotATerminal::DevNull);
    QTest::newRow("open a FIFO") << &openNotATerminal << qint64(NotATerminal::Fifo);
    QTest::newRow("open a regular file") << &openNotATerminal << qint64(NotATerminal::RegularFile);
    QTest::newRow("open a directory") << &refuseToOpen << qint64(Unopenable::Directory);
    QTest::newRow("open a missing path") << &refuseToOpen << qint64(Unopenable::Missing);
    QTest::newRow("open an empty name") << &refuseToOpen << qint64(Unopenable::Empty);
    QTest::newRow("open a very long name") << &refuseToOpen << qint64(Unopenable::VeryLong);
    QTest::newRow("open a name with a NUL") << &refuseToOpen << qint64(Unopenable::Nul);
    QTest::newRow("open a name with a newline") << &refuseToOpen << qint64(Unopenable::Newline);

    // -1, 0 and 1 take the refusal branch, and 2 is the smallest size that can hold a byte.
    for (qint64 maxSize : {-1, 0, 1, 2})
        QTest::addRow("readLine maxSize %lld", maxSize) << &readLineWithMaxSize << maxSize;

    for (qint64 timeout : {qint64(0), qint64(-1), qint64(LONG_MIN), qint64(LONG_MAX)})
        QTest::addRow("time-out %lld", timeout) << &extremeTimeout << timeout;

    const struct
    {
        const char *name;
        Setting setting;
        quint32 last;
    } settings[] = {{"baud rate", Setting::BaudRate, BAUD4000000},
                    {"data bits", Setting::DataBits, DATA_8},
                    {"parity", Setting::Parity, PAR_SPACE},
                    {"stop bits", Setting::StopBits, STOP_2},
                    {"flow control", Setting::FlowControl, FLOW_XONXOFF}};
    for (const auto &row : settings) {
        // Just past the last enumerator, the sign bit alone, and all bits set. The value is
        // unsigned and widens with zeros, so even 0xffffffff leaves the setting in the upper half
        // intact.
        for (quint32 value : {row.last + 1, 0x80000000u, 0xffffffffu})
            QTest::addRow("%s %u", row.name, value)
                << &outsideTheEnumeration << ((qint64(row.setting) << 32) | value);
    }

    // Besides real errno values, these include patterns that would pass for EBADF if the port
    // looked at only part of the word, such as its low 32 bits.
    const struct
    {
        const char *name;
        ulong pattern;
    } patterns[] = {{"EINTR", EINTR},
                    {"EBADF", EBADF},
                    {"ENOTTY", ENOTTY},
                    {"ENOMEM", ENOMEM},
                    {"zero", 0},
                    {"EIO, outside the table", EIO},
                    {"EINVAL, outside the table", EINVAL},
                    {"EBADF in the high word", ulong(EBADF) << 32},
                    {"EBADF with a high bit", (1ul << 63) | EBADF},
                    {"-EBADF", ulong(-EBADF)},
                    {"all bits", ~0ul}};
    // The cast to qint64 keeps the bits, and translateBitPattern() turns them back into the same
    // ulong.
    for (const auto &row : patterns)
        QTest::addRow("translateError %s", row.name) << &translateBitPattern << qint64(row.pattern);
}

void TestHostileInput::clearResultWithoutLeaks()
{
    QFETCH(Probe, probe);
    QFETCH(qint64, argument);
    // Counted outside the probe, so the ports, terminals and files it holds as locals are gone by
    // the second count.
    const int descriptors = openDescriptorCount();
    probe(argument);
    // A failed check inside the probe returns from the probe alone. Stopping here keeps that first
    // failure from being followed by one about descriptors.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(openDescriptorCount(), descriptors);
}

QTEST_GUILESS_MAIN(TestHostileInput)
#include "tst_hostile_input.moc"
