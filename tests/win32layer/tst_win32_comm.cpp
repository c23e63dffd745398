// Opening, configuring and moving bytes through plain (non-overlapped) port
// handles, and the driver's line and error state.

#include "layer_fixture.h"

#include <atomic>
#include <thread>

using CommCall = BOOL (*)(HANDLE);
// Lets a data column carry the function pointer. The lambdas in the rows capture nothing, which is
// what allows their conversion to CommCall.
Q_DECLARE_METATYPE(CommCall)

class TestComm : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init() and cleanup() around each row of a data-driven test too, so no row sees
    // the port settings or queued bytes of the one before.
    void init();
    void cleanup();

    void openByName_data();
    void openByName();
    void openIsExclusive();
    void callsOnBadHandle_data();
    void callsOnBadHandle();

    void defaultConfiguration();
    void commConfigSize();
    void stateIsStoredPerPort();
    void invalidStateRefused_data();
    void invalidStateRefused();
    void lineControlSetsLevels_data();
    void lineControlSetsLevels();
    void handshakeFollowsInputFill();
    void timeouts();

    void read_data();
    void read();
    void readWaitsForFullCount();
    void closeAbortsBlockedRead();

    void writeGoesOutAtOnce();
    void heldTransmit_data();
    void heldTransmit();
    void rtsToggleFollowsTransmit();
    void accessRights();

    void clearCommError();
    void modemStatus_data();
    void modemStatus();
    void escapeFunctions_data();
    void escapeFunctions();
    void driverOwnedLinesRefuseEscape_data();
    void driverOwnedLinesRefuseEscape();
    void abortOnError();
    void removedPort();
    void controlNeedsKnownPort();
};

void TestComm::init()
{
    // The reset has to come first, as it drops the ports of the previous test. Only COM1 exists
    // afterwards; a test that needs a second port adds it itself.
    win32emu::reset();
    win32emu::addPort("COM1");
}

void TestComm::cleanup()
{
    // The test's local handles are already destroyed when this runs, so a count above zero means
    // that one was left open.
    QCOMPARE(win32emu::liveHandles(), 0);
}

void TestComm::openByName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<uint>("disposition");
    QTest::addColumn<uint>("error");

    QTest::newRow("registered name") << QByteArray("COM1") << uint(OPEN_EXISTING) << uint(ERROR_SUCCESS);
    QTest::newRow("other case") << QByteArray("com1") << uint(OPEN_EXISTING) << uint(ERROR_SUCCESS);
    QTest::newRow("device namespace") << QByteArray("\\\\.\\COM1") << uint(OPEN_EXISTING) << uint(ERROR_SUCCESS);
    QTest::newRow("unknown name") << QByteArray("COM2") << uint(OPEN_EXISTING) << uint(ERROR_FILE_NOT_FOUND);
    QTest::newRow("empty name") << QByteArray("") << uint(OPEN_EXISTING) << uint(ERROR_FILE_NOT_FOUND);
    // The name is registered here, so the disposition alone causes the refusal: a port can be
    // opened but not created.
    QTest::newRow("create disposition") << QByteArray("COM1") << 2u << uint(ERROR_INVALID_PARAMETER);
}

void TestComm::openByName()
{
    QFETCH(QByteArray, name);
    QFETCH(uint, disposition);
    QFETCH(uint, error);

    // The rows that succeed expect ERROR_SUCCESS afterwards, so a code left by an earlier call
    // must not linger.
    SetLastError(ERROR_SUCCESS);
    Handle port(CreateFileA(name.constData(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, disposition, 0, nullptr));
    QCOMPARE(port.valid(), error == ERROR_SUCCESS);
    QCOMPARE(GetLastError(), DWORD(error));
    // Asks for COM1 whatever name the row used. The lower-case and device namespace spellings must
    // reach that same port, and a failed open must not leave it marked as open.
    QCOMPARE(win32emu::isOpen("COM1"), error == ERROR_SUCCESS);
}

void TestComm::openIsExclusive()
{
    Handle first(openPort());
    QVERIFY(first.valid());
    // The refused open yields no handle, so there is nothing here for a Handle to own.
    QCOMPARE(openPort(), INVALID_HANDLE_VALUE);
    QCOMPARE(GetLastError(), code(ERROR_ACCESS_DENIED));

    QVERIFY(first.close());
    QVERIFY(!win32emu::isOpen("COM1"));
    // Only the close above makes this open possible. The overlapped flag makes no difference to
    // who may hold the port.
    Handle second(openPort("COM1", FILE_FLAG_OVERLAPPED));
    QVERIFY(second.valid());
    QVERIFY(win32emu::isOpen("COM1"));
}

void TestComm::callsOnBadHandle_data()
{
    QTest::addColumn<CommCall>("call");

    // The calls take valid arguments apart from the handle, so ERROR_INVALID_HANDLE can come from
    // nothing else.
    QTest::newRow("GetCommState") << CommCall([](HANDLE h) {
        DCB dcb{};
        return GetCommState(h, &dcb);
    });
    QTest::newRow("SetCommTimeouts") << CommCall([](HANDLE h) { return setTimeouts(h, 0, 0, 0); });
    QTest::newRow("SetCommMask") << CommCall([](HANDLE h) { return SetCommMask(h, EV_RXCHAR); });
    QTest::newRow("ClearCommError") << CommCall([](HANDLE h) {
        DWORD errors = 0;
        COMSTAT stat{};
        return ClearCommError(h, &errors, &stat);
    });
    QTest::newRow("EscapeCommFunction") << CommCall([](HANDLE h) { return EscapeCommFunction(h, SETDTR); });
    QTest::newRow("ReadFile") << CommCall([](HANDLE h) {
        char buffer[4];
        DWORD n = 0;
        return ReadFile(h, buffer, sizeof buffer, &n, nullptr);
    });
    QTest::newRow("WriteFile") << CommCall([](HANDLE h) {
        DWORD n = 0;
        return WriteFile(h, "x", 1, &n, nullptr);
    });
    QTest::newRow("FlushFileBuffers") << CommCall([](HANDLE h) { return FlushFileBuffers(h); });
}

void TestComm::callsOnBadHandle()
{
    QFETCH(CommCall, call);

    SetLastError(ERROR_SUCCESS);
    QVERIFY(!call(INVALID_HANDLE_VALUE));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_HANDLE));

    // An event is a live handle, but not a port.
    Handle event(newEvent());
    // The first call left the very code expected below; without the reset the second comparison
    // could pass on that old value.
    SetLastError(ERROR_SUCCESS);
    QVERIFY(!call(event));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_HANDLE));
}

void TestComm::defaultConfiguration()
{
    Handle port(openPort());
    COMMCONFIG config{};
    // Goes in as the room available and comes back as the size of the structure.
    DWORD size = sizeof config;
    QVERIFY(GetCommConfig(port, &config, &size));
    QCOMPARE(size, DWORD(sizeof(COMMCONFIG)));
    QCOMPARE(config.dwSize, DWORD(sizeof(COMMCONFIG)));
    const DCB &dcb = config.dcb;
    QCOMPARE(dcb.DCBlength, DWORD(sizeof(DCB)));
    QCOMPARE(dcb.BaudRate, DWORD(CBR_9600));
    QCOMPARE(int(dcb.ByteSize), 8);
    QCOMPARE(int(dcb.Parity), NOPARITY);
    QCOMPARE(int(dcb.StopBits), ONESTOPBIT);
    QCOMPARE(int(dcb.fBinary), TRUE);
    QCOMPARE(int(dcb.fDtrControl), DTR_CONTROL_ENABLE);
    QCOMPARE(int(dcb.fRtsControl), RTS_CONTROL_ENABLE);
    QCOMPARE(int(dcb.XonChar), 0x11);
    QCOMPARE(int(dcb.XoffChar), 0x13);
    // Opening applies the line control: both outputs are raised.
    QVERIFY(win32emu::dtr("COM1"));
    QVERIFY(win32emu::rts("COM1"));

    // The second way to read the settings must show the same stored DCB as the one inside
    // COMMCONFIG.
    DCB state{};
    QVERIFY(GetCommState(port, &state));
    QCOMPARE(state.BaudRate, dcb.BaudRate);
    QCOMPARE(state.XoffChar, dcb.XoffChar);
}

void TestComm::commConfigSize()
{
    Handle port(openPort());
    COMMCONFIG config{};
    // One byte short is enough to be refused. The call then writes the full size back, so a caller
    // can retry with the right amount.
    DWORD size = sizeof config - 1;
    QVERIFY(!GetCommConfig(port, &config, &size));
    QCOMPARE(GetLastError(), code(ERROR_INSUFFICIENT_BUFFER));
    QCOMPARE(size, DWORD(sizeof(COMMCONFIG)));

    size = sizeof config;
    QVERIFY(GetCommConfig(port, &config, &size));
    config.dcb.BaudRate = CBR_19200;
    // The new rate is already in the structure, so finding 9600 in the port afterwards shows that
    // the short call applied nothing. The same structure with its full size is then accepted.
    QVERIFY(!SetCommConfig(port, &config, sizeof config - 1));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
    QCOMPARE(win32emu::dcb("COM1").BaudRate, DWORD(CBR_9600));
    QVERIFY(SetCommConfig(port, &config, sizeof config));
    QCOMPARE(win32emu::dcb("COM1").BaudRate, DWORD(CBR_19200));
}

void TestComm::stateIsStoredPerPort()
{
    // A second port that is never configured, to show that the settings of COM1 do not spill over.
    win32emu::addPort("COM2");
    {
        Handle port(openPort());
        DCB dcb{};
        QVERIFY(GetCommState(port, &dcb));
        dcb.BaudRate = CBR_115200;
        dcb.ByteSize = 7;
        dcb.Parity = EVENPARITY;
        dcb.StopBits = TWOSTOPBITS;
        dcb.fParity = TRUE;
        QVERIFY(SetCommState(port, &dcb));
    }
    // The block above has closed the handle, so this reads what the port itself keeps.
    const DCB stored = win32emu::dcb("COM1");
    QCOMPARE(stored.BaudRate, DWORD(CBR_115200));
    QCOMPARE(int(stored.ByteSize), 7);
    QCOMPARE(int(stored.Parity), EVENPARITY);
    QCOMPARE(int(stored.StopBits), TWOSTOPBITS);
    QCOMPARE(int(stored.fParity), TRUE);
    QCOMPARE(win32emu::dcb("COM2").BaudRate, DWORD(CBR_9600));

    // The settings outlive the handle, as the driver's do.
    Handle again(openPort());
    DCB dcb{};
    QVERIFY(GetCommState(again, &dcb));
    QCOMPARE(dcb.BaudRate, DWORD(CBR_115200));
}

void TestComm::invalidStateRefused_data()
{
    // The starting point is 8 data bits, no parity, 1 stop bit, 9600 baud and XOFF 0x13, which is
    // valid. A row changes only what its name says.
    QTest::addColumn<int>("byteSize");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<uint>("baudRate");
    QTest::addColumn<int>("xoffChar");

    QTest::newRow("4 data bits") << 4 << NOPARITY << ONESTOPBIT << 9600u << 0x13;
    QTest::newRow("9 data bits") << 9 << NOPARITY << ONESTOPBIT << 9600u << 0x13;
    QTest::newRow("parity out of range") << 8 << 5 << ONESTOPBIT << 9600u << 0x13;
    QTest::newRow("stop bits out of range") << 8 << NOPARITY << 3 << 9600u << 0x13;
    // Each value is valid by itself and only the pair is refused: 2 stop bits do not go with 5
    // data bits, and in the next row 1.5 stop bits do not go with 8.
    QTest::newRow("5 data bits, 2 stop bits") << 5 << NOPARITY << TWOSTOPBITS << 9600u << 0x13;
    QTest::newRow("8 data bits, 1.5 stop bits") << 8 << NOPARITY << ONE5STOPBITS << 9600u << 0x13;
    QTest::newRow("zero baud") << 8 << NOPARITY << ONESTOPBIT << 0u << 0x13;
    // 0x11 is the XON character of the default configuration, which the test leaves in place.
    QTest::newRow("XON equals XOFF") << 8 << NOPARITY << ONESTOPBIT << 9600u << 0x11;
}

void TestComm::invalidStateRefused()
{
    QFETCH(int, byteSize);
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(uint, baudRate);
    QFETCH(int, xoffChar);

    Handle port(openPort());
    DCB dcb{};
    // Starting from the port's own state keeps the other fields valid, so only the values of the
    // row can cause the refusal.
    QVERIFY(GetCommState(port, &dcb));
    dcb.ByteSize = BYTE(byteSize);
    dcb.Parity = BYTE(parity);
    dcb.StopBits = BYTE(stopBits);
    dcb.BaudRate = baudRate;
    dcb.XoffChar = char(xoffChar);
    QVERIFY(!SetCommState(port, &dcb));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
    // A refusal is all or nothing: the fields that were valid in the same DCB must not have been
    // applied either.
    QCOMPARE(win32emu::dcb("COM1").BaudRate, DWORD(CBR_9600));
    QCOMPARE(int(win32emu::dcb("COM1").ByteSize), 8);

    // The valid combination next to the refused ones.
    dcb.ByteSize = 5;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONE5STOPBITS;
    dcb.BaudRate = CBR_110;
    dcb.XoffChar = 0x13;
    // dcb still carried the refused values, so every field the rows vary is set again above. One
    // left over, such as a zero baud rate, would make this call fail.
    QVERIFY(SetCommState(port, &dcb));
}

void TestComm::lineControlSetsLevels_data()
{
    QTest::addColumn<int>("dtrControl");
    QTest::addColumn<int>("rtsControl");
    QTest::addColumn<bool>("dtr");
    QTest::addColumn<bool>("rts");

    QTest::newRow("both disabled") << DTR_CONTROL_DISABLE << RTS_CONTROL_DISABLE << false << false;
    QTest::newRow("both enabled") << DTR_CONTROL_ENABLE << RTS_CONTROL_ENABLE << true << true;
    QTest::newRow("mixed") << DTR_CONTROL_ENABLE << RTS_CONTROL_DISABLE << true << false;
    // The input queue is empty, so the handshake has room to offer and raises both lines.
    QTest::newRow("handshake, room in input") << DTR_CONTROL_HANDSHAKE << RTS_CONTROL_HANDSHAKE << true << true;
    // Toggle raises RTS only while there are bytes to send, so with an empty output queue it stays
    // low.
    QTest::newRow("toggle, nothing to send") << DTR_CONTROL_DISABLE << RTS_CONTROL_TOGGLE << false << false;
}

void TestComm::lineControlSetsLevels()
{
    QFETCH(int, dtrControl);
    QFETCH(int, rtsControl);
    QFETCH(bool, dtr);
    QFETCH(bool, rts);

    Handle port(openPort());
    // Start from the opposite levels: applying the DCB must set them.
    QVERIFY(EscapeCommFunction(port, dtr ? CLRDTR : SETDTR));
    // Has to happen before SetCommState(): once RTS is under handshake or toggle,
    // EscapeCommFunction() may no longer move it.
    QVERIFY(EscapeCommFunction(port, rts ? CLRRTS : SETRTS));
    DCB dcb{};
    QVERIFY(GetCommState(port, &dcb));
    dcb.fDtrControl = DWORD(dtrControl);
    dcb.fRtsControl = DWORD(rtsControl);
    QVERIFY(SetCommState(port, &dcb));
    QCOMPARE(win32emu::dtr("COM1"), dtr);
    QCOMPARE(win32emu::rts("COM1"), rts);

    // Closing drops both outputs.
    QVERIFY(port.close());
    QVERIFY(!win32emu::dtr("COM1"));
    QVERIFY(!win32emu::rts("COM1"));
}

void TestComm::handshakeFollowsInputFill()
{
    Handle port(openPort());
    // An interval of MAXDWORD with zero totals makes a read return at once with whatever is
    // queued.
    QVERIFY(setTimeouts(port, MAXDWORD, 0, 0));
    DCB dcb{};
    QVERIFY(GetCommState(port, &dcb));
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    QVERIFY(SetCommState(port, &dcb));
    QVERIFY(win32emu::rts("COM1"));

    // Three quarters of a 4096-byte queue is 3072. Exactly that many bytes leave the lines raised,
    // and the single byte pushed next, the 3073rd, lowers them.
    win32emu::pushReceived("COM1", std::string(3072, 'a'));
    QVERIFY(win32emu::rts("COM1"));
    win32emu::pushReceived("COM1", "b");
    QVERIFY(!win32emu::rts("COM1"));
    QVERIFY(!win32emu::dtr("COM1"));

    // Lowered above three quarters, raised again only below one half.
    std::string buffer(1024, '\0');
    DWORD n = 0;
    // 3073 - 1000 leaves 2073 bytes, still above the half mark of 2048, so the lines stay low. The
    // next read takes 100 more and leaves 1973, which raises them.
    QVERIFY(ReadFile(port, &buffer[0], 1000, &n, nullptr));
    QCOMPARE(n, DWORD(1000));
    QVERIFY(!win32emu::rts("COM1"));
    QVERIFY(ReadFile(port, &buffer[0], 100, &n, nullptr));
    QVERIFY(win32emu::rts("COM1"));
    QVERIFY(win32emu::dtr("COM1"));
}

void TestComm::timeouts()
{
    Handle port(openPort());
    COMMTIMEOUTS set{};
    // The five values all differ, so a field stored in the place of another would show.
    set.ReadIntervalTimeout = 10;
    set.ReadTotalTimeoutMultiplier = 2;
    set.ReadTotalTimeoutConstant = 30;
    set.WriteTotalTimeoutMultiplier = 4;
    set.WriteTotalTimeoutConstant = 50;
    QVERIFY(SetCommTimeouts(port, &set));
    COMMTIMEOUTS got{};
    QVERIFY(GetCommTimeouts(port, &got));
    QCOMPARE(got.ReadIntervalTimeout, 10u);
    QCOMPARE(got.ReadTotalTimeoutMultiplier, 2u);
    QCOMPARE(got.ReadTotalTimeoutConstant, 30u);
    QCOMPARE(got.WriteTotalTimeoutMultiplier, 4u);
    QCOMPARE(got.WriteTotalTimeoutConstant, 50u);
    QCOMPARE(win32emu::timeouts("COM1").WriteTotalTimeoutConstant, 50u);

    // MAXDWORD in all three read fields is no valid mode. The refused call must leave the earlier
    // settings alone, hence the interval of 10 below.
    QVERIFY(!setTimeouts(port, MAXDWORD, MAXDWORD, MAXDWORD));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
    QCOMPARE(win32emu::timeouts("COM1").ReadIntervalTimeout, 10u);
}

void TestComm::read_data()
{
    QTest::addColumn<QByteArray>("queued");
    QTest::addColumn<uint>("interval");
    QTest::addColumn<uint>("multiplier");
    QTest::addColumn<uint>("constant");
    QTest::addColumn<int>("requested");
    QTest::addColumn<QByteArray>("expected");

    // MAXDWORD with both totals zero never waits: the read succeeds even with no bytes to give.
    QTest::newRow("at once, nothing queued") << QByteArray() << MAXDWORD << 0u << 0u << 4 << QByteArray();
    QTest::newRow("at once, some queued") << QByteArray("ab") << MAXDWORD << 0u << 0u << 4 << QByteArray("ab");
    QTest::newRow("no time-outs, full count queued")
        << QByteArray("abcd") << 0u << 0u << 0u << 4 << QByteArray("abcd");
    QTest::newRow("more queued than asked") << QByteArray("abcdef") << 0u << 0u << 0u << 4 << QByteArray("abcd");
    // The total time-out is multiplier times requested bytes plus constant, here 0 * 4 + 30 = 30
    // ms. The read then ends with the two bytes it has.
    QTest::newRow("total constant expires") << QByteArray("ab") << 0u << 0u << 30u << 4 << QByteArray("ab");
    // 10 * 3 + 0 = 30 ms, so the multiplier alone can end a read that received nothing.
    QTest::newRow("total multiplier expires") << QByteArray() << 0u << 10u << 0u << 3 << QByteArray();
    // The interval runs between bytes. The two queued ones start it, and 30 ms without a third end
    // the read; there is no total time-out to do so.
    QTest::newRow("interval after queued bytes") << QByteArray("ab") << 30u << 0u << 0u << 4 << QByteArray("ab");
    QTest::newRow("interval and total") << QByteArray("abc") << 20u << 0u << 20u << 8 << QByteArray("abc");
    // MAXDWORD in interval and multiplier means: return at once if anything is queued, else wait
    // up to the constant for a first byte. The row after this one lets those 30 ms run out.
    QTest::newRow("first byte mode, bytes queued")
        << QByteArray("ab") << MAXDWORD << MAXDWORD << 30u << 4 << QByteArray("ab");
    QTest::newRow("first byte mode, nothing arrives")
        << QByteArray() << MAXDWORD << MAXDWORD << 30u << 4 << QByteArray();
    // With all time-outs zero a read waits for its full count, but a count of zero is already
    // complete. Both queued bytes must stay where they are.
    QTest::newRow("zero bytes asked") << QByteArray("ab") << 0u << 0u << 0u << 0 << QByteArray();
}

void TestComm::read()
{
    QFETCH(QByteArray, queued);
    QFETCH(uint, interval);
    QFETCH(uint, multiplier);
    QFETCH(uint, constant);
    QFETCH(int, requested);
    QFETCH(QByteArray, expected);

    Handle port(openPort());
    QVERIFY(setTimeouts(port, interval, multiplier, constant));
    win32emu::pushReceived("COM1", queued.toStdString());
    QByteArray buffer(requested, '\0');
    // A value no row expects, so the call must write the count itself, also when it is zero.
    DWORD n = 12345;
    // Running into a time-out is no failure: the call returns TRUE and only the count tells how
    // much arrived.
    QVERIFY(ReadFile(port, buffer.data(), DWORD(requested), &n, nullptr));
    QCOMPARE(buffer.left(int(n)), expected);
    // What was not handed out stays queued: of "abcdef" with 4 asked, 2 bytes remain.
    QCOMPARE(queuedInput(port), DWORD(queued.size() - expected.size()));
}

void TestComm::readWaitsForFullCount()
{
    Handle port(openPort());
    // With no time-outs at all only the fifth byte can end the read.
    QVERIFY(setTimeouts(port, 0, 0, 0));
    char buffer[5] = {};
    DWORD n = 0;
    BOOL ok = FALSE;
    std::thread reader([&] { ok = ReadFile(port, buffer, sizeof buffer, &n, nullptr); });
    // The read must be waiting before bytes are pushed; otherwise they would merely be queued and
    // the wait would go untested.
    QTRY_COMPARE(win32emu::pendingReads("COM1"), 1);
    win32emu::pushReceived("COM1", "ab");
    // Two of five bytes must not complete it.
    QCOMPARE(win32emu::pendingReads("COM1"), 1);
    // Makes seven bytes in all: the read takes five, "abcde", and two stay queued.
    win32emu::pushReceived("COM1", "cdefg");
    // ok, n and buffer are written by the reader's thread and may be read only after the join.
    reader.join();
    QVERIFY(ok);
    QCOMPARE(QByteArray(buffer, int(n)), QByteArray("abcde"));
    QCOMPARE(queuedInput(port), 2u);
}

void TestComm::closeAbortsBlockedRead()
{
    HANDLE port = openPort();
    QVERIFY(setTimeouts(port, 0, 0, 0));
    char buffer[4];
    DWORD n = 0;
    BOOL ok = TRUE;
    DWORD error = ERROR_SUCCESS;
    std::thread reader([&] {
        ok = ReadFile(port, buffer, sizeof buffer, &n, nullptr);
        // The last error is kept per thread, so it has to be fetched here and not after the join.
        error = GetLastError();
    });
    // Closing before the read is pending would test a call on a closed handle instead of the end
    // of a blocked one.
    QTRY_COMPARE(win32emu::pendingReads("COM1"), 1);
    QVERIFY(CloseHandle(port));
    reader.join();
    QVERIFY(!ok);
    QCOMPARE(error, code(ERROR_OPERATION_ABORTED));
}

void TestComm::writeGoesOutAtOnce()
{
    Handle port(openPort());
    DWORD n = 0;
    QVERIFY(WriteFile(port, "hello", 5, &n, nullptr));
    QCOMPARE(n, 5u);
    QVERIFY(WriteFile(port, " you", 4, &n, nullptr));
    QVERIFY(FlushFileBuffers(port));
    // The line is a byte stream, so the two writes come out joined. Taking them also empties the
    // record, as the next line shows.
    QCOMPARE(win32emu::takeTransmitted("COM1"), std::string("hello you"));
    QCOMPARE(win32emu::takeTransmitted("COM1"), std::string());
}

// The ways in which output can be stopped. Each needs its own counterpart in the switch of
// heldTransmit() to get the bytes moving again.
enum class Hold { Held, Xoff, Break, CtsFlow, DsrFlow };
Q_DECLARE_METATYPE(Hold)

void TestComm::heldTransmit_data()
{
    QTest::addColumn<Hold>("hold");
    QTest::newRow("held by the line") << Hold::Held;
    QTest::newRow("SETXOFF") << Hold::Xoff;
    QTest::newRow("SETBREAK") << Hold::Break;
    QTest::newRow("CTS low with CTS flow") << Hold::CtsFlow;
    QTest::newRow("DSR low with DSR flow") << Hold::DsrFlow;
}

void TestComm::heldTransmit()
{
    QFETCH(Hold, hold);

    Handle port(openPort());
    DCB dcb{};
    QVERIFY(GetCommState(port, &dcb));
    // CTS and DSR are low on a fresh port, so switching on the flow control is enough to hold the
    // output.
    dcb.fOutxCtsFlow = hold == Hold::CtsFlow;
    dcb.fOutxDsrFlow = hold == Hold::DsrFlow;
    QVERIFY(SetCommState(port, &dcb));
    if (hold == Hold::Held)
        win32emu::holdTransmit("COM1", true);
    if (hold == Hold::Xoff)
        QVERIFY(EscapeCommFunction(port, SETXOFF));
    if (hold == Hold::Break)
        QVERIFY(EscapeCommFunction(port, SETBREAK));

    // A plain write is taken into the driver's queue; nothing goes out, and
    // a flush waits until the hold ends.
    DWORD n = 0;
    QVERIFY(WriteFile(port, "abc", 3, &n, nullptr));
    QCOMPARE(n, 3u);
    // Atomic because it is read below while the other thread may still write it.
    std::atomic<bool> flushed{false};
    std::thread flusher([&] { flushed = FlushFileBuffers(port) != FALSE; });
    // Gives the flush time to start and, if it did not wait as it should, to return and set the
    // flag.
    QTest::qWait(50);
    QVERIFY(!flushed);
    QCOMPARE(win32emu::takeTransmitted("COM1"), std::string());
    COMSTAT stat{};
    DWORD errors = 0;
    QVERIFY(ClearCommError(port, &errors, &stat));
    QCOMPARE(stat.cbOutQue, 3u);
    // Each flag names its own cause only. A hold by the line or by a break shows in none of the
    // three, just in the three bytes still queued.
    QCOMPARE(bool(stat.fCtsHold), hold == Hold::CtsFlow);
    QCOMPARE(bool(stat.fDsrHold), hold == Hold::DsrFlow);
    QCOMPARE(bool(stat.fXoffHold), hold == Hold::Xoff);

    switch (hold) {
    case Hold::Held:
        win32emu::holdTransmit("COM1", false);
        break;
    case Hold::Xoff:
        QVERIFY(EscapeCommFunction(port, SETXON));
        break;
    case Hold::Break:
        QVERIFY(EscapeCommFunction(port, CLRBREAK));
        break;
    case Hold::CtsFlow:
        // The arguments are CTS, DSR, ring and RLSD in that order; only the line that holds the
        // output is raised.
        win32emu::setModemLines("COM1", true, false, false, false);
        break;
    case Hold::DsrFlow:
        win32emu::setModemLines("COM1", false, true, false, false);
        break;
    }
    // Returns only if ending the hold let the flush finish, which also means that the bytes are
    // out before they are taken below.
    flusher.join();
    QVERIFY(flushed);
    QCOMPARE(win32emu::takeTransmitted("COM1"), std::string("abc"));
    QVERIFY(ClearCommError(port, &errors, &stat));
    QCOMPARE(stat.cbOutQue, 0u);
}

void TestComm::rtsToggleFollowsTransmit()
{
    Handle port(openPort());
    DCB dcb{};
    QVERIFY(GetCommState(port, &dcb));
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    QVERIFY(SetCommState(port, &dcb));
    // Without the hold the byte would leave at once and RTS would be low again before it could be
    // looked at.
    win32emu::holdTransmit("COM1", true);
    // The hold alone does not raise RTS; it takes a byte waiting to be sent.
    QVERIFY(!win32emu::rts("COM1"));
    DWORD n = 0;
    QVERIFY(WriteFile(port, "x", 1, &n, nullptr));
    QVERIFY(win32emu::rts("COM1"));
    // Releasing the line sends the byte, and the emptied queue lowers RTS again before this call
    // returns.
    win32emu::holdTransmit("COM1", false);
    QVERIFY(!win32emu::rts("COM1"));
}

void TestComm::accessRights()
{
    Handle port(CreateFileA("COM1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    QVERIFY(port.valid());
    DWORD n = 0;
    QVERIFY(!WriteFile(port, "x", 1, &n, nullptr));
    QCOMPARE(GetLastError(), code(ERROR_ACCESS_DENIED));
    // Lets the read below succeed with nothing queued. That a read-only handle may set time-outs
    // is shown on the way.
    QVERIFY(setTimeouts(port, MAXDWORD, 0, 0));
    char c;
    QVERIFY(ReadFile(port, &c, 1, &n, nullptr));
}

void TestComm::clearCommError()
{
    Handle port(openPort());
    win32emu::raiseLineErrors("COM1", CE_FRAME);
    // Errors add up until they are fetched, so both bits are reported by one call.
    win32emu::raiseLineErrors("COM1", CE_OVERRUN);
    win32emu::pushReceived("COM1", "xyz");

    DWORD errors = 0;
    COMSTAT stat{};
    QVERIFY(ClearCommError(port, &errors, &stat));
    QCOMPARE(errors, DWORD(CE_FRAME | CE_OVERRUN));
    QCOMPARE(stat.cbInQue, 3u);
    QCOMPARE(stat.cbOutQue, 0u);

    // The first call cleared the errors it reported. Leaving out the COMSTAT is allowed.
    QVERIFY(ClearCommError(port, &errors, nullptr));
    QCOMPARE(errors, 0u);
    win32emu::raiseLineErrors("COM1", CE_BREAK);
    // The errors are cleared even when the caller does not ask for them, so the break raised above
    // is gone in the next call.
    QVERIFY(ClearCommError(port, nullptr, nullptr));
    QVERIFY(ClearCommError(port, &errors, &stat));
    QCOMPARE(errors, 0u);
    // Clearing errors takes nothing from the input: the three bytes are still queued.
    QCOMPARE(stat.cbInQue, 3u);
}

void TestComm::modemStatus_data()
{
    QTest::addColumn<bool>("cts");
    QTest::addColumn<bool>("dsr");
    QTest::addColumn<bool>("ring");
    QTest::addColumn<bool>("rlsd");
    QTest::addColumn<uint>("status");

    QTest::newRow("none") << false << false << false << false << 0u;
    QTest::newRow("CTS") << true << false << false << false << uint(MS_CTS_ON);
    QTest::newRow("DSR and RLSD") << false << true << false << true << uint(MS_DSR_ON | MS_RLSD_ON);
    QTest::newRow("ring") << false << false << true << false << uint(MS_RING_ON);
    QTest::newRow("all") << true << true << true << true << uint(MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
}

void TestComm::modemStatus()
{
    QFETCH(bool, cts);
    QFETCH(bool, dsr);
    QFETCH(bool, ring);
    QFETCH(bool, rlsd);
    QFETCH(uint, status);

    Handle port(openPort());
    win32emu::setModemLines("COM1", cts, dsr, ring, rlsd);
    // A value no row expects, so that the row with all lines low proves a zero was written.
    DWORD got = 0xdead;
    QVERIFY(GetCommModemStatus(port, &got));
    QCOMPARE(got, DWORD(status));
}

void TestComm::escapeFunctions_data()
{
    QTest::addColumn<uint>("function");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("dtr");
    QTest::addColumn<bool>("rts");

    // The port opens with both outputs raised.
    QTest::newRow("CLRDTR") << uint(CLRDTR) << true << false << true;
    QTest::newRow("SETDTR") << uint(SETDTR) << true << true << true;
    QTest::newRow("CLRRTS") << uint(CLRRTS) << true << true << false;
    QTest::newRow("SETRTS") << uint(SETRTS) << true << true << true;
    // For the refused codes the expected levels are those the port opened with: a refusal moves
    // neither line.
    QTest::newRow("zero") << 0u << false << true << true;
    QTest::newRow("reset device") << 7u << false << true << true;
    QTest::newRow("past the last") << 10u << false << true << true;
}

void TestComm::escapeFunctions()
{
    QFETCH(uint, function);
    QFETCH(bool, ok);
    QFETCH(bool, dtr);
    QFETCH(bool, rts);

    Handle port(openPort());
    // Both lines are already up after opening, so a line has to be lowered first for raising it to
    // show.
    if (function == SETDTR)
        QVERIFY(EscapeCommFunction(port, CLRDTR));
    if (function == SETRTS)
        QVERIFY(EscapeCommFunction(port, CLRRTS));
    // Cleared after the preparing calls, so that the code checked below belongs to the call under
    // test.
    SetLastError(ERROR_SUCCESS);
    QCOMPARE(bool(EscapeCommFunction(port, function)), ok);
    QCOMPARE(GetLastError(), ok ? code(ERROR_SUCCESS) : code(ERROR_INVALID_PARAMETER));
    QCOMPARE(win32emu::dtr("COM1"), dtr);
    QCOMPARE(win32emu::rts("COM1"), rts);
}

void TestComm::driverOwnedLinesRefuseEscape_data()
{
    QTest::addColumn<int>("dtrControl");
    QTest::addColumn<int>("rtsControl");
    QTest::addColumn<uint>("function");

    // A line that handshake or toggle controls belongs to the driver. In each row the function
    // aims at exactly that line.
    QTest::newRow("SETRTS under RTS handshake") << DTR_CONTROL_ENABLE << RTS_CONTROL_HANDSHAKE << uint(SETRTS);
    QTest::newRow("CLRRTS under RTS toggle") << DTR_CONTROL_ENABLE << RTS_CONTROL_TOGGLE << uint(CLRRTS);
    QTest::newRow("CLRDTR under DTR handshake") << DTR_CONTROL_HANDSHAKE << RTS_CONTROL_ENABLE << uint(CLRDTR);
}

void TestComm::driverOwnedLinesRefuseEscape()
{
    QFETCH(int, dtrControl);
    QFETCH(int, rtsControl);
    QFETCH(uint, function);

    Handle port(openPort());
    DCB dcb{};
    QVERIFY(GetCommState(port, &dcb));
    dcb.fDtrControl = DWORD(dtrControl);
    dcb.fRtsControl = DWORD(rtsControl);
    QVERIFY(SetCommState(port, &dcb));
    // Read back after the new mode is applied, since the mode itself sets the levels: handshake
    // raises an idle line and toggle lowers it.
    const bool dtr = win32emu::dtr("COM1");
    const bool rts = win32emu::rts("COM1");
    QVERIFY(!EscapeCommFunction(port, function));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
    QCOMPARE(win32emu::dtr("COM1"), dtr);
    QCOMPARE(win32emu::rts("COM1"), rts);
}

void TestComm::abortOnError()
{
    // Overlapped, so that the read can stay pending while this same thread raises the error.
    Handle port(openPort("COM1", FILE_FLAG_OVERLAPPED));
    // No time-outs, so the read for four bytes cannot end by itself before the error does it.
    QVERIFY(setTimeouts(port, 0, 0, 0));
    DCB dcb{};
    QVERIFY(GetCommState(port, &dcb));
    dcb.fAbortOnError = TRUE;
    QVERIFY(SetCommState(port, &dcb));

    Overlapped pending;
    char buffer[4];
    QVERIFY(!ReadFile(port, buffer, sizeof buffer, nullptr, pending.get()));
    QCOMPARE(GetLastError(), code(ERROR_IO_PENDING));
    win32emu::raiseLineErrors("COM1", CE_FRAME);
    DWORD n = 0;
    // TRUE waits until the read has ended. The driver may use the buffer and the record up to
    // then, so both have to live that long.
    QVERIFY(!GetOverlappedResult(port, pending.get(), &n, TRUE));
    QCOMPARE(GetLastError(), code(ERROR_OPERATION_ABORTED));

    // Refused until the error is acknowledged.
    Overlapped next;
    // Refused outright instead of left pending, so the record is free for the second attempt
    // further down.
    QVERIFY(!WriteFile(port, "x", 1, nullptr, next.get()));
    QCOMPARE(GetLastError(), code(ERROR_OPERATION_ABORTED));
    DWORD errors = 0;
    // This call is the acknowledgement: it reports the framing error, clears it and lets transfers
    // start again.
    QVERIFY(ClearCommError(port, &errors, nullptr));
    QCOMPARE(errors, DWORD(CE_FRAME));
    QVERIFY(WriteFile(port, "x", 1, nullptr, next.get()));
    QCOMPARE(win32emu::takeTransmitted("COM1"), std::string("x"));
}

void TestComm::removedPort()
{
    Handle port(openPort());
    // The handle outlives its device. Calls on it fail with ERROR_BAD_COMMAND, not as an invalid
    // handle, while a new open no longer finds the name.
    win32emu::removePort("COM1");
    DCB dcb{};
    QVERIFY(!GetCommState(port, &dcb));
    QCOMPARE(GetLastError(), code(ERROR_BAD_COMMAND));
    DWORD n = 0;
    QVERIFY(!WriteFile(port, "x", 1, &n, nullptr));
    QCOMPARE(GetLastError(), code(ERROR_BAD_COMMAND));
    QVERIFY(!ClearCommError(port, nullptr, nullptr));
    QCOMPARE(GetLastError(), code(ERROR_BAD_COMMAND));
    QCOMPARE(openPort(), INVALID_HANDLE_VALUE);
    QCOMPARE(GetLastError(), code(ERROR_FILE_NOT_FOUND));
    // The handle of a removed port still has to be closed, and closing it succeeds.
    QVERIFY(port.close());

    // The name can come back as a new port.
    win32emu::addPort("COM1");
    // Opens although an earlier handle had the same name: the new port starts out unopened.
    Handle again(openPort());
    QVERIFY(again.valid());
}

void TestComm::controlNeedsKnownPort()
{
    // The functions that steer the emulation report a wrong name by an exception, unlike the Win32
    // calls with their error codes, so a typing error in a test cannot pass as a failed call.
    QVERIFY(throwsInvalidArgument([] { win32emu::pushReceived("COM9", "x"); }));
    QVERIFY(throwsInvalidArgument([] { win32emu::isOpen("COM9"); }));
    QVERIFY(throwsInvalidArgument([] { win32emu::removePort("COM9"); }));
    // Names are compared without regard to case, so this is a duplicate of COM1 and refused. For
    // the same reason the lookup in the next line finds the port.
    QVERIFY(throwsInvalidArgument([] { win32emu::addPort("com1"); }));
    QVERIFY(!throwsInvalidArgument([] { win32emu::isOpen("com1"); }));
}

// Sets up a QCoreApplication, whose events QTRY_COMPARE() and qWait() process while they wait; no
// display is needed.
QTEST_GUILESS_MAIN(TestComm)
#include "tst_win32_comm.moc"
