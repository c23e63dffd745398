// Handles and their closing, events and waits, the per-thread last error,
// staged failures and resetting the driver.

#include "layer_fixture.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

// A closer, or an attempt at a call on an open overlapped COM1; true when it
// closed, or when the call reported failure.
using HandleCall = bool (*)(HANDLE);
// Qt's meta-type system has to know both pointer types before addColumn and QFETCH can carry them.
// They are plain function pointers, so a lambda used in a row must capture nothing; whatever it
// needs arrives as its argument or lives in a static.
Q_DECLARE_METATYPE(HandleCall)
using Opener = HANDLE (*)();
Q_DECLARE_METATYPE(Opener)

namespace {

// The set is built for this interface class and enumerated with the same GUID, so both calls have
// to use this one constant.
const GUID comPorts = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// The caller owns the set and must destroy it. Failure shows as INVALID_HANDLE_VALUE, not as null.
HANDLE openDeviceSet()
{
    return SetupDiGetClassDevsW(&comPorts, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
}

// The key of the only device, opened through a set that is destroyed again.
HANDLE openDeviceKey()
{
    HDEVINFO set = openDeviceSet();
    SP_DEVICE_INTERFACE_DATA ifc{};
    ifc.cbSize = sizeof ifc;
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    DWORD size = 0;
    // Starting from INVALID_HANDLE_VALUE makes a failed enumeration look the same to the caller as
    // a key that could not be opened.
    HKEY key = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &comPorts, 0, &ifc)) {
        // Called without a buffer just to have dev filled in, which the next call needs. The
        // result is ignored because a call with no room for the path reports failure even when it
        // has done this job.
        SetupDiGetDeviceInterfaceDetailW(set, &ifc, nullptr, 0, &size, &dev);
        key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    }
    // The key stays usable after its set is gone. The SetupDiOpenDevRegKey row of failNext_data
    // reads the last error after this call, so a successful destroy must leave that error as it
    // was.
    SetupDiDestroyDeviceInfoList(set);
    return reinterpret_cast<HANDLE>(key);
}

bool closeWithCloseHandle(HANDLE h)
{
    return CloseHandle(h);
}

bool closeAsDeviceSet(HANDLE h)
{
    return SetupDiDestroyDeviceInfoList(h);
}

bool closeAsKey(HANDLE h)
{
    // The registry functions return their error code directly instead of a BOOL, hence the
    // comparison.
    return RegCloseKey(reinterpret_cast<HKEY>(h)) == ERROR_SUCCESS;
}

} // namespace

// Qt Test runs the private slots as tests, with init() before and cleanup() after each one, and
// repeats that for each data row. A slot ending in _data supplies the rows for the test of the
// same name.
class TestHandles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void closeEachHandleOnce_data();
    void closeEachHandleOnce();
    void handlesAreDistinct();

    void eventStates_data();
    void eventStates();
    void waitTimesOut();
    void autoResetReleasesOneWaiter();
    void waitForAnyOfSeveral();
    void badWaits();
    void namedEventRefused();

    void lastErrorIsPerThread();

    void failNext_data();
    void failNext();
    void failedCallChangesNothing();
    void registryFailuresAreReturned();
    void withdrawnFailure();
    void failureAfterSuccesses();

    void resetForgetsEverything();
};

// Gives each test a driver holding exactly one port and one device. openDeviceKey() relies on this
// by taking the interface at index 0, and tests that check absolute call counts rely on the
// counters starting from zero.
void TestHandles::init()
{
    // Must come first: it also drops handles, counters and staged failures that an earlier test
    // left behind.
    win32emu::reset();
    win32emu::addPort("COM1");
    win32emu::Device device;
    device.portName = L"COM1";
    win32emu::addDevice(device);
}

// Acts as the leak check for the whole class: a test that leaves a port, event, set or key open
// fails here. Handle objects local to a test are already destroyed by now, while raw HANDLEs have
// to be closed by the test itself.
void TestHandles::cleanup()
{
    QCOMPARE(win32emu::liveHandles(), 0);
}

void TestHandles::closeEachHandleOnce_data()
{
    QTest::addColumn<Opener>("open");
    QTest::addColumn<HandleCall>("close");
    QTest::addColumn<HandleCall>("wrongClose");

    // openPort and newEvent also accept arguments, so a lambda gives them the bare signature of
    // Opener. The wrong closer in each row belongs to another kind of handle.
    QTest::newRow("port") << Opener([] { return openPort(); }) << HandleCall(closeWithCloseHandle)
                          << HandleCall(closeAsKey);
    QTest::newRow("event") << Opener([] { return newEvent(); }) << HandleCall(closeWithCloseHandle)
                           << HandleCall(closeAsDeviceSet);
    QTest::newRow("device set") << Opener(openDeviceSet) << HandleCall(closeAsDeviceSet) << HandleCall(closeWithCloseHandle);
    QTest::newRow("registry key") << Opener(openDeviceKey) << HandleCall(closeAsKey) << HandleCall(closeWithCloseHandle);
}

// Follows one handle through a wrong close, the right close and a repeated close. The count of
// invalid closes goes 1, 1, 2, and the two closes of non-handles at the end bring it to 4.
void TestHandles::closeEachHandleOnce()
{
    QFETCH(Opener, open);
    QFETCH(HandleCall, close);
    QFETCH(HandleCall, wrongClose);

    HANDLE h = open();
    QVERIFY(h && h != INVALID_HANDLE_VALUE);
    // For the registry key row this also shows that the set used to reach the key is no longer
    // counted.
    QCOMPARE(win32emu::liveHandles(), 1);
    QVERIFY(!wrongClose(h));
    QCOMPARE(win32emu::invalidCloses(), 1);
    // A close of the wrong kind is counted as invalid but must leave the handle open, or the
    // proper close below would fail.
    QCOMPARE(win32emu::liveHandles(), 1);

    QVERIFY(close(h));
    QCOMPARE(win32emu::liveHandles(), 0);
    QCOMPARE(win32emu::invalidCloses(), 1);
    QVERIFY(!close(h));
    QCOMPARE(win32emu::invalidCloses(), 2);
    // Cleared so that the code read below can only come from this CloseHandle and not from the
    // closes before it.
    SetLastError(ERROR_SUCCESS);
    QVERIFY(!CloseHandle(INVALID_HANDLE_VALUE));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_HANDLE));
    QVERIFY(!CloseHandle(nullptr));
    QCOMPARE(win32emu::invalidCloses(), 4);
}

void TestHandles::handlesAreDistinct()
{
    std::set<HANDLE> seen;
    std::vector<HANDLE> events;
    for (int i = 0; i < 20; ++i) {
        events.push_back(newEvent());
        seen.insert(events.back());
    }
    HANDLE port = openPort();
    HANDLE set = openDeviceSet();
    seen.insert(port);
    seen.insert(set);
    // 20 events, one port and one device set make 22. Since a set drops duplicates, a smaller size
    // would mean that two kinds of handle share a number.
    QCOMPARE(seen.size(), std::size_t(22));
    QCOMPARE(win32emu::liveHandles(), 22);
    QVERIFY(!seen.count(nullptr) && !seen.count(INVALID_HANDLE_VALUE));

    // A closed handle's number is not handed out again.
    QVERIFY(CloseHandle(events.front()));
    // seen still holds the number of the event just closed, so this compares the new handle with
    // closed and open ones alike.
    HANDLE next = newEvent();
    QVERIFY(!seen.count(next));
    // The replacement takes the slot of the closed event, so the loop below closes 20 live events
    // and none twice.
    events.front() = next;
    for (HANDLE e : events)
        QVERIFY(CloseHandle(e));
    QVERIFY(CloseHandle(port));
    QVERIFY(SetupDiDestroyDeviceInfoList(set));
}

void TestHandles::eventStates_data()
{
    QTest::addColumn<bool>("manual");
    QTest::addColumn<bool>("initial");
    QTest::newRow("manual, set") << true << true;
    QTest::newRow("manual, clear") << true << false;
    QTest::newRow("auto, set") << false << true;
    QTest::newRow("auto, clear") << false << false;
}

// A timeout of 0 makes each wait a poll that returns at once. The polls also change state: with an
// auto-reset event, each success uses up the signal that the next line would otherwise see.
void TestHandles::eventStates()
{
    QFETCH(bool, manual);
    QFETCH(bool, initial);

    Handle event(newEvent(manual, initial));
    QCOMPARE(WaitForSingleObject(event, 0), initial ? DWORD(WAIT_OBJECT_0) : DWORD(WAIT_TIMEOUT));
    // A satisfied wait resets an auto-reset event, never a manual one.
    QCOMPARE(WaitForSingleObject(event, 0), initial && manual ? DWORD(WAIT_OBJECT_0) : DWORD(WAIT_TIMEOUT));
    // Signals do not add up. After two SetEvent calls an auto-reset event still satisfies one
    // wait, and the second poll times out.
    QVERIFY(SetEvent(event));
    QVERIFY(SetEvent(event));
    QCOMPARE(WaitForSingleObject(event, 0), DWORD(WAIT_OBJECT_0));
    QCOMPARE(WaitForSingleObject(event, 0), manual ? DWORD(WAIT_OBJECT_0) : DWORD(WAIT_TIMEOUT));
    QVERIFY(SetEvent(event));
    QVERIFY(ResetEvent(event));
    QCOMPARE(WaitForSingleObject(event, 0), DWORD(WAIT_TIMEOUT));
}

void TestHandles::waitTimesOut()
{
    // Without arguments newEvent() gives a manual-reset event that is not signaled, so this wait
    // can only end by its timeout.
    Handle event(newEvent());
    QCOMPARE(WaitForSingleObject(event, 30), DWORD(WAIT_TIMEOUT));
}

void TestHandles::autoResetReleasesOneWaiter()
{
    Handle event(newEvent(FALSE, FALSE));
    std::atomic<int> woken{0};
    auto wait = [&] {
        if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0)
            ++woken;
    };
    std::thread first(wait);
    std::thread second(wait);
    // It does not matter whether either thread is waiting yet: the signal stays set until one wait
    // takes it.
    QVERIFY(SetEvent(event));
    QTRY_COMPARE(woken.load(), 1);
    // Leaves time for a second wake-up to show, since the count reaching 1 does not yet prove that
    // it stays there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QCOMPARE(woken.load(), 1);
    // The thread that woke has used up the signal, so none is left for this poll. The next
    // SetEvent is what lets the other thread finish, and the joins depend on it.
    QCOMPARE(WaitForSingleObject(event, 0), DWORD(WAIT_TIMEOUT));
    QVERIFY(SetEvent(event));
    first.join();
    second.join();
    QCOMPARE(woken.load(), 2);
}

// The lowest signaled index wins; an auto-reset event it reports is reset,
// the others stay as they are.
void TestHandles::waitForAnyOfSeveral()
{
    Handle manual(newEvent());
    Handle automatic(newEvent(FALSE, FALSE));
    const HANDLE both[] = {manual, automatic};
    QCOMPARE(WaitForMultipleObjects(2, both, FALSE, 20), DWORD(WAIT_TIMEOUT));
    QVERIFY(SetEvent(automatic));
    // The result is WAIT_OBJECT_0 plus the index in the array, here 1 for the auto-reset event.
    // The poll after it shows that reporting the event also cleared it.
    QCOMPARE(WaitForMultipleObjects(2, both, FALSE, 0), DWORD(WAIT_OBJECT_0 + 1));
    QCOMPARE(WaitForSingleObject(automatic, 0), DWORD(WAIT_TIMEOUT));
    QVERIFY(SetEvent(automatic));
    QVERIFY(SetEvent(manual));
    // With both signaled, index 0 is reported twice in a row because the manual event stays set.
    // The auto-reset event is not touched by these waits, so once the manual one is reset its
    // signal is still there to give index 1.
    QCOMPARE(WaitForMultipleObjects(2, both, FALSE, INFINITE), DWORD(WAIT_OBJECT_0));
    QCOMPARE(WaitForMultipleObjects(2, both, FALSE, INFINITE), DWORD(WAIT_OBJECT_0));
    QVERIFY(ResetEvent(manual));
    QCOMPARE(WaitForMultipleObjects(2, both, FALSE, INFINITE), DWORD(WAIT_OBJECT_0 + 1));

    // Both events are clear at this point, so the wait below has to be ended by a signal from
    // another thread.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(automatic);
    });
    QCOMPARE(WaitForMultipleObjects(2, both, FALSE, INFINITE), DWORD(WAIT_OBJECT_0 + 1));
    setter.join();

    // Waiting for all handles at once is refused as an invalid parameter, and so is a count of
    // zero.
    QCOMPARE(WaitForMultipleObjects(2, both, TRUE, 0), DWORD(WAIT_FAILED));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
    QCOMPARE(WaitForMultipleObjects(0, both, FALSE, 0), DWORD(WAIT_FAILED));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
    // One bad handle fails the whole call, even though the first entry is a valid event.
    const HANDLE withBad[] = {manual, INVALID_HANDLE_VALUE};
    QCOMPARE(WaitForMultipleObjects(2, withBad, FALSE, 0), DWORD(WAIT_FAILED));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_HANDLE));
}

void TestHandles::badWaits()
{
    QCOMPARE(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), DWORD(WAIT_FAILED));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_HANDLE));
    {
        // An open port is a live handle but not an event, so waiting on it, setting it and
        // resetting it are all refused. The block closes the port before the next case.
        Handle port(openPort());
        QCOMPARE(WaitForSingleObject(port, 0), DWORD(WAIT_FAILED));
        QVERIFY(!SetEvent(port));
        QCOMPARE(GetLastError(), code(ERROR_INVALID_HANDLE));
        QVERIFY(!ResetEvent(port));
    }
    HANDLE event = newEvent();
    QVERIFY(CloseHandle(event));
    QCOMPARE(WaitForSingleObject(event, 0), DWORD(WAIT_FAILED));
    QVERIFY(!SetEvent(event));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_HANDLE));
}

// CreateEventW reports failure with null, unlike CreateFileA and SetupDiGetClassDevsW, which
// return INVALID_HANDLE_VALUE.
void TestHandles::namedEventRefused()
{
    static const WCHAR name[] = {'r', 'e', 'a', 'd', 'y', 0};
    QCOMPARE(CreateEventW(nullptr, TRUE, FALSE, name), HANDLE(nullptr));
    QCOMPARE(GetLastError(), code(ERROR_INVALID_PARAMETER));
}

void TestHandles::lastErrorIsPerThread()
{
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD inThread = 0;
    // Starts at a value other than ERROR_SUCCESS, which is 0, so the check below passes only if
    // the thread really read a clean error of its own.
    DWORD initialInThread = 1;
    std::thread other([&] {
        initialInThread = GetLastError();
        CloseHandle(INVALID_HANDLE_VALUE);
        inThread = GetLastError();
    });
    // The join has to come before the checks, because the thread writes both variables.
    other.join();
    QCOMPARE(initialInThread, code(ERROR_SUCCESS));
    QCOMPARE(inThread, code(ERROR_INVALID_HANDLE));
    QCOMPARE(GetLastError(), code(ERROR_ACCESS_DENIED));
    // Unlike the last error, the count of invalid closes is shared: the close made in the other
    // thread shows up here.
    QCOMPARE(win32emu::invalidCloses(), 1);
}

// Each attempt must call the named function and return true only when that call failed. failNext()
// runs it three times and reads the last error after the first, so an attempt must release what it
// opened and may make only such calls after the failure as leave the last error alone.
void TestHandles::failNext_data()
{
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<HandleCall>("attempt");

    QTest::newRow("CreateFileA") << QByteArray("CreateFileA") << HandleCall([](HANDLE) {
        // COM1 is already held open by failNext(), so a second port is used. It is removed again
        // so that the next attempt can add it afresh.
        win32emu::addPort("COM2");
        Handle other(openPort("COM2"));
        win32emu::removePort("COM2");
        return !other.valid();
    });
    QTest::newRow("CloseHandle") << QByteArray("CloseHandle") << HandleCall([](HANDLE) {
        // A failed close leaves the event for the next attempt.
        static HANDLE event = nullptr;
        // Attempt one creates the event, attempt two finds it still open, and attempt three closes
        // it and sets the pointer back to null. Creating a new event each time would leak the two
        // whose close failed.
        if (!event)
            event = newEvent();
        if (!CloseHandle(event))
            return true;
        event = nullptr;
        return false;
    });
    QTest::newRow("GetCommState") << QByteArray("GetCommState") << HandleCall([](HANDLE port) {
        DCB dcb{};
        return !GetCommState(port, &dcb);
    });
    QTest::newRow("SetCommConfig") << QByteArray("SetCommConfig") << HandleCall([](HANDLE port) {
        COMMCONFIG config{};
        DWORD size = sizeof config;
        // Fills config with the port's present settings, so that the attempt without a staged
        // failure passes acceptable values.
        GetCommConfig(port, &config, &size);
        return !SetCommConfig(port, &config, sizeof config);
    });
    QTest::newRow("SetCommMask") << QByteArray("SetCommMask")
                                 << HandleCall([](HANDLE port) { return !SetCommMask(port, EV_RXCHAR); });
    QTest::newRow("WaitCommEvent") << QByteArray("WaitCommEvent") << HandleCall([](HANDLE port) {
        // The event is raised before the wait so that WaitCommEvent can finish at once. An
        // overlapped wait left pending also returns FALSE, and would be taken for a failure on the
        // third attempt.
        SetCommMask(port, EV_RXCHAR);
        win32emu::raiseEvents("COM1", EV_RXCHAR);
        Overlapped io;
        DWORD events = 0;
        const bool failed = !WaitCommEvent(port, &events, io.get());
        // Runs after the result is saved, and ends the attempt with no event selected.
        SetCommMask(port, 0);
        return failed;
    });
    QTest::newRow("ReadFile") << QByteArray("ReadFile") << HandleCall([](HANDLE port) {
        // Nothing has been received, so this succeeds only because failNext() set timeouts that
        // make a read return at once with what there is. Otherwise it would stay pending and
        // return FALSE.
        Overlapped io;
        char c;
        return !ReadFile(port, &c, 1, nullptr, io.get());
    });
    QTest::newRow("WriteFile") << QByteArray("WriteFile") << HandleCall([](HANDLE port) {
        Overlapped io;
        return !WriteFile(port, "x", 1, nullptr, io.get());
    });
    QTest::newRow("GetOverlappedResult") << QByteArray("GetOverlappedResult") << HandleCall([](HANDLE port) {
        // A zeroed OVERLAPPED reads as a finished transfer of 0 bytes, so the call succeeds
        // without any I/O having been started.
        OVERLAPPED done{};
        DWORD n = 0;
        return !GetOverlappedResult(port, &done, &n, FALSE);
    });
    QTest::newRow("ClearCommError") << QByteArray("ClearCommError")
                                    << HandleCall([](HANDLE port) { return !ClearCommError(port, nullptr, nullptr); });
    QTest::newRow("EscapeCommFunction") << QByteArray("EscapeCommFunction")
                                        << HandleCall([](HANDLE port) { return !EscapeCommFunction(port, SETDTR); });
    QTest::newRow("GetCommModemStatus") << QByteArray("GetCommModemStatus") << HandleCall([](HANDLE port) {
        DWORD status = 0;
        return !GetCommModemStatus(port, &status);
    });
    QTest::newRow("FlushFileBuffers") << QByteArray("FlushFileBuffers")
                                      << HandleCall([](HANDLE port) { return !FlushFileBuffers(port); });
    QTest::newRow("CreateEventW") << QByteArray("CreateEventW") << HandleCall([](HANDLE) {
        Handle event(newEvent());
        return !event.valid();
    });
    QTest::newRow("WaitForSingleObject") << QByteArray("WaitForSingleObject") << HandleCall([](HANDLE) {
        Handle event(newEvent(TRUE, TRUE));
        return WaitForSingleObject(event, 0) == WAIT_FAILED;
    });
    QTest::newRow("SetupDiGetClassDevsW") << QByteArray("SetupDiGetClassDevsW") << HandleCall([](HANDLE) {
        HDEVINFO set = openDeviceSet();
        // This function reports failure with INVALID_HANDLE_VALUE; a test for null would miss it.
        if (set == INVALID_HANDLE_VALUE)
            return true;
        SetupDiDestroyDeviceInfoList(set);
        return false;
    });
    QTest::newRow("SetupDiOpenDevRegKey") << QByteArray("SetupDiOpenDevRegKey") << HandleCall([](HANDLE) {
        HANDLE key = openDeviceKey();
        if (key == INVALID_HANDLE_VALUE)
            return true;
        RegCloseKey(reinterpret_cast<HKEY>(key));
        return false;
    });
    QTest::newRow("GetVersionExW") << QByteArray("GetVersionExW") << HandleCall([](HANDLE) {
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        return !GetVersionExW(&info);
    });
    QTest::newRow("GetCommConfig") << QByteArray("GetCommConfig") << HandleCall([](HANDLE port) {
        COMMCONFIG config{};
        DWORD size = sizeof config;
        return !GetCommConfig(port, &config, &size);
    });
    QTest::newRow("SetCommState") << QByteArray("SetCommState") << HandleCall([](HANDLE port) {
        DCB dcb = win32emu::dcb("COM1");
        return !SetCommState(port, &dcb);
    });
    QTest::newRow("GetCommTimeouts") << QByteArray("GetCommTimeouts") << HandleCall([](HANDLE port) {
        COMMTIMEOUTS t{};
        return !GetCommTimeouts(port, &t);
    });
    QTest::newRow("SetCommTimeouts") << QByteArray("SetCommTimeouts")
                                     << HandleCall([](HANDLE port) { return !setTimeouts(port, MAXDWORD, 0, 0); });
    QTest::newRow("GetCommMask") << QByteArray("GetCommMask") << HandleCall([](HANDLE port) {
        DWORD mask = 0;
        return !GetCommMask(port, &mask);
    });
    QTest::newRow("SetEvent") << QByteArray("SetEvent") << HandleCall([](HANDLE) {
        Handle event(newEvent());
        return !SetEvent(event);
    });
    QTest::newRow("ResetEvent") << QByteArray("ResetEvent") << HandleCall([](HANDLE) {
        Handle event(newEvent());
        return !ResetEvent(event);
    });
    QTest::newRow("SetupDiEnumDeviceInterfaces") << QByteArray("SetupDiEnumDeviceInterfaces") << HandleCall([](HANDLE) {
        HDEVINFO set = openDeviceSet();
        SP_DEVICE_INTERFACE_DATA ifc{};
        ifc.cbSize = sizeof ifc;
        // The result is stored first because the set has to be destroyed on both outcomes.
        const bool failed = !SetupDiEnumDeviceInterfaces(set, nullptr, &comPorts, 0, &ifc);
        SetupDiDestroyDeviceInfoList(set);
        return failed;
    });
    QTest::newRow("SetupDiGetDeviceInterfaceDetailW")
        << QByteArray("SetupDiGetDeviceInterfaceDetailW") << HandleCall([](HANDLE) {
               HDEVINFO set = openDeviceSet();
               SP_DEVICE_INTERFACE_DATA ifc{};
               ifc.cbSize = sizeof ifc;
               SetupDiEnumDeviceInterfaces(set, nullptr, &comPorts, 0, &ifc);
               // DWORD elements give the buffer the alignment the structure needs. 128 of them
               // make 512 bytes, and that byte count is what the call is told.
               std::vector<DWORD> buffer(128);
               auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(buffer.data());
               // cbSize is the size of the fixed structure, not of the whole buffer, which is
               // passed separately.
               detail->cbSize = sizeof *detail;
               const bool failed = !SetupDiGetDeviceInterfaceDetailW(
                   set, &ifc, detail, DWORD(buffer.size() * sizeof(DWORD)), nullptr, nullptr);
               SetupDiDestroyDeviceInfoList(set);
               return failed;
           });
    QTest::newRow("SetupDiGetDeviceRegistryPropertyW")
        << QByteArray("SetupDiGetDeviceRegistryPropertyW") << HandleCall([](HANDLE) {
               HDEVINFO set = openDeviceSet();
               SP_DEVICE_INTERFACE_DATA ifc{};
               ifc.cbSize = sizeof ifc;
               SP_DEVINFO_DATA dev{};
               dev.cbSize = sizeof dev;
               DWORD size = 0;
               // The order matters: the enumeration fills ifc, the detail call uses ifc to fill
               // dev, and the property is then read through dev.
               SetupDiEnumDeviceInterfaces(set, nullptr, &comPorts, 0, &ifc);
               SetupDiGetDeviceInterfaceDetailW(set, &ifc, nullptr, 0, &size, &dev);
               BYTE buffer[256];
               const bool failed = !SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_ENUMERATOR_NAME, nullptr,
                                                                      buffer, sizeof buffer, nullptr);
               SetupDiDestroyDeviceInfoList(set);
               return failed;
           });
    QTest::newRow("SetupDiDestroyDeviceInfoList")
        << QByteArray("SetupDiDestroyDeviceInfoList") << HandleCall([](HANDLE) {
               // A failed destroy leaves the set for the next attempt.
               static HDEVINFO set = nullptr;
               // Works like the CloseHandle row: one set lasts through both failed attempts and is
               // destroyed by the third.
               if (!set)
                   set = openDeviceSet();
               if (!SetupDiDestroyDeviceInfoList(set))
                   return true;
               set = nullptr;
               return false;
           });
}

// Stages two failures for the function named in the row and expects the pattern fail, fail,
// succeed. The port is opened and its timeouts set before the failures are staged, so that this
// preparation cannot use them up.
void TestHandles::failNext()
{
    QFETCH(QByteArray, function);
    QFETCH(HandleCall, attempt);

    Handle port(openPort("COM1", FILE_FLAG_OVERLAPPED));
    // MAXDWORD with two zeros makes a read return immediately, which the ReadFile row needs in
    // order to succeed on its third attempt.
    QVERIFY(setTimeouts(port, MAXDWORD, 0, 0));
    const std::string name = function.toStdString();
    const int before = win32emu::callCount(name);
    win32emu::failNext(name, ERROR_GEN_FAILURE, 2);
    SetLastError(ERROR_SUCCESS);
    QVERIFY(attempt(port));
    QCOMPARE(GetLastError(), code(ERROR_GEN_FAILURE));
    QVERIFY(attempt(port));
    QVERIFY(!attempt(port));
    // Failed calls are counted as well, so three attempts add at least 3.
    QVERIFY(win32emu::callCount(name) >= before + 3);
}

void TestHandles::failedCallChangesNothing()
{
    HANDLE port = openPort();
    DCB dcb{};
    QVERIFY(GetCommState(port, &dcb));
    dcb.BaudRate = CBR_57600;
    win32emu::failNext("SetCommState", ERROR_GEN_FAILURE);
    QVERIFY(!SetCommState(port, &dcb));
    // The port still has the rate it was opened with, not the 57600 that the failed call carried.
    QCOMPARE(win32emu::dcb("COM1").BaudRate, DWORD(CBR_9600));

    win32emu::failNext("CloseHandle", ERROR_GEN_FAILURE);
    QVERIFY(!CloseHandle(port));
    QVERIFY(win32emu::isOpen("COM1"));
    // A staged failure is not an invalid close: the handle was good and stays open, so the second
    // CloseHandle works. Both calls still count, giving 2 below.
    QCOMPARE(win32emu::invalidCloses(), 0);
    QVERIFY(CloseHandle(port));
    QCOMPARE(win32emu::callCount("CloseHandle"), 2);
    QCOMPARE(win32emu::callCount("SetCommState"), 1);
    QCOMPARE(win32emu::callCount("ReadFile"), 0);
}

void TestHandles::registryFailuresAreReturned()
{
    HKEY key = reinterpret_cast<HKEY>(openDeviceKey());
    static const WCHAR portName[] = {'P', 'o', 'r', 't', 'N', 'a', 'm', 'e', 0};
    DWORD size = 0;
    win32emu::failNext("RegQueryValueExW", ERROR_MORE_DATA);
    SetLastError(ERROR_SUCCESS);
    // The error arrives as the return value, and the last error stays at the ERROR_SUCCESS set
    // just before. With no count given, one call is failed and the next goes through.
    QCOMPARE(RegQueryValueExW(key, portName, nullptr, nullptr, nullptr, &size), LONG(ERROR_MORE_DATA));
    QCOMPARE(GetLastError(), code(ERROR_SUCCESS));
    QCOMPARE(RegQueryValueExW(key, portName, nullptr, nullptr, nullptr, &size), LONG(ERROR_SUCCESS));
    win32emu::failNext("RegCloseKey", ERROR_INVALID_HANDLE);
    QCOMPARE(RegCloseKey(key), LONG(ERROR_INVALID_HANDLE));
    // The key survives its failed close and has to be closed again, or cleanup() would find it.
    QCOMPARE(win32emu::liveHandles(), 1);
    QCOMPARE(RegCloseKey(key), LONG(ERROR_SUCCESS));
}

void TestHandles::withdrawnFailure()
{
    win32emu::failNext("CreateEventW", ERROR_NOT_ENOUGH_MEMORY, 3);
    // Staging with a count of 0 cancels the three failures set above, so the very next call
    // succeeds.
    win32emu::failNext("CreateEventW", ERROR_NOT_ENOUGH_MEMORY, 0);
    Handle event(newEvent());
    QVERIFY(event.valid());
}

void TestHandles::failureAfterSuccesses()
{
    // Lets 2 calls pass and then fails 2: events one and two are created, three and four are null,
    // and five is created again. All five count as calls.
    win32emu::failAfter("CreateEventW", 2, ERROR_NOT_ENOUGH_MEMORY, 2);
    Handle first(newEvent());
    Handle second(newEvent());
    QVERIFY(first.valid() && second.valid());
    QCOMPARE(newEvent(), HANDLE(nullptr));
    QCOMPARE(GetLastError(), code(ERROR_NOT_ENOUGH_MEMORY));
    QCOMPARE(newEvent(), HANDLE(nullptr));
    Handle fifth(newEvent());
    QVERIFY(fifth.valid());
    QCOMPARE(win32emu::callCount("CreateEventW"), 5);
}

// Changes as much driver state as it can, resets, and then checks each piece. The raw handles are
// left open on purpose, since reset() is what has to end them.
void TestHandles::resetForgetsEverything()
{
    HANDLE port = openPort("COM1", FILE_FLAG_OVERLAPPED);
    // With all timeouts at zero a read waits without limit for its data, so the ReadFile below is
    // still pending when the reset comes. Its io and buffer have to stay alive until then.
    QVERIFY(setTimeouts(port, 0, 0, 0));
    HANDLE event = newEvent();
    OVERLAPPED io{};
    char buffer[4];
    QVERIFY(!ReadFile(port, buffer, sizeof buffer, nullptr, &io));
    win32emu::setOsVersion(5, 1, VER_PLATFORM_WIN32_NT);
    // Left unused on purpose: if it outlived the reset, opening the port at the end would fail.
    win32emu::failNext("CreateFileA", ERROR_GEN_FAILURE);
    // Raises the count of invalid closes to 1, so that finding 0 after the reset means something.
    CloseHandle(INVALID_HANDLE_VALUE);

    win32emu::reset();
    // Pending I/O ends as if its handle had been closed.
    DWORD n = 0;
    // The port's handle is already dead here, yet the outcome is still read from io: the operation
    // was aborted, rather than the handle being invalid.
    QVERIFY(!GetOverlappedResult(port, &io, &n, FALSE));
    QCOMPARE(GetLastError(), code(ERROR_OPERATION_ABORTED));
    QCOMPARE(win32emu::liveHandles(), 0);
    QCOMPARE(win32emu::invalidCloses(), 0);
    QCOMPARE(win32emu::callCount("ReadFile"), 0);
    // The port itself is gone too, so asking about it by name throws instead of answering false.
    // It has to be added again before it can be opened below.
    QVERIFY(throwsInvalidArgument([] { win32emu::isOpen("COM1"); }));
    // Handles from before the reset are now unknown, so closing them counts as two invalid closes.
    QVERIFY(!CloseHandle(port));
    QVERIFY(!CloseHandle(event));
    QCOMPARE(win32emu::invalidCloses(), 2);

    win32emu::addPort("COM1");
    Handle again(openPort());
    QVERIFY(again.valid());
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    QVERIFY(GetVersionExW(&info));
    // The version 5.1 set earlier is gone and the default major version is back.
    QCOMPARE(info.dwMajorVersion, 10u);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestHandles)
#include "tst_win32_handles.moc"
