// Overlapped reads, writes and communication-event waits: completion through
// events and GetOverlappedResult, cancellation, and use from several threads.

#include "layer_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// Runs overlapped serial I/O against the emulated port COM1. The tests start reads, writes or
// event waits, then play the far end through win32emu calls that push bytes, hold output, move
// modem lines or remove the port. Completion is observed in the record's event, in its status
// fields and through GetOverlappedResult. A call that pends and one that is refused both return
// FALSE, so GetLastError tells them apart and has to be read before another call. Records, buffers
// and event words must outlive their operation, which is why leftover operations are ended before
// a test returns.
enum class Stimulus { Bytes, EventChar, NearlyFull, Write, Cts, Dsr, Rlsd, Ring, Frame, Break, Overflow, Direct };
// Needed for QTest::addColumn and QFETCH, which carry the value in a QVariant. The macro has to
// stand at namespace scope, so the enum cannot be private to the test class.
Q_DECLARE_METATYPE(Stimulus)
enum class Ending { Close, Remove };
Q_DECLARE_METATYPE(Ending)

class TestOverlapped : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each test function, and around each row of a
    // data-driven one, so no row sees the queues or masks of the row before.
    void init();
    void cleanup();

    // Qt Test pairs a slot with its _data slot by name: the table is built first, then the test
    // runs once per row. Renaming one without the other breaks the link.
    void read_data();
    void read();
    void readNeedsRecord();
    void waitingForResult();
    void zeroedRecordIsComplete();
    void intervalStartsWithFirstByte();
    void firstByteModeCompletesOnArrival();
    void hugeTotalTimeout();
    void write();
    void trickledWrites();

    void waitCompletesOnEvent();
    void maskChangeCompletesWait_data();
    void maskChangeCompletesWait();
    void refusedWaits();
    void eventsRememberedAcrossWaits();
    void eventSources_data();
    void eventSources();

    void pendingIoEnds_data();
    void pendingIoEnds();

    void waiterThreadWakesOnPush();
    void plainWaitReleasedByOtherThread();
    void monitorLoopWithTrafficBothWays();

private:
    // The defaults switch off the read timeouts, so a read pends until its full count is there. As
    // this is not a slot, Qt Test does not run it as a test.
    HANDLE open(DWORD interval = 0, DWORD multiplier = 0, DWORD constant = 0);
};

void TestOverlapped::init()
{
    win32emu::reset();
    win32emu::addPort("COM1");
}

void TestOverlapped::cleanup()
{
    // Runs once the test function has returned and its local wrappers are destroyed, so a count
    // other than zero means that the test left a handle open.
    QCOMPARE(win32emu::liveHandles(), 0);
}

HANDLE TestOverlapped::open(DWORD interval, DWORD multiplier, DWORD constant)
{
    HANDLE port = openPort("COM1", FILE_FLAG_OVERLAPPED);
    // An invalid handle goes back to the caller unchanged, without a second failing call that
    // would replace the error of the open.
    if (port != INVALID_HANDLE_VALUE)
        setTimeouts(port, interval, multiplier, constant);
    return port;
}

void TestOverlapped::read_data()
{
    QTest::addColumn<QByteArray>("queued");
    QTest::addColumn<uint>("interval");
    QTest::addColumn<int>("requested");
    QTest::addColumn<bool>("atOnce");
    QTest::addColumn<QByteArray>("later");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("full count queued") << QByteArray("abcd") << 0u << 4 << true << QByteArray() << QByteArray("abcd");
    QTest::newRow("return at once, nothing there")
        << QByteArray() << MAXDWORD << 4 << true << QByteArray() << QByteArray();
    QTest::newRow("return at once, some there")
        << QByteArray("ab") << MAXDWORD << 4 << true << QByteArray() << QByteArray("ab");
    // Two of four bytes are queued, so the read waits for two more. Of the pushed "cdef" only "cd"
    // belongs to it: the result is "abcd" with a count of 4, not 6.
    QTest::newRow("pending until the rest arrives")
        << QByteArray("ab") << 0u << 4 << false << QByteArray("cdef") << QByteArray("abcd");
    QTest::newRow("pending with nothing queued") << QByteArray() << 0u << 3 << false << QByteArray("xyz")
                                                 << QByteArray("xyz");
}

void TestOverlapped::read()
{
    QFETCH(QByteArray, queued);
    QFETCH(uint, interval);
    QFETCH(int, requested);
    QFETCH(bool, atOnce);
    QFETCH(QByteArray, later);
    QFETCH(QByteArray, expected);

    Handle port(open(interval));
    // Pushed before the read is issued, so rows marked atOnce find their data inside ReadFile
    // itself.
    win32emu::pushReceived("COM1", queued.toStdString());
    Overlapped io;
    // Set beforehand so that the pending branch can tell a reset made by ReadFile from an event
    // that was never set.
    QVERIFY(SetEvent(io.event));
    QByteArray buffer(requested, '\0');
    // A marker value: the row that reads nothing must see it overwritten with 0, not left alone.
    DWORD n = 12345;
    const BOOL done = ReadFile(port, buffer.data(), DWORD(requested), &n, io.get());
    QCOMPARE(bool(done), atOnce);
    if (atOnce) {
        QCOMPARE(n, DWORD(expected.size()));
        QVERIFY(io.signaled());
    } else {
        QCOMPARE(GetLastError(), code(ERROR_IO_PENDING));
        // The event is reset as the operation starts.
        QVERIFY(!io.signaled());
        // Internal holds the status of the operation, STATUS_PENDING while it runs and 0 after
        // success, and InternalHigh the byte count. Both are checked below for the immediate and
        // the pending path alike.
        QCOMPARE(io.ov.Internal, ULONG_PTR(STATUS_PENDING));
        QVERIFY(!GetOverlappedResult(port, io.get(), &n, FALSE));
        QCOMPARE(GetLastError(), code(ERROR_IO_INCOMPLETE));
        // The push completes the read before it returns, so the event can be checked without
        // waiting.
        win32emu::pushReceived("COM1", later.toStdString());
        QVERIFY(io.signaled());
    }
    QCOMPARE(io.ov.Internal, ULONG_PTR(0));
    QCOMPARE(io.ov.InternalHigh, ULONG_PTR(expected.size()));
    n = 0;
    QVERIFY(GetOverlappedResult(port, io.get(), &n, FALSE));
    QCOMPARE(buffer.left(int(n)), expected);
}

void TestOverlapped::readNeedsRecord()
{
    // With MAXDWORD as interval a read returns at once, so a call wrongly accepted without a
    // record would fail the check instead of hanging the test.
    Handle port(open(MAXDWORD));
    char c;
    DWORD n = 0;
    QVERIFY(!ReadFile(port, &c, 1, &n, nullptr));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
    QVERIFY(!WriteFile(port, "x", 1, &n, nullptr));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
}

void TestOverlapped::waitingForResult()
{
    Handle port(open());
    Overlapped io;
    char buffer[3];
    QVERIFY(!ReadFile(port, buffer, sizeof buffer, nullptr, io.get()));
    // Atomic because this thread reads it while the waiter may be writing it. The plain variables
    // ok and n are read only after join().
    std::atomic<bool> returned{false};
    DWORD n = 0;
    BOOL ok = FALSE;
    std::thread waiter([&] {
        ok = GetOverlappedResult(port, io.get(), &n, TRUE);
        returned = true;
    });
    // Gives the waiter time to block. A waiter that starts late still passes the check below,
    // which fails only if the wait returned before any data came.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QVERIFY(!returned);
    win32emu::pushReceived("COM1", "abc");
    waiter.join();
    QVERIFY(ok);
    QCOMPARE(QByteArray(buffer, int(n)), QByteArray("abc"));
}

void TestOverlapped::zeroedRecordIsComplete()
{
    // A record that describes no operation, as before a first write.
    OVERLAPPED none{};
    DWORD n = 99;
    // A status of 0 means finished, so even with TRUE there is nothing to wait for, and the
    // invalid handle does no harm. The count comes from the zeroed record, replacing 99.
    QVERIFY(GetOverlappedResult(INVALID_HANDLE_VALUE, &none, &n, TRUE));
    QCOMPARE(n, 0u);
}

void TestOverlapped::intervalStartsWithFirstByte()
{
    Handle port(open(20));
    Overlapped io;
    char buffer[10];
    QVERIFY(!ReadFile(port, buffer, sizeof buffer, nullptr, io.get()));
    // Five times the 20 ms interval passes without a byte and the read must still be pending. Only
    // after "ab" does the gap count, and the read then ends with 2 of 10 bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    DWORD n = 0;
    QVERIFY(!GetOverlappedResult(port, io.get(), &n, FALSE));
    QCOMPARE(GetLastError(), code(ERROR_IO_INCOMPLETE));
    win32emu::pushReceived("COM1", "ab");
    QVERIFY(GetOverlappedResult(port, io.get(), &n, TRUE));
    QCOMPARE(QByteArray(buffer, int(n)), QByteArray("ab"));
}

void TestOverlapped::firstByteModeCompletesOnArrival()
{
    // Interval and multiplier both at MAXDWORD select the mode where a read ends with the first
    // bytes to arrive, and the constant limits the wait. At 600000 ms, ten minutes, the completion
    // below can only come from the push.
    Handle port(open(MAXDWORD, MAXDWORD, 600000));
    Overlapped io;
    char buffer[10];
    QVERIFY(!ReadFile(port, buffer, sizeof buffer, nullptr, io.get()));
    QCOMPARE(win32emu::pendingReads("COM1"), 1);
    win32emu::pushReceived("COM1", "xy");
    DWORD n = 0;
    QVERIFY(GetOverlappedResult(port, io.get(), &n, FALSE));
    QCOMPARE(QByteArray(buffer, int(n)), QByteArray("xy"));
}

// The total timeout is multiplier times requested bytes plus constant: 4294967295 * 100000 +
// 4294967294, about 4.29e14 ms. That does not fit in 32 bits, and as nanoseconds, about 4.29e20,
// it does not fit in a signed 64-bit count either.
void TestOverlapped::hugeTotalTimeout()
{
    // Far beyond any run: the read pends, and the deadline arithmetic holds.
    Handle port(open(0, MAXDWORD, MAXDWORD - 1));
    Overlapped io;
    std::vector<char> buffer(100000);
    QVERIFY(!ReadFile(port, buffer.data(), DWORD(buffer.size()), nullptr, io.get()));
    QCOMPARE(GetLastError(), code(ERROR_IO_PENDING));
    win32emu::pushReceived("COM1", "abc");
    QCOMPARE(win32emu::pendingReads("COM1"), 1);
    QVERIFY(port.close());
    DWORD n = 0;
    // The result is fetched after the port was closed, so it rests on the record and its event.
    // The 3 bytes that had arrived are reported although the read was aborted.
    QVERIFY(!GetOverlappedResult(port, io.get(), &n, TRUE));
    QCOMPARE(GetLastError(), code(ERROR_OPERATION_ABORTED));
    QCOMPARE(n, 3u);
}

void TestOverlapped::write()
{
    Handle port(open());
    Overlapped io;
    DWORD n = 0;
    QVERIFY(WriteFile(port, "now", 3, &n, io.get()));
    QCOMPARE(n, 3u);
    QVERIFY(io.signaled());
    QCOMPARE(win32emu::takeTransmitted("COM1"), std::string("now"));

    // While output is held a write cannot finish. The same record is used again, and the event
    // left set by the first write must be cleared by this one.
    win32emu::holdTransmit("COM1", true);
    QVERIFY(!WriteFile(port, "later", 5, &n, io.get()));
    QCOMPARE(GetLastError(), code(ERROR_IO_PENDING));
    QVERIFY(!io.signaled());
    QCOMPARE(win32emu::pendingWrites("COM1"), 1);
    QVERIFY(!GetOverlappedResult(port, io.get(), &n, FALSE));
    QCOMPARE(GetLastError(), code(ERROR_IO_INCOMPLETE));
    QCOMPARE(win32emu::takeTransmitted("COM1"), std::string());

    // Lifting the hold sends the queued bytes and completes the write within this call.
    win32emu::holdTransmit("COM1", false);
    QVERIFY(io.signaled());
    QVERIFY(GetOverlappedResult(port, io.get(), &n, FALSE));
    QCOMPARE(n, 5u);
    QCOMPARE(win32emu::takeTransmitted("COM1"), std::string("later"));
}

// A slow line lets the held output go a few bytes at a time: each write
// completes once its last byte went, EV_TXEMPTY once nothing is left.
void TestOverlapped::trickledWrites()
{
    Handle port(open());
    QVERIFY(SetCommMask(port, EV_TXEMPTY));
    win32emu::holdTransmit("COM1", true);
    // Operations in flight together need a record each, since status, count and event belong to
    // one operation.
    Overlapped first, second;
    DWORD n = 0;
    QVERIFY(!WriteFile(port, "abcd", 4, &n, first.get()));
    QVERIFY(!WriteFile(port, "efg", 3, &n, second.get()));
    Overlapped wait;
    DWORD events = 0;
    QVERIFY(!WaitCommEvent(port, &events, wait.get()));
    QCOMPARE(GetLastError(), code(ERROR_IO_PENDING));

    // Seven bytes are queued. Three go out, leaving "d" and "efg", which is the cbOutQue of 4
    // below. Two more take "d" and "e" and finish the first write only. The last call asks for 10
    // and gets the 2 that are left, which finishes the second write and the wait.
    QCOMPARE(win32emu::trickleTransmit("COM1", 3), std::size_t(3));
    QCOMPARE(win32emu::takeTransmitted("COM1"), std::string("abc"));
    QVERIFY(!first.signaled());
    COMSTAT stat{};
    DWORD errors = 0;
    QVERIFY(ClearCommError(port, &errors, &stat));
    QCOMPARE(stat.cbOutQue, 4u);
    QCOMPARE(win32emu::trickleTransmit("COM1", 2), std::size_t(2));
    QVERIFY(first.signaled());
    QVERIFY(GetOverlappedResult(port, first.get(), &n, FALSE));
    QCOMPARE(n, 4u);
    QVERIFY(!second.signaled());
    QVERIFY(!wait.signaled());
    QCOMPARE(win32emu::trickleTransmit("COM1", 10), std::size_t(2));
    QVERIFY(second.signaled());
    QVERIFY(GetOverlappedResult(port, second.get(), &n, FALSE));
    QCOMPARE(n, 3u);
    QVERIFY(wait.signaled());
    QCOMPARE(events, DWORD(EV_TXEMPTY));
    QCOMPARE(win32emu::takeTransmitted("COM1"), std::string("defg"));
    QCOMPARE(win32emu::trickleTransmit("COM1", 10), std::size_t(0));
}

void TestOverlapped::waitCompletesOnEvent()
{
    Handle port(open());
    QVERIFY(SetCommMask(port, EV_RXCHAR | EV_TXEMPTY | EV_DSR));
    QCOMPARE(win32emu::eventMask("COM1"), DWORD(EV_RXCHAR | EV_TXEMPTY | EV_DSR));
    DWORD mask = 0;
    QVERIFY(GetCommMask(port, &mask));
    QCOMPARE(mask, DWORD(EV_RXCHAR | EV_TXEMPTY | EV_DSR));

    Overlapped io;
    // The event word is written when the wait completes, not when WaitCommEvent returns, so it
    // must stay alive until then. The marker shows that it was written.
    DWORD events = 0xdead;
    QVERIFY(!WaitCommEvent(port, &events, io.get()));
    QCOMPARE(GetLastError(), code(ERROR_IO_PENDING));
    QVERIFY(win32emu::waitPending("COM1"));
    QVERIFY(!io.signaled());
    // The flags stand for CTS, DSR, ring and RLSD, in that order, as the cases in eventSources
    // show. Here only DSR changes.
    win32emu::setModemLines("COM1", false, true, false, false);
    QVERIFY(io.signaled());
    QVERIFY(!win32emu::waitPending("COM1"));
    QCOMPARE(events, DWORD(EV_DSR));
    DWORD n = 0;
    QVERIFY(GetOverlappedResult(port, io.get(), &n, FALSE));
}

void TestOverlapped::maskChangeCompletesWait_data()
{
    QTest::addColumn<uint>("newMask");
    QTest::newRow("cleared") << 0u;
    QTest::newRow("changed") << uint(EV_DSR);
    // Equals the mask already set: the call itself releases the wait, not a difference between the
    // masks.
    QTest::newRow("same again") << uint(EV_RXCHAR);
}

void TestOverlapped::maskChangeCompletesWait()
{
    QFETCH(uint, newMask);

    Handle port(open());
    QVERIFY(SetCommMask(port, EV_RXCHAR));
    Overlapped io;
    DWORD events = 0xdead;
    QVERIFY(!WaitCommEvent(port, &events, io.get()));
    QVERIFY(SetCommMask(port, newMask));
    QVERIFY(io.signaled());
    // Zero events with a successful result is how a waiter learns that the mask was set anew and
    // nothing happened on the line.
    QCOMPARE(events, 0u);
    DWORD n = 0;
    QVERIFY(GetOverlappedResult(port, io.get(), &n, FALSE));
    QVERIFY(!win32emu::waitPending("COM1"));
    QCOMPARE(win32emu::eventMask("COM1"), DWORD(newMask));
}

void TestOverlapped::refusedWaits()
{
    Handle port(open());
    Overlapped io;
    DWORD events = 0;
    // With nothing to wait for the wait is refused rather than left pending.
    QVERIFY(!WaitCommEvent(port, &events, io.get()));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
    QVERIFY(!win32emu::waitPending("COM1"));

    QVERIFY(SetCommMask(port, EV_RXCHAR));
    QVERIFY(!WaitCommEvent(port, &events, io.get()));
    QCOMPARE(GetLastError(), code(ERROR_IO_PENDING));
    // A port takes one wait at a time. The refused attempt uses its own record, so that it cannot
    // disturb the one still in use.
    Overlapped second;
    DWORD other = 0;
    QVERIFY(!WaitCommEvent(port, &other, second.get()));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
    // The bit just above 0x1fff, the full mask used in eventSources. The refused call must leave
    // the pending wait alone, whereas an accepted one would end it.
    QVERIFY(!SetCommMask(port, 0x2000));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
    QVERIFY(win32emu::waitPending("COM1"));
    // Ends the wait before the locals go. They are destroyed in reverse order, so the record would
    // otherwise vanish while the port is still open.
    QVERIFY(SetCommMask(port, 0));
}

void TestOverlapped::eventsRememberedAcrossWaits()
{
    Handle port(open());
    QVERIFY(SetCommMask(port, EV_RXCHAR | EV_TXEMPTY));
    win32emu::pushReceived("COM1", "a");
    DWORD n = 0;
    Overlapped writeIo;
    QVERIFY(WriteFile(port, "b", 1, &n, writeIo.get()));
    // Outside the mask: not remembered.
    win32emu::setModemLines("COM1", true, true, false, false);

    Overlapped io;
    DWORD events = 0;
    // Both earlier events come back in a single report. Reporting uses them up, so the next wait
    // pends.
    QVERIFY(WaitCommEvent(port, &events, io.get()));
    QCOMPARE(events, DWORD(EV_RXCHAR | EV_TXEMPTY));
    QVERIFY(io.signaled());
    QVERIFY(!WaitCommEvent(port, &events, io.get()));
    QCOMPARE(GetLastError(), code(ERROR_IO_PENDING));
    QVERIFY(SetCommMask(port, EV_RXCHAR | EV_TXEMPTY));

    // A new mask starts with no history.
    win32emu::pushReceived("COM1", "c");
    QVERIFY(SetCommMask(port, EV_RXCHAR));
    // The pushed bytes are still unread, yet the wait pends: EV_RXCHAR tells of an arrival, not of
    // queued data. A reader must therefore empty the queue after each event, as the monitor loop
    // below does.
    QVERIFY(!WaitCommEvent(port, &events, io.get()));
    QCOMPARE(GetLastError(), code(ERROR_IO_PENDING));
    QVERIFY(SetCommMask(port, 0));
}

void TestOverlapped::eventSources_data()
{
    QTest::addColumn<Stimulus>("stimulus");
    QTest::addColumn<uint>("events");

    QTest::newRow("bytes") << Stimulus::Bytes << uint(EV_RXCHAR);
    QTest::newRow("event character") << Stimulus::EventChar << uint(EV_RXCHAR | EV_RXFLAG);
    QTest::newRow("input 80% full") << Stimulus::NearlyFull << uint(EV_RXCHAR | EV_RX80FULL);
    QTest::newRow("write drained") << Stimulus::Write << uint(EV_TXEMPTY);
    QTest::newRow("CTS") << Stimulus::Cts << uint(EV_CTS);
    QTest::newRow("DSR") << Stimulus::Dsr << uint(EV_DSR);
    QTest::newRow("RLSD") << Stimulus::Rlsd << uint(EV_RLSD);
    QTest::newRow("ring") << Stimulus::Ring << uint(EV_RING);
    QTest::newRow("framing error") << Stimulus::Frame << uint(EV_ERR);
    QTest::newRow("break") << Stimulus::Break << uint(EV_BREAK);
    // Zero means that no event is raised, so the test expects the wait to stay pending.
    QTest::newRow("input overflow") << Stimulus::Overflow << 0u;
    QTest::newRow("raised directly") << Stimulus::Direct << uint(EV_RXCHAR | EV_EVENT1);
}

void TestOverlapped::eventSources()
{
    QFETCH(Stimulus, stimulus);
    QFETCH(uint, events);

    Handle port(open());
    DCB dcb{};
    QVERIFY(GetCommState(port, &dcb));
    dcb.EvtChar = '\n';
    QVERIFY(SetCommState(port, &dcb));
    // Enables every event bit, so that a stimulus raising more than its row lists fails the exact
    // comparison below.
    QVERIFY(SetCommMask(port, 0x1fff));
    Overlapped writeIo;
    DWORD n = 0;
    switch (stimulus) {
    case Stimulus::Bytes:
        win32emu::pushReceived("COM1", "abc");
        break;
    case Stimulus::EventChar:
        win32emu::pushReceived("COM1", "ab\ncd");
        break;
    case Stimulus::NearlyFull:
        // Nothing reads between the two pushes, so the fill level adds up to 3300 bytes.
        win32emu::pushReceived("COM1", std::string(3000, 'a'));
        win32emu::pushReceived("COM1", std::string(300, 'a'));
        break;
    case Stimulus::Write:
        QVERIFY(WriteFile(port, "x", 1, &n, writeIo.get()));
        break;
    case Stimulus::Cts:
        win32emu::setModemLines("COM1", true, false, false, false);
        break;
    case Stimulus::Dsr:
        win32emu::setModemLines("COM1", false, true, false, false);
        break;
    case Stimulus::Rlsd:
        win32emu::setModemLines("COM1", false, false, false, true);
        break;
    case Stimulus::Ring:
        win32emu::setModemLines("COM1", false, false, true, false);
        break;
    case Stimulus::Frame:
        win32emu::raiseLineErrors("COM1", CE_FRAME);
        break;
    case Stimulus::Break:
        win32emu::raiseLineErrors("COM1", CE_BREAK);
        break;
    case Stimulus::Overflow:
        win32emu::raiseLineErrors("COM1", CE_RXOVER);
        break;
    case Stimulus::Direct:
        win32emu::raiseEvents("COM1", EV_RXCHAR | EV_EVENT1);
        break;
    }
    // The stimulus came while no wait was pending, so the wait reports it at once.
    Overlapped io;
    DWORD got = 0xdead;
    const BOOL done = WaitCommEvent(port, &got, io.get());
    if (events) {
        QVERIFY(done);
        QCOMPARE(got, DWORD(events));
    } else {
        QVERIFY(!done);
        QCOMPARE(GetLastError(), code(ERROR_IO_PENDING));
        QVERIFY(SetCommMask(port, 0));
    }
}

void TestOverlapped::pendingIoEnds_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<uint>("error");
    QTest::newRow("handle closed") << Ending::Close << uint(ERROR_OPERATION_ABORTED);
    QTest::newRow("port removed") << Ending::Remove << uint(ERROR_BAD_COMMAND);
}

void TestOverlapped::pendingIoEnds()
{
    QFETCH(Ending, ending);
    QFETCH(uint, error);

    Handle port(open());
    QVERIFY(SetCommMask(port, EV_RXCHAR));
    win32emu::holdTransmit("COM1", true);
    Overlapped readIo, writeIo, waitIo;
    char buffer[4];
    DWORD events = 0;
    QVERIFY(!ReadFile(port, buffer, sizeof buffer, nullptr, readIo.get()));
    QVERIFY(!WriteFile(port, "abc", 3, nullptr, writeIo.get()));
    QVERIFY(!WaitCommEvent(port, &events, waitIo.get()));
    QCOMPARE(GetLastError(), code(ERROR_IO_PENDING));

    if (ending == Ending::Close) {
        QVERIFY(port.close());
    } else {
        // The handle outlives its port: new calls on it fail with the same error as the operations
        // cut off, and it still has to be closed.
        win32emu::removePort("COM1");
        QVERIFY(!ReadFile(port, buffer, sizeof buffer, nullptr, readIo.get()));
        QCOMPARE(GetLastError(), DWORD(error));
        QVERIFY(!SetCommMask(port, 0));
        QCOMPARE(GetLastError(), DWORD(error));
        QVERIFY(port.close());
    }
    // Cancelled I/O may end after CloseHandle has returned: it is waited for.
    for (Overlapped *io : {&readIo, &writeIo, &waitIo}) {
        DWORD n = 0;
        QVERIFY(!GetOverlappedResult(port, io->get(), &n, TRUE));
        QCOMPARE(GetLastError(), DWORD(error));
        QVERIFY(io->signaled());
    }
    // Unsent data of the ended session is gone.
    if (ending == Ending::Close) {
        // Releasing the output would send whatever was still queued, so the empty result shows
        // that closing dropped "abc".
        win32emu::holdTransmit("COM1", false);
        QCOMPARE(win32emu::takeTransmitted("COM1"), std::string());
    }
}

void TestOverlapped::waiterThreadWakesOnPush()
{
    Handle port(open());
    Overlapped io;
    char buffer[6];
    QVERIFY(!ReadFile(port, buffer, sizeof buffer, nullptr, io.get()));
    DWORD result = WAIT_FAILED;
    // The thread may begin to wait before or after the pushes, as an event that is already set
    // ends the wait at once.
    std::thread waiter([&] { result = WaitForSingleObject(io.event, INFINITE); });
    std::thread pusher([] {
        win32emu::pushReceived("COM1", "abc");
        // The first push brings 3 of the 6 requested bytes and must not complete the read; this
        // one does.
        win32emu::pushReceived("COM1", "def");
    });
    pusher.join();
    waiter.join();
    QCOMPARE(result, DWORD(WAIT_OBJECT_0));
    DWORD n = 0;
    QVERIFY(GetOverlappedResult(port, io.get(), &n, FALSE));
    QCOMPARE(QByteArray(buffer, int(n)), QByteArray("abcdef"));
}

void TestOverlapped::plainWaitReleasedByOtherThread()
{
    // Opened without the overlapped flag, so a null record is allowed and WaitCommEvent blocks its
    // thread.
    Handle port(openPort());
    QVERIFY(SetCommMask(port, EV_RXCHAR));
    DWORD events = 0xdead;
    BOOL ok = FALSE;
    std::thread waiter([&] { ok = WaitCommEvent(port, &events, nullptr); });
    // The wait must be in place before the mask is cleared. Otherwise the waiter would meet an
    // empty mask and be refused, as refusedWaits shows, instead of being released.
    QTRY_VERIFY(win32emu::waitPending("COM1"));
    QVERIFY(SetCommMask(port, 0));
    waiter.join();
    QVERIFY(ok);
    QCOMPARE(events, 0u);
}

// The pattern of an event-driven monitor: wait for an event, then read what
// arrived, while one thread keeps pushing bytes and another keeps writing.
void TestOverlapped::monitorLoopWithTrafficBothWays()
{
    Handle port(open(MAXDWORD));
    QVERIFY(SetCommMask(port, EV_RXCHAR | EV_TXEMPTY));
    std::string expected;
    for (int i = 0; i < 300; ++i)
        expected += std::to_string(i) + ';';

    std::string collected;
    int drained = 0;
    std::atomic<bool> stop{false};
    std::thread monitor([&] {
        Overlapped wait;
        while (!stop) {
            DWORD events = 0;
            // A refused wait goes back to the loop head, where stop is tested. A wait that
            // completes at once also sets the event, so both outcomes share the code below.
            if (!WaitCommEvent(port, &events, wait.get()) && GetLastError() != ERROR_IO_PENDING)
                continue;
            if (WaitForSingleObject(wait.event, INFINITE) != WAIT_OBJECT_0)
                break;
            DWORD n = 0;
            if (!GetOverlappedResult(port, wait.get(), &n, FALSE))
                continue;
            if (events & EV_TXEMPTY)
                ++drained;
            if (!(events & EV_RXCHAR))
                continue;
            Overlapped read;
            char buffer[64];
            // A full buffer may have left bytes behind, so reading goes on until a short count.
            // Bytes that arrive after that raise a new EV_RXCHAR, which the port remembers for the
            // next wait.
            do {
                if (!ReadFile(port, buffer, sizeof buffer, nullptr, read.get()) && GetLastError() != ERROR_IO_PENDING)
                    break;
                GetOverlappedResult(port, read.get(), &n, TRUE);
                collected.append(buffer, n);
            } while (n == sizeof buffer);
        }
    });
    std::thread pusher([] {
        for (int i = 0; i < 300; ++i)
            win32emu::pushReceived("COM1", std::to_string(i) + ';');
    });
    std::thread writer([&port] {
        Overlapped io;
        for (int i = 0; i < 300; ++i) {
            // The chunk must live until its write has finished, which is why a pending write is
            // waited for before the next round.
            const std::string chunk = std::to_string(i) + ';';
            DWORD n = 0;
            if (!WriteFile(port, chunk.data(), DWORD(chunk.size()), nullptr, io.get()))
                GetOverlappedResult(port, io.get(), &n, TRUE);
        }
    });
    pusher.join();
    writer.join();
    // Everything pushed has been read once the monitor waits on an empty queue.
    QTRY_VERIFY(queuedInput(port) == 0 && win32emu::waitPending("COM1"));
    // Set before the mask is cleared: clearing it wakes the monitor from its endless wait with no
    // events, and the loop head then finds stop set.
    stop = true;
    QVERIFY(SetCommMask(port, 0));
    monitor.join();
    QCOMPARE(collected, expected);
    // Not compared with 300, because several drains between two waits merge into one event.
    QVERIFY(drained > 0);
    QCOMPARE(win32emu::takeTransmitted("COM1"), expected);
}

// Supplies main() with a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestOverlapped)
#include "tst_win32_overlapped.moc"
