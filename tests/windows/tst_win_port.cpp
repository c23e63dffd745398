// The Windows port's lifecycle, data path, line errors, modem lines and the
// ownership of what it shares with its copies.

#include "win_fixture.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

using namespace fixture;

// Drives the Windows port against the Win32 emulation: a test sets up the far end or an injected
// failure through win32emu, calls the port, then checks what the port returned and what the
// emulated driver recorded. A function ending in _data supplies the rows its namesake fetches with
// QFETCH. init() and cleanup() run around every row, and cleanup() comes after the test function's
// locals are gone, so a handle the ports failed to release is still counted there. Absolute call
// counts, such as zero CreateFileA calls, need counters that start afresh with the test.
class TestWinPort : public QObject
{
    Q_OBJECT

private slots:
    void init() { startTest(); }
    void cleanup() { verifyHandlesReleased(); }

    void defaultConstruction();
    void metaObjectChain();
    void openAndClose_data();
    void openAndClose();
    void openConfiguresDevice_data();
    void openConfiguresDevice();
    void openNotOpenChangesNothing();
    void openOnOpenPortFails();
    void openFailures_data();
    void openFailures();
    void nameGoesToSystemAsLatin1();
    void commMaskFailureReleasesDevice();
    void pollingReadAndWrite();
    void eventDrivenReadAsksForWhatIsQueued();
    void readAndWriteFailures_data();
    void readAndWriteFailures();
    void bytesAvailableCountsBothQueues();
    void lineErrors_data();
    void lineErrors();
    void clearCommErrorFailure();
    void errorStringFollowsLastError();
    void errorStringMatchesLastErrorOfAPortWithoutErrors_data();
    void errorStringMatchesLastErrorOfAPortWithoutErrors();
    void sizeAndAtEnd();
    void noUngetChar();
    void flushGivesUpOnOutputThatDoesNotMove();
    void closeIsBoundedOnATricklingLine_data();
    void closeIsBoundedOnATricklingLine();
    void pollingWriteWaitsAtMostTheTimeout_data();
    void pollingWriteWaitsAtMostTheTimeout();
    void lineStatus_data();
    void lineStatus();
    void dtrAndRts();
    void copySharesDevice_data();
    void copySharesDevice();
    void assignmentReleasesTargetDevice();
    void assignmentFromClosedPort();
    void selfAssignment();
};

// Pins the settings a port has when none are given. Other tests lean on them:
// openConfiguresDevice() expects the DCB of 115200 baud, 8N1 and hardware flow control without
// setting any of it.
void TestWinPort::defaultConstruction()
{
    VarnSerialPort port;
    QCOMPARE(port.portName(), QStringLiteral("COM1"));
    QCOMPARE(port.baudRate(), BAUD115200);
    QCOMPARE(port.dataBits(), DATA_8);
    QCOMPARE(port.parity(), PAR_NONE);
    QCOMPARE(port.stopBits(), STOP_1);
    QCOMPARE(port.flowControl(), FLOW_HARDWARE);
    QCOMPARE(port.queryMode(), VarnSerialBase::Polling);
    QCOMPARE(port.lastError(), ERR_NONE);
    QVERIFY(!port.isOpen());
    QVERIFY(port.isSequential());
    QCOMPARE(port.bytesToWrite(), qint64(0));
    // Construction only stores the settings; the device is first touched by open().
    QCOMPARE(win32emu::callCount("CreateFileA"), 0);
}

// Checks the three-level chain that moc builds, from the public class through the platform backend
// to the common base. A Q_OBJECT macro left out on a level would make className() give the
// parent's name and break qobject_cast to that level.
void TestWinPort::metaObjectChain()
{
    VarnSerialPort port(QStringLiteral("COM2"));
    const QMetaObject *meta = port.metaObject();
    QCOMPARE(meta->className(), "VarnSerialPort");
    QCOMPARE(meta->superClass()->className(), "Win_VarnSerialPort");
    QCOMPARE(meta->superClass()->superClass(), &VarnSerialBase::staticMetaObject);
    // The backend declares no methods of its own.
    QCOMPARE(Win_VarnSerialPort::staticMetaObject.methodCount(),
             VarnSerialBase::staticMetaObject.methodCount());

    QVERIFY(port.inherits("Win_VarnSerialPort"));
    QVERIFY(port.inherits("VarnSerialBase"));
    // inherits() compares class names as text, so the other platform's backend can be asked for
    // although its type is not declared here.
    QVERIFY(!port.inherits("Posix_VarnSerialPort"));
    QObject *object = &port;
    // qobject_cast must give the very address static_cast gives, not merely something non-null.
    QCOMPARE(qobject_cast<VarnSerialBase *>(object), static_cast<VarnSerialBase *>(&port));
    QCOMPARE(qobject_cast<Win_VarnSerialPort *>(object), static_cast<Win_VarnSerialPort *>(&port));
    QCOMPARE(qobject_cast<QIODevice *>(object), static_cast<QIODevice *>(&port));
    // A null class name has to give a null result instead of reaching the string comparison.
    QVERIFY(!port.qt_metacast(nullptr));
}

void TestWinPort::openAndClose_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::newRow("polling") << VarnSerialBase::Polling;
    QTest::newRow("event-driven") << VarnSerialBase::EventDriven;
}

// Follows the handle count through the life of one port: its events exist from construction on,
// and the device adds one handle while it is open. The raw write goes out although the port is
// open as ReadOnly, where QIODevice::write() would refuse it, so the open mode restricts the
// QIODevice layer and not the device.
void TestWinPort::openAndClose()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    ProbePort port(QStringLiteral("COM1"), mode);
    QCOMPARE(win32emu::liveHandles(), eventsPerPort);

    QVERIFY(port.open(QIODevice::ReadOnly));
    QVERIFY(port.isOpen());
    QCOMPARE(port.openMode(), QIODevice::ReadOnly);
    QVERIFY(win32emu::isOpen(port1));
    QCOMPARE(win32emu::liveHandles(), eventsPerPort + 1);
    // Whatever the mode asks, the device is open for both directions.
    QCOMPARE(port.writeRaw("w", 1), qint64(1));
    QCOMPARE(win32emu::takeTransmitted(port1), std::string("w"));
    port.close();
    QVERIFY(port.open(QIODevice::WriteOnly));
    // On an open port NotOpen is accepted and changes nothing, so the close() below still has a
    // device to release.
    QVERIFY(port.open(QIODevice::NotOpen));

    port.close();
    QVERIFY(!port.isOpen());
    QVERIFY(!win32emu::isOpen(port1));
    QCOMPARE(win32emu::liveHandles(), eventsPerPort);
    // A second close() must not reach CloseHandle. Windows reuses handle values, so closing a
    // stale one could close an object that belongs to somebody else.
    const int closes = win32emu::callCount("CloseHandle");
    port.close();
    QCOMPARE(win32emu::callCount("CloseHandle"), closes);

    // The same object can be opened again after close(), since its events outlive the device.
    QVERIFY(port.open(readWrite));
    QVERIFY(win32emu::isOpen(port1));
}

void TestWinPort::openConfiguresDevice_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::addColumn<DWORD>("readInterval");
    QTest::addColumn<DWORD>("readTotalConstant");
    QTest::addColumn<DWORD>("writeTotalConstant");
    QTest::addColumn<DWORD>("eventMask");
    // Polling uses the time-out, 500 ms when none is set, for the gap between bytes, the whole
    // read and the whole write. It asks for no events, so its mask is zero.
    QTest::newRow("polling") << VarnSerialBase::Polling << DWORD(500) << DWORD(500) << DWORD(500)
                             << DWORD(0);
    // An interval of MAXDWORD with a zero total makes ReadFile return at once with what is queued.
    // A zero write total means a write has no time limit in the driver; the three event bits are
    // the ones the monitor waits for.
    QTest::newRow("event-driven") << VarnSerialBase::EventDriven << DWORD(MAXDWORD) << DWORD(0)
                                  << DWORD(0) << DWORD(EV_RXCHAR | EV_TXEMPTY | EV_DSR);
}

void TestWinPort::openConfiguresDevice()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    QFETCH(DWORD, readInterval);
    QFETCH(DWORD, readTotalConstant);
    QFETCH(DWORD, writeTotalConstant);
    QFETCH(DWORD, eventMask);

    // Taken before open(), as the reference for the fields the port must hand back to the driver
    // unchanged. open() therefore has to read the driver's DCB and modify it rather than fill in a
    // new one.
    const DCB before = win32emu::dcb(port1);
    VarnSerialPort port(QStringLiteral("COM1"), mode);
    QVERIFY(port.open(readWrite));

    const DCB dcb = win32emu::dcb(port1);
    QCOMPARE(dcb.BaudRate, DWORD(CBR_115200));
    QCOMPARE(dcb.ByteSize, BYTE(8));
    QCOMPARE(dcb.Parity, BYTE(NOPARITY));
    QCOMPARE(dcb.StopBits, BYTE(ONESTOPBIT));
    // CTS gates the output and the driver handles RTS because hardware flow control is the
    // default; dtrAndRts() shows what this means for setRts().
    QCOMPARE(dcb.fOutxCtsFlow, DWORD(TRUE));
    QCOMPARE(dcb.fRtsControl, DWORD(RTS_CONTROL_HANDSHAKE));
    QCOMPARE(dcb.fBinary, DWORD(TRUE));
    QCOMPARE(dcb.fParity, DWORD(FALSE));
    QCOMPARE(dcb.fInX, DWORD(FALSE));
    QCOMPARE(dcb.fOutX, DWORD(FALSE));
    QCOMPARE(dcb.fAbortOnError, DWORD(FALSE));
    QCOMPARE(dcb.fNull, DWORD(FALSE));
    // What the port does not set stays as the driver had it.
    QCOMPARE(dcb.fDtrControl, before.fDtrControl);
    QCOMPARE(dcb.fOutxDsrFlow, before.fOutxDsrFlow);
    QCOMPARE(dcb.XonLim, before.XonLim);
    QCOMPARE(dcb.XoffLim, before.XoffLim);
    QCOMPARE(dcb.XonChar, before.XonChar);
    QCOMPARE(dcb.XoffChar, before.XoffChar);

    const COMMTIMEOUTS timeouts = win32emu::timeouts(port1);
    QCOMPARE(timeouts.ReadIntervalTimeout, readInterval);
    // Both multipliers are zero, so the limits hold for a request as a whole and do not grow with
    // its length.
    QCOMPARE(timeouts.ReadTotalTimeoutMultiplier, DWORD(0));
    QCOMPARE(timeouts.ReadTotalTimeoutConstant, readTotalConstant);
    QCOMPARE(timeouts.WriteTotalTimeoutMultiplier, DWORD(0));
    QCOMPARE(timeouts.WriteTotalTimeoutConstant, writeTotalConstant);
    QCOMPARE(win32emu::eventMask(port1), eventMask);
}

// The result of open(NotOpen) tells whether the port is open: false on the closed port, true on
// the open one. Neither call reaches CreateFileA, and the mode of the open port stays as it was.
void TestWinPort::openNotOpenChangesNothing()
{
    VarnSerialPort port(QStringLiteral("COM1"));
    QVERIFY(!port.open(QIODevice::NotOpen));
    QCOMPARE(win32emu::callCount("CreateFileA"), 0);
    QVERIFY(port.open(readWrite));
    QVERIFY(port.open(QIODevice::NotOpen));
    QCOMPARE(port.openMode(), readWrite);
    QCOMPARE(win32emu::callCount("CreateFileA"), 1);
}

// A refused second open() must leave the first one intact: the mode stays readWrite instead of
// becoming ReadOnly, and no second CreateFileA is tried.
void TestWinPort::openOnOpenPortFails()
{
    VarnSerialPort port(QStringLiteral("COM1"));
    QVERIFY(port.open(readWrite));
    QVERIFY(!port.open(QIODevice::ReadOnly));
    QVERIFY(port.isOpen());
    QCOMPARE(port.openMode(), readWrite);
    QCOMPARE(win32emu::callCount("CreateFileA"), 1);
}

// The name with a NUL needs its length spelled out: 4 characters, the NUL and 4 more make 9.
// Without the length fromLatin1() would stop at the NUL and yield plain COM1, which opens.
void TestWinPort::openFailures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("portInUse");
    QTest::newRow("no such port") << QStringLiteral("COM9") << false;
    QTest::newRow("port in use") << QStringLiteral("COM1") << true;
    // Handed on, the name would open COM1, which stands before the NUL.
    QTest::newRow("name with a NUL") << QString::fromLatin1("COM1\0COM2", 9) << false;
}

void TestWinPort::openFailures()
{
    QFETCH(QString, name);
    QFETCH(bool, portInUse);

    // The owner is constructed for every row but opened only for the port-in-use row, where it
    // holds COM1 when the second port asks for it.
    VarnSerialPort owner(QStringLiteral("COM1"));
    if (portInUse)
        QVERIFY(owner.open(readWrite));
    VarnSerialPort port(name);
    // Puts a known code in place first, so that finding ERR_BREAK after the failure shows that a
    // failed open() leaves lastError() alone.
    port.translateError(CE_BREAK);
    // Counted once both ports exist, and the owner's device is open where the row asks for it. Any
    // difference after the failed open() is then a handle that open() itself left behind.
    const int handles = win32emu::liveHandles();

    QVERIFY(!port.open(readWrite));
    QVERIFY(!port.isOpen());
    QCOMPARE(port.lastError(), ERR_BREAK);
    QCOMPARE(win32emu::liveHandles(), handles);
    // For the name with a NUL this is the decisive check: COM1 must not have been opened under the
    // shortened name.
    QCOMPARE(win32emu::isOpen(port1), portInUse);
}

// The letter U+00C4 is the single byte C4 in Latin-1 but two bytes in UTF-8. The emulated port is
// registered under the one-byte name, so any other encoding would ask for a port that does not
// exist and open() would fail.
void TestWinPort::nameGoesToSystemAsLatin1()
{
    win32emu::addPort("\xc4RGER");
    VarnSerialPort port(QStringLiteral("\u00c4RGER"));
    QVERIFY(port.open(readWrite));
    QVERIFY(win32emu::isOpen("\xc4RGER"));
}

// The event mask is set when the device is already open, so a failure there has to undo the open:
// no monitor, no device, only the port's own events left. The injected failure holds for one call,
// which lets the second open() succeed on the same port.
void TestWinPort::commMaskFailureReleasesDevice()
{
    fixture::ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    win32emu::failNext("SetCommMask", ERROR_GEN_FAILURE);
    // Has to be announced before the call that logs it. Qt Test also fails the function if the
    // message does not come. 31 is the value of ERROR_GEN_FAILURE.
    QTest::ignoreMessage(QtWarningMsg, "Failed to set Comm Mask. Error code: 31");

    QVERIFY(!port.open(readWrite));
    QVERIFY(!port.isOpen());
    QVERIFY(!port.monitorRunning());
    QVERIFY(!win32emu::isOpen(port1));
    QCOMPARE(win32emu::liveHandles(), eventsPerPort);

    // The device is free again for the next attempt.
    QVERIFY(port.open(readWrite));
    QVERIFY(port.monitorRunning());
}

// A Polling write returns once the line has taken the bytes. The output is therefore complete and
// bytesToWrite() is zero right after it, with no monitor needed to settle the count.
void TestWinPort::pollingReadAndWrite()
{
    VarnSerialPort port(QStringLiteral("COM1"));
    QVERIFY(port.open(readWrite));

    QCOMPARE(port.write("hello", 5), qint64(5));
    QCOMPARE(win32emu::takeTransmitted(port1), std::string("hello"));
    QCOMPARE(port.bytesToWrite(), qint64(0));

    win32emu::pushReceived(port1, "abc");
    QCOMPARE(port.bytesAvailable(), qint64(3));
    QCOMPARE(port.read(3), QByteArray("abc"));
}

// Some drivers leave a read of an empty queue, or of more than is queued,
// pending whatever the time-outs say: an event-driven read never makes one.
void TestWinPort::eventDrivenReadAsksForWhatIsQueued()
{
    VarnSerialPort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    QVERIFY(port.open(readWrite));
    char buffer[16];
    // An empty queue gives 0, meaning nothing yet, and not -1. The zero count of ReadFile calls
    // shows that the driver was asked only for its queue length.
    QCOMPARE(port.read(buffer, sizeof buffer), qint64(0));
    QCOMPARE(win32emu::callCount("ReadFile"), 0);

    win32emu::pushReceived(port1, "abc");
    // The buffer has room for 16 bytes but 3 are queued, so the request is cut to 3. A request for
    // all 16 is the kind that may stay pending.
    QCOMPARE(port.read(buffer, sizeof buffer), qint64(3));
    QCOMPARE(QByteArray(buffer, 3), QByteArray("abc"));
    QCOMPARE(win32emu::callCount("ReadFile"), 1);
    QCOMPARE(win32emu::pendingReads(port1), 0);

    // A line error that the count query clears stays reported.
    win32emu::raiseLineErrors(port1, CE_FRAME);
    QCOMPARE(port.read(buffer, sizeof buffer), qint64(0));
    QCOMPARE(port.lastError(), ERR_FRAMING);
}

void TestWinPort::readAndWriteFailures_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::addColumn<bool>("reading");
    QTest::newRow("polling read") << VarnSerialBase::Polling << true;
    QTest::newRow("polling write") << VarnSerialBase::Polling << false;
    QTest::newRow("event-driven read") << VarnSerialBase::EventDriven << true;
    QTest::newRow("event-driven write") << VarnSerialBase::EventDriven << false;
}

// Runs one transfer twice, first with the system call made to fail and then without, in both modes
// and both directions. The failure must return -1, record the code for its direction and free
// whatever the request had allocated.
void TestWinPort::readAndWriteFailures()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    QFETCH(bool, reading);

    VarnSerialPort port(QStringLiteral("COM1"), mode);
    QVERIFY(port.open(readWrite));
    port.setTimeout(-1);
    // Queued before the failing read because an event-driven read of an empty queue makes no
    // ReadFile call, and the injected failure would not be met. The same three bytes must still be
    // there for the second read, so a failed read may not consume them.
    win32emu::pushReceived(port1, "xyz");
    const int handles = win32emu::liveHandles();
    const char *call = reading ? "ReadFile" : "WriteFile";
    const ulong code = reading ? ERR_READ_FAILED : ERR_WRITE_FAILED;
    char buffer[3];
    auto transfer = [&] {
        return reading ? port.read(buffer, 3) : port.write("123", 3);
    };

    win32emu::failNext(call, ERROR_GEN_FAILURE);
    QCOMPARE(transfer(), qint64(-1));
    QCOMPARE(port.lastError(), code);
    // The event of an event-driven request goes with it.
    QCOMPARE(win32emu::liveHandles(), handles);

    // A success records nothing: the failure stays reported.
    QCOMPARE(transfer(), qint64(3));
    QCOMPARE(port.lastError(), code);
}

// The count is the sum of QIODevice's buffer and the driver's queue. After read(2) of six bytes
// four are buffered and none are queued, giving 4; two more arriving make 4 + 2 = 6, and readAll()
// returns them in the order received. On a closed port the answer is 0 without a call to the
// driver.
void TestWinPort::bytesAvailableCountsBothQueues()
{
    VarnSerialPort port(QStringLiteral("COM1"));
    QCOMPARE(port.bytesAvailable(), qint64(0));
    QCOMPARE(win32emu::callCount("ClearCommError"), 0);

    // Opened with plain ReadWrite, without the Unbuffered flag, so that QIODevice keeps a read
    // buffer and there are two queues to add up.
    QVERIFY(port.open(QIODevice::ReadWrite));
    port.setTimeout(-1);
    win32emu::pushReceived(port1, "abcdef");
    // A buffered read takes all six from the driver and keeps four.
    QCOMPARE(port.read(2), QByteArray("ab"));
    QCOMPARE(port.bytesAvailable(), qint64(4));
    // QIODevice's own count, of what it has buffered, is still reachable.
    QCOMPARE(std::as_const(port).bytesAvailable(), qint64(4));
    win32emu::pushReceived(port1, "gh");
    QCOMPARE(port.bytesAvailable(), qint64(6));
    QCOMPARE(port.readAll(), QByteArray("cdefgh"));
}

// A row gives the driver's error mask and two results: the code after translateError() alone, and
// the code after bytesAvailable() has fetched the same mask from the driver. They differ only for
// the clean line.
void TestWinPort::lineErrors_data()
{
    QTest::addColumn<DWORD>("mask");
    QTest::addColumn<ulong>("translated");
    QTest::addColumn<ulong>("afterBytesAvailable");

    // translateError keeps the previous code when no known bit is set;
    // bytesAvailable() records ERR_NONE for a clean line only.
    const ulong previous = ERR_WRITE_FAILED;
    QTest::newRow("clean line") << DWORD(0) << previous << ERR_NONE;
    QTest::newRow("break") << DWORD(CE_BREAK) << ERR_BREAK << ERR_BREAK;
    QTest::newRow("framing") << DWORD(CE_FRAME) << ERR_FRAMING << ERR_FRAMING;
    QTest::newRow("i/o") << DWORD(CE_IOE) << ERR_IO << ERR_IO;
    QTest::newRow("mode") << DWORD(CE_MODE) << ERR_BAD_HANDLE << ERR_BAD_HANDLE;
    QTest::newRow("overrun") << DWORD(CE_OVERRUN) << ERR_OVERRUN << ERR_OVERRUN;
    QTest::newRow("rx parity") << DWORD(CE_RXPARITY) << ERR_RX_PARITY << ERR_RX_PARITY;
    QTest::newRow("rx overflow") << DWORD(CE_RXOVER) << ERR_RX_OVERFLOW << ERR_RX_OVERFLOW;
    QTest::newRow("tx full") << DWORD(CE_TXFULL) << ERR_TX_FULL << ERR_TX_FULL;
    // One code is kept however many bits are set, so the order in which the bits are tested
    // decides. This row and the next three pin that order for pairs; reordering the tests in
    // translateError() changes which error a caller sees.
    QTest::newRow("break before framing") << DWORD(CE_BREAK | CE_FRAME) << ERR_BREAK << ERR_BREAK;
    QTest::newRow("overrun before rx overflow")
        << DWORD(CE_RXOVER | CE_OVERRUN) << ERR_OVERRUN << ERR_OVERRUN;
    QTest::newRow("rx parity before rx overflow")
        << DWORD(CE_RXOVER | CE_RXPARITY) << ERR_RX_PARITY << ERR_RX_PARITY;
    QTest::newRow("mode before tx full")
        << DWORD(CE_TXFULL | CE_MODE) << ERR_BAD_HANDLE << ERR_BAD_HANDLE;
    // A mask of unknown bits is not a clean line, so bytesAvailable() may not record ERR_NONE for
    // it and the earlier code stands.
    QTest::newRow("only unknown bits") << DWORD(0x0200) << previous << previous;
}

void TestWinPort::lineErrors()
{
    QFETCH(DWORD, mask);
    QFETCH(ulong, translated);
    QFETCH(ulong, afterBytesAvailable);

    VarnSerialPort port(QStringLiteral("COM1"));
    QVERIFY(port.open(readWrite));
    // Leaves ERR_WRITE_FAILED as the last error by way of a real failed write. It runs before both
    // halves of the test, since only a known earlier code shows whether the step after it kept or
    // replaced that code.
    auto recordWriteFailure = [&port] {
        win32emu::failNext("WriteFile", ERROR_GEN_FAILURE);
        QCOMPARE(port.write("x", 1), qint64(-1));
        QCOMPARE(port.lastError(), ERR_WRITE_FAILED);
    };

    recordWriteFailure();
    port.translateError(mask);
    QCOMPARE(port.lastError(), translated);

    recordWriteFailure();
    win32emu::raiseLineErrors(port1, mask);
    win32emu::pushReceived(port1, "ab");
    QCOMPARE(port.bytesAvailable(), qint64(2));
    QCOMPARE(port.lastError(), afterBytesAvailable);

    // The driver cleared the error when it reported it.
    QCOMPARE(port.bytesAvailable(), qint64(2));
    // The second query finds no error bits, so it records ERR_NONE in every row, the one with
    // unknown bits included.
    QCOMPARE(port.lastError(), ERR_NONE);
}

void TestWinPort::clearCommErrorFailure()
{
    VarnSerialPort port(QStringLiteral("COM1"));
    QVERIFY(port.open(readWrite));
    port.translateError(CE_FRAME);
    // A failed query is told apart from an idle line, whatever came before.
    win32emu::failNext("ClearCommError", ERROR_GEN_FAILURE);
    // -1 stands for a failed query and 0 for an empty queue. The framing error recorded before
    // gives way to ERR_IO, and the next query that works on a clean line resets it to ERR_NONE.
    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(port.lastError(), ERR_IO);
    QCOMPARE(port.errorString(), QStringLiteral("I/O error on the device"));
    QCOMPARE(port.bytesAvailable(), qint64(0));
    QCOMPARE(port.lastError(), ERR_NONE);
}

// The text has to change with the code on every route that sets it: translateError(), a failed
// read, a failed write and a clean count query. A route that set only the code would leave the
// text of the error before.
void TestWinPort::errorStringFollowsLastError()
{
    VarnSerialPort port(QStringLiteral("COM1"));
    QCOMPARE(port.errorString(), QStringLiteral("No error"));
    port.translateError(CE_FRAME);
    QCOMPARE(port.errorString(), QStringLiteral("Framing error"));
    // QIODevice does not carry its error string over to a copy, so the copy has to set the text
    // that fits the code it took over.
    QCOMPARE(VarnSerialPort(port).errorString(), QStringLiteral("Framing error"));

    QVERIFY(port.open(readWrite));
    win32emu::failNext("ReadFile", ERROR_GEN_FAILURE);
    char byte;
    QCOMPARE(port.read(&byte, 1), qint64(-1));
    QCOMPARE(port.errorString(), QStringLiteral("Reading from the device failed"));
    win32emu::failNext("WriteFile", ERROR_GEN_FAILURE);
    QCOMPARE(port.write("x", 1), qint64(-1));
    QCOMPARE(port.errorString(), QStringLiteral("Writing to the device failed"));
    QCOMPARE(port.bytesAvailable(), qint64(0));
    QCOMPARE(port.errorString(), QStringLiteral("No error"));
}

void TestWinPort::errorStringMatchesLastErrorOfAPortWithoutErrors_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::newRow("polling") << VarnSerialBase::Polling;
    QTest::newRow("event-driven") << VarnSerialBase::EventDriven;
}

// QIODevice::open() empties the error string, which QIODevice then reports
// as "Unknown error".
void TestWinPort::errorStringMatchesLastErrorOfAPortWithoutErrors()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    const QString noError = QStringLiteral("No error");
    VarnSerialPort port(QStringLiteral("COM1"), mode);
    QCOMPARE(port.lastError(), ERR_NONE);
    QCOMPARE(port.errorString(), noError);

    // The second round opens a port that has been closed before, so the text must be restored on
    // reopening as well as on the first open().
    for (int round = 0; round < 2; ++round) {
        QVERIFY(port.open(readWrite));
        QCOMPARE(port.lastError(), ERR_NONE);
        QCOMPARE(port.errorString(), noError);
        QCOMPARE(VarnSerialPort(port).errorString(), noError);
        port.close();
        QCOMPARE(port.lastError(), ERR_NONE);
        QCOMPARE(port.errorString(), noError);
    }
}

// size() is the driver's receive queue: 0 on a closed port, 3 once three bytes have arrived. A
// failed query gives 0 here, where bytesAvailable() gives -1. The three bytes are not read in this
// test, so later calls still count them.
void TestWinPort::sizeAndAtEnd()
{
    VarnSerialPort port(QStringLiteral("COM1"));
    QCOMPARE(port.size(), qint64(0));
    QVERIFY(!port.atEnd());

    QVERIFY(port.open(readWrite));
    QCOMPARE(port.size(), qint64(0));
    QVERIFY(!port.atEnd());
    win32emu::pushReceived(port1, "abc");
    QCOMPARE(port.size(), qint64(3));
    QVERIFY(port.atEnd());
    win32emu::failNext("ClearCommError", ERROR_GEN_FAILURE);
    QCOMPARE(port.size(), qint64(0));

    // The error bits the count query clears stay reported.
    win32emu::raiseLineErrors(port1, CE_RXPARITY);
    QVERIFY(port.atEnd());
    QCOMPARE(port.lastError(), ERR_RX_PARITY);
    win32emu::raiseLineErrors(port1, CE_OVERRUN);
    QCOMPARE(port.size(), qint64(3));
    QCOMPARE(port.lastError(), ERR_OVERRUN);
}

// ungetChar() only warns, on a closed port as on an open one. The read gives the received "a" and
// not the "b" pushed back, which shows that the character is discarded. One ignoreMessage() covers
// one warning, hence the second.
void TestWinPort::noUngetChar()
{
    VarnSerialPort port(QStringLiteral("COM1"));
    const char warning[] = "Win_VarnSerialPort: ungetChar() called on an unbuffered sequential "
                           "device - operation is meaningless";
    QTest::ignoreMessage(QtWarningMsg, warning);
    port.ungetChar('a');

    QVERIFY(port.open(readWrite));
    win32emu::pushReceived(port1, "a");
    QTest::ignoreMessage(QtWarningMsg, warning);
    port.ungetChar('b');
    QCOMPARE(port.read(1), QByteArray("a"));
}

// flush() waits while output leaves; output that the line holds (CTS low
// under hardware flow control) ends the wait after the time-out, and stays
// queued.
void TestWinPort::flushGivesUpOnOutputThatDoesNotMove()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    port.setTimeout(50);
    // With the port closed flush() returns without asking the driver for its queue, which the zero
    // count of ClearCommError calls shows.
    port.flush();
    QCOMPARE(win32emu::callCount("ClearCommError"), 0);
    QVERIFY(port.open(readWrite));
    QCOMPARE(port.write("now", 3), qint64(3));
    port.flush();
    QCOMPARE(win32emu::takeTransmitted(port1), std::string("now"));

    // All four modem lines go low, CTS among them. Under the default hardware flow control that
    // holds the output in the driver.
    win32emu::setModemLines(port1, false, false, false, false);
    QCOMPARE(port.write("held", 4), qint64(4));
    port.flush();
    QCOMPARE(win32emu::takeTransmitted(port1), std::string());
    QCOMPARE(port.bytesToWrite(), qint64(4));
    // Lets the line take output again while DSR stays low. The four bytes then go out, so flush()
    // had given up waiting without dropping anything.
    setPeerLines(port1, false);
    QCOMPARE(win32emu::takeTransmitted(port1), std::string("held"));
}

namespace {

// A slow far end: while the test runs, the held output goes a few bytes at a
// time, as a line far slower than the writer lets it go.
// Far below the half minute the output takes, far above any close().
constexpr int closeHangBoundMs = 10000;

// Holds the port's output and releases at most 8 bytes every 2 ms from its own thread, about 4000
// bytes a second. 128 KiB would take some 33 seconds that way. The destructor ends the thread but
// leaves the output held.
class TricklingLine
{
public:
    TricklingLine()
        : thread([this] {
              while (running) {
                  win32emu::trickleTransmit(port1, 8);
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
        win32emu::holdTransmit(port1, true);
    }
    ~TricklingLine()
    {
        // Cleared before the join, as the loop ends only on this flag and join() would otherwise
        // wait forever.
        running = false;
        thread.join();
    }

private:
    // Must stay declared before the thread. Members are initialised in the order declared, and the
    // thread reads this flag as soon as it starts.
    std::atomic<bool> running{true};
    std::thread thread;
};

} // namespace

// boundMs is the longest close() may wait for output: the time-out, or 500 ms when that is 0. The
// test allows 10 seconds on top, so the limits are 10.1 and 10.5 seconds, against the half minute
// the whole output needs.
void TestWinPort::closeIsBoundedOnATricklingLine_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::addColumn<long>("timeout");
    QTest::addColumn<int>("boundMs");
    QTest::newRow("event-driven, time-out 100 ms") << VarnSerialBase::EventDriven << 100L << 100;
    QTest::newRow("event-driven, no time-out: 500 ms") << VarnSerialBase::EventDriven << 0L << 500;
    QTest::newRow("polling, a write waiting for the line") << VarnSerialBase::Polling << 100L << 100;
}

// About 4 KB/s against 128 KB of output, half a minute of it: flush() waits
// while the output moves (a single large write in flight included), close()
// only for the time-out as a whole, and then drops the rest, saying how much.
// A close() that waited while the output moved would outlast the bound on
// its wait by far.
void TestWinPort::closeIsBoundedOnATricklingLine()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    QFETCH(long, timeout);
    QFETCH(int, boundMs);
    using Clock = std::chrono::steady_clock;

    const QByteArray data(128 * 1024, 'k');
    auto port = std::make_unique<ProbePort>(QStringLiteral("COM1"), mode);
    port->setTimeout(timeout);
    QVERIFY(port->open(readWrite));
    // Built in place because the class can be neither copied nor moved, and optional so that the
    // line can be stopped before the end of the test.
    std::optional<TricklingLine> line(std::in_place);
    if (mode == VarnSerialBase::EventDriven && timeout > 0) {
        // flush() goes on while the output moves, well past the bound.
        const QByteArray some(2 * 1024, 'f');
        // 2048 bytes at 8 a step are 256 steps of at least 2 ms, so over 500 ms against a time-out
        // of 100. flush() can empty the queue only if progress renews its wait.
        QCOMPARE(port->write(some), qint64(some.size()));
        port->flush();
        QCOMPARE(port->bytesToWrite(), qint64(0));
        // Also empties the record of sent bytes, so that the count taken after close() holds
        // nothing from this first write.
        QCOMPARE(win32emu::takeTransmitted(port1), some.toStdString());
    }
    // -2 is a value write() does not return, so it marks a write that has not come back yet.
    std::atomic<qint64> writerGot{-2};
    std::thread writer;
    if (mode == VarnSerialBase::EventDriven) {
        // In writes of 1 KiB, each completing as the line takes it, so that
        // the output shows moving all along.
        for (int at = 0; at < data.size(); at += 1024)
            QCOMPARE(port->write(data.mid(at, 1024)), qint64(1024));
    } else {
        // A Polling write waits for the line at most the time-out, and
        // returns with what went: close() then has nothing left to drop.
        writer = std::thread([&] { writerGot = port->write(data); });
        // The write must be over before close() is timed. With its result known nothing is left in
        // flight, and this mode expects no warning about dropped bytes.
        QTRY_VERIFY_WITH_TIMEOUT(writerGot.load() != -2, closeHangBoundMs);
    }

    if (mode == VarnSerialBase::EventDriven)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral(
                                 "^Win_VarnSerialPort: closing COM1 dropped \\d+ bytes the line "
                                 "did not take in time$")));
    // Only close() is timed; the flush() and the writes before it take as long as the line needs.
    const auto start = Clock::now();
    port->close();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    QVERIFY(!port->isOpen());
    if (writer.joinable())
        writer.join();
    // Stops the trickling thread before the sent bytes are counted.
    line.reset();
    QVERIFY2(took.count() < boundMs + closeHangBoundMs,
             qPrintable(QStringLiteral("close() took %1 ms, its wait bounded by %2 ms")
                            .arg(took.count())
                            .arg(boundMs)));
    const std::string sent = win32emu::takeTransmitted(port1);
    // Something went out, so the line did move while the port waited, yet less than the 128 KiB,
    // so close() or the write gave up on the rest.
    QVERIFY(!sent.empty());
    QVERIFY(sent.size() < std::size_t(data.size()));
    // The write that its time-out ended sent what the line took of it.
    if (mode == VarnSerialBase::Polling)
        QCOMPARE(writerGot.load(), qint64(sent.size()));
}

// Gives the time-out set, the limit the driver should be handed for a write, and how many of the
// 8192 bytes the line takes before it stops. A time-out of 0 does not mean waiting forever in this
// mode: it becomes 500 ms.
void TestWinPort::pollingWriteWaitsAtMostTheTimeout_data()
{
    QTest::addColumn<long>("timeout");
    QTest::addColumn<DWORD>("writeBoundMs");
    QTest::addColumn<int>("lineTakes");
    QTest::newRow("nothing goes") << 100L << DWORD(100) << 0;
    QTest::newRow("some goes") << 100L << DWORD(100) << 300;
    QTest::newRow("no time-out: 500 ms") << 0L << DWORD(500) << 0;
}

// Output held by flow control: 8 KiB bounded per byte would wait for
// minutes. The write gives up after the time-out with what went out, or
// fails with ERR_TIMEOUT when nothing did.
void TestWinPort::pollingWriteWaitsAtMostTheTimeout()
{
    QFETCH(long, timeout);
    QFETCH(DWORD, writeBoundMs);
    QFETCH(int, lineTakes);

    ProbePort port(QStringLiteral("COM1"));
    port.setTimeout(timeout);
    QVERIFY(port.open(readWrite));
    const COMMTIMEOUTS timeouts = win32emu::timeouts(port1);
    // With the 100 ms time-out as a multiplier, 8192 bytes would be allowed 819 seconds, more than
    // 13 minutes. As a constant it limits the whole write to 100 ms.
    QCOMPARE(timeouts.WriteTotalTimeoutMultiplier, DWORD(0));
    QCOMPARE(timeouts.WriteTotalTimeoutConstant, writeBoundMs);

    win32emu::holdTransmit(port1, true);
    const QByteArray data(8 * 1024, 'h');
    std::atomic<qint64> got{-2};
    // The write blocks its caller, so it runs on a thread of its own while this one plays the
    // line.
    std::thread writer([&] { got = port.write(data); });
    // The request must be with the driver before the line takes anything from it; trickling
    // earlier would find no bytes to send.
    QTRY_COMPARE(win32emu::pendingWrites(port1), 1);
    if (lineTakes > 0)
        QCOMPARE(win32emu::trickleTransmit(port1, std::size_t(lineTakes)), std::size_t(lineTakes));
    // The outcome is kept and checked only after the join. A failing QVERIFY2 returns from the
    // function, and destroying a std::thread that is still joinable ends the process.
    const bool ended = QTest::qWaitFor([&] { return got.load() != -2; }, 10000);
    // A write still waiting must not outlive the test.
    win32emu::holdTransmit(port1, false);
    writer.join();
    QVERIFY2(ended, "the write went on waiting past its time-out");
    if (lineTakes > 0) {
        // A write cut short after 300 bytes returns 300 and not an error, so the caller can carry
        // on from there. Only a write of which nothing went fails.
        QCOMPARE(got.load(), qint64(lineTakes));
    } else {
        QCOMPARE(got.load(), qint64(-1));
        QCOMPARE(port.lastError(), ERR_TIMEOUT);
    }
    // The hold is already off here, so bytes still queued would have gone out by now. In the row
    // with 300 the other 7892 must have been withdrawn when the time-out ended the write.
    QCOMPARE(win32emu::takeTransmitted(port1).size(), std::size_t(lineTakes));
}

// The four modem inputs map to the low four bits of the status. The last two rows use plain
// numbers, which fixes the values themselves: DSR and carrier together are 0x06, all four 0x0f.
void TestWinPort::lineStatus_data()
{
    QTest::addColumn<bool>("cts");
    QTest::addColumn<bool>("dsr");
    QTest::addColumn<bool>("ring");
    QTest::addColumn<bool>("rlsd");
    QTest::addColumn<ulong>("status");
    QTest::newRow("none") << false << false << false << false << ulong(0);
    QTest::newRow("cts") << true << false << false << false << LINE_CTS;
    QTest::newRow("dsr") << false << true << false << false << LINE_DSR;
    QTest::newRow("ring") << false << false << true << false << LINE_RI;
    QTest::newRow("carrier") << false << false << false << true << LINE_DCD;
    QTest::newRow("dsr and carrier") << false << true << false << true << ulong(0x06);
    QTest::newRow("all four") << true << true << true << true << ulong(0x0f);
}

void TestWinPort::lineStatus()
{
    QFETCH(bool, cts);
    QFETCH(bool, dsr);
    QFETCH(bool, ring);
    QFETCH(bool, rlsd);
    QFETCH(ulong, status);

    win32emu::setModemLines(port1, cts, dsr, ring, rlsd);
    VarnSerialPort port(QStringLiteral("COM1"));
    QCOMPARE(port.lineStatus(), ulong(0));
    QVERIFY(port.open(readWrite));
    QCOMPARE(port.lineStatus(), status);

    win32emu::failNext("GetCommModemStatus", ERROR_GEN_FAILURE);
    // A failed query reads like a line with all inputs low, the same 0 a closed port gives.
    QCOMPARE(port.lineStatus(), ulong(0));
}

void TestWinPort::dtrAndRts()
{
    // Flow control is off because under the default hardware setting RTS belongs to the driver and
    // setRts() would be refused.
    PortSettings settings{BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500};
    VarnSerialPort port(QStringLiteral("COM1"), settings);
    // A closed port drives nothing and remembers nothing.
    port.setDtr(false);
    port.setRts(true);
    QCOMPARE(win32emu::callCount("EscapeCommFunction"), 0);

    QVERIFY(port.open(readWrite));
    // DTR is high and RTS low after open(), the opposite of what was asked while the port was
    // closed, so those two calls left no trace.
    QVERIFY(win32emu::dtr(port1));
    QVERIFY(!win32emu::rts(port1));
    port.setRts(true);
    QVERIFY(win32emu::rts(port1));
    port.setDtr(false);
    QVERIFY(!win32emu::dtr(port1));
    port.setRts(false);
    QVERIFY(!win32emu::rts(port1));
    port.setDtr(true);
    QVERIFY(win32emu::dtr(port1));

    // Under hardware flow control RTS is the driver's: the refusal is said.
    port.setFlowControl(FLOW_HARDWARE);
    // Checked just before the refusal, so that the ERR_IO below can come only from setRts() and
    // not from the change of flow control.
    QCOMPARE(port.lastError(), ERR_NONE);
    QTest::ignoreMessage(QtWarningMsg,
                         "Win_VarnSerialPort: the device refused the lowering of RTS, system error 87");
    port.setRts(false);
    QCOMPARE(port.lastError(), ERR_IO);
}

// Covers both orders of letting go and both ways of doing it, as the device has to survive the
// first holder and end with the second in all four cases.
void TestWinPort::copySharesDevice_data()
{
    QTest::addColumn<bool>("sourceGoesFirst");
    QTest::addColumn<bool>("byClose");
    QTest::newRow("copy destroyed first") << false << false;
    QTest::newRow("source destroyed first") << true << false;
    QTest::newRow("copy closed first") << false << true;
    QTest::newRow("source closed first") << true << true;
}

void TestWinPort::copySharesDevice()
{
    QFETCH(bool, sourceGoesFirst);
    QFETCH(bool, byClose);

    auto source = std::make_unique<ProbePort>(QStringLiteral("COM1"));
    source->setTimeout(-1);
    source->translateError(CE_FRAME);
    source->setParity(PAR_EVEN);
    QVERIFY(source->open(readWrite));
    auto copy = std::make_unique<ProbePort>(*source);
    // Two ports have two sets of events but share one device handle, so copying must not open the
    // device again.
    QCOMPARE(win32emu::liveHandles(), 1 + 2 * eventsPerPort); // one device

    QVERIFY(copy->isOpen());
    QCOMPARE(copy->openMode(), readWrite);
    QCOMPARE(copy->portName(), QStringLiteral("COM1"));
    QCOMPARE(copy->parity(), PAR_EVEN);
    QCOMPARE(copy->lastError(), ERR_FRAMING);
    // The time-out is not copied: the source has -1, while the copy starts with the default of
    // 500.
    QCOMPARE(copy->storedTimeout(), 500);
    QCOMPARE(copy->write("to", 2), qint64(2));
    QCOMPARE(win32emu::takeTransmitted(port1), std::string("to"));

    // References to the two owners and not copies, so reset() below destroys the port itself
    // whichever goes first.
    std::unique_ptr<ProbePort> &first = sourceGoesFirst ? source : copy;
    std::unique_ptr<ProbePort> &second = sourceGoesFirst ? copy : source;
    if (byClose)
        first->close();
    else
        first.reset();
    QVERIFY(win32emu::isOpen(port1));
    QCOMPARE(second->write("ok", 2), qint64(2));
    QCOMPARE(win32emu::takeTransmitted(port1), std::string("ok"));
    win32emu::pushReceived(port1, "in");
    QCOMPARE(second->read(2), QByteArray("in"));

    // The last holder's destructor closes the device, even where the other port object still
    // exists but has been closed.
    second.reset();
    QVERIFY(!win32emu::isOpen(port1));
    first.reset();
}

void TestWinPort::assignmentReleasesTargetDevice()
{
    ProbePort source(QStringLiteral("COM1"));
    source.setBaudRate(BAUD9600);
    QVERIFY(source.open(readWrite));
    ProbePort target(QStringLiteral("COM2"), VarnSerialBase::EventDriven);
    target.setTimeout(100);
    QVERIFY(target.open(readWrite));
    // Waits until the target's monitor is inside its wait, so that the assignment has to end a
    // running monitor.
    QTRY_VERIFY(win32emu::waitPending(port2));
    QCOMPARE(win32emu::liveHandles(), 2 * (eventsPerPort + 1));

    target = source;
    // The target's own device and monitor are gone; it now works on COM1.
    QVERIFY(!win32emu::isOpen(port2));
    QVERIFY(!target.monitorRunning());
    // The two sets of events stay, while the devices go from two to one: COM2 is closed and COM1
    // is now shared.
    QCOMPARE(win32emu::liveHandles(), 2 * eventsPerPort + 1);
    QCOMPARE(target.portName(), QStringLiteral("COM1"));
    QCOMPARE(target.queryMode(), VarnSerialBase::Polling);
    QCOMPARE(target.baudRate(), BAUD9600);
    // Assignment takes over the name, mode and baud rate but leaves the target its own time-out,
    // as copy construction does.
    QCOMPARE(target.storedTimeout(), 100);
    QVERIFY(target.isOpen());
    QCOMPARE(target.write("hi", 2), qint64(2));
    QCOMPARE(win32emu::takeTransmitted(port1), std::string("hi"));

    source.close();
    QVERIFY(win32emu::isOpen(port1));
    target.close();
    QVERIFY(!win32emu::isOpen(port1));
}

// Assigning from a closed port closes the target too. The target's old device is released, and
// since the name came along, the next open() goes to COM2 and not back to COM1.
void TestWinPort::assignmentFromClosedPort()
{
    VarnSerialPort source(QStringLiteral("COM2"));
    VarnSerialPort target(QStringLiteral("COM1"));
    QVERIFY(target.open(readWrite));
    target = source;
    QVERIFY(!target.isOpen());
    QVERIFY(!win32emu::isOpen(port1));
    QCOMPARE(target.portName(), QStringLiteral("COM2"));
    QVERIFY(target.open(readWrite));
    QVERIFY(win32emu::isOpen(port2));
}

// Assignment releases the target's device and stops its monitor before sharing the source's. With
// both being one port that would destroy what is to be shared, so it must leave everything as it
// is: one device, the monitor running and writes still going out.
void TestWinPort::selfAssignment()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    QVERIFY(port.open(readWrite));
    VarnSerialPort &self = port;
    self = port;
    QVERIFY(port.isOpen());
    QVERIFY(port.monitorRunning());
    QCOMPARE(win32emu::liveHandles(), eventsPerPort + 1);
    QCOMPARE(port.write("me", 2), qint64(2));
    QCOMPARE(win32emu::takeTransmitted(port1), std::string("me"));
}

QTEST_GUILESS_MAIN(TestWinPort)
#include "tst_win_port.moc"
