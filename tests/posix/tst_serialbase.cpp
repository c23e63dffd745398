// The shared serial device: readLine over a scripted backend, the predicates
// built on size(), the defaults, the stored time-out and the meta-object
// chain of VarnSerialPort.

#include <varnserialport.h>

#include <QtTest>

#include <climits>

namespace {

// A backend whose driver is a script: bytesAvailable() reports a chosen
// count and readData() hands out scripted bytes, then a scripted failure.
class ScriptedPort : public VarnSerialBase
{
public:
    // Holds the bytes not read yet: readData() takes from the front and size() reports the length,
    // so comparing it after a call shows how much was consumed.
    QByteArray input;
    // Set apart from input, so a script can report more bytes than it holds, fewer, or a failure
    // as -1.
    qint64 reportedAvailable = 0;
    // The check comes before the copy, so one large read can run past the mark: with 4 bytes
    // waiting and a mark of 2, a request for 4 gets all 4 and the next call fails. A negative
    // value turns the failure off.
    qint64 failAfter = -1; // readData() returns -1 once this many bytes were read
    int bytesAvailableCalls = 0;
    qint64 bytesRead = 0;

    bool open(QIODevice::OpenMode mode) override { return QIODevice::open(mode); }
    void close() override { QIODevice::close(); }
    qint64 size() const override { return input.size(); }
    void setBaudRate(BaudRateType) override {}
    void setBaudRate(qint32) override {}
    qint32 baudRateValue() const override { return 0; }
    void setDataBits(DataBitsType) override {}
    void setParity(ParityType) override {}
    void setStopBits(StopBitsType) override {}
    void setFlowControl(FlowType) override {}
    void setTimeout(long) override {}
    void flush() override {}
    qint64 bytesAvailable() override
    {
        ++bytesAvailableCalls;
        return reportedAvailable;
    }
    void ungetChar(char) override {}
    void translateError(ulong) override {}
    void setDtr(bool) override {}
    void setRts(bool) override {}
    ulong lineStatus() override { return 0; }
    void setExclusiveAccess(bool on) override { storeExclusiveAccess(on); }
    bool sendBreak(int) override { return false; }
    bool setBreakEnabled(bool) override { return false; }
    bool clear(Directions) override { return false; }

protected:
    // Copies the smaller of the request and the remaining script. An exhausted script gives 0, not
    // -1, which keeps it apart from the scripted failure.
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (failAfter >= 0 && bytesRead >= failAfter)
            return -1;
        const qint64 count = qMin<qint64>(maxSize, input.size());
        memcpy(data, input.constData(), size_t(count));
        input.remove(0, int(count));
        bytesRead += count;
        return count;
    }
    qint64 writeData(const char *, qint64 maxSize) override { return maxSize; }
};

} // namespace

// Qt Test runs the private slots one by one, and a slot ending in _data fills the table whose rows
// drive the slot it is named after. The tests build their ports locally, so no device state passes
// between them.
class TestSerialBase : public QObject
{
    Q_OBJECT

private slots:
    void readLine_data();
    void readLine();
    void readLineRefusesTinyBuffers_data();
    void readLineRefusesTinyBuffers();
    void readLineTakesBufferedBytesFirst();
    void byteArrayReadLineMatchesQIODevice_data();
    void byteArrayReadLineMatchesQIODevice();
    void atEndFollowsTheDriverQueue();
    void defaults();
    void timeoutReadsBackWhatWasStored_data();
    void timeoutReadsBackWhatWasStored();
    void metaObjectChain();
    void dsrChangedSignal();
};

void TestSerialBase::readLine_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<qint64>("reported");
    QTest::addColumn<qint64>("failAfter");
    QTest::addColumn<qint64>("maxSize");
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("left");

    // maxSize counts the terminating NUL: a size of 2 leaves room for one byte, so b stays unread.
    QTest::newRow("two bytes, room for one") << QByteArray("ab") << qint64(2) << qint64(-1)
                                             << qint64(2) << qint64(1) << QByteArray("a")
                                             << QByteArray("b");
    QTest::newRow("stops after the newline") << QByteArray("ab\ncd") << qint64(5) << qint64(-1)
                                             << qint64(10) << qint64(3) << QByteArray("ab\n")
                                             << QByteArray("cd");
    QTest::newRow("bounded by the buffer") << QByteArray("abcdef") << qint64(6) << qint64(-1)
                                           << qint64(4) << qint64(3) << QByteArray("abc")
                                           << QByteArray("def");
    QTest::newRow("bounded by the count") << QByteArray("abcdef") << qint64(2) << qint64(-1)
                                          << qint64(10) << qint64(2) << QByteArray("ab")
                                          << QByteArray("cdef");
    QTest::newRow("nothing waiting") << QByteArray() << qint64(0) << qint64(-1) << qint64(10)
                                     << qint64(0) << QByteArray() << QByteArray();
    // A negative count is treated as nothing to read: the result is 0, not -1, and the script is
    // untouched.
    QTest::newRow("count failed") << QByteArray("ab") << qint64(-1) << qint64(-1) << qint64(10)
                                  << qint64(0) << QByteArray() << QByteArray("ab");
    // Bytes read before a failure are returned in place of the error. The row also needs small
    // reads: a single request for 4 bytes would pass the check at 0 and take all of abcd.
    QTest::newRow("read fails midway") << QByteArray("abcd") << qint64(4) << qint64(2)
                                       << qint64(10) << qint64(2) << QByteArray("ab")
                                       << QByteArray("cd");
    // Once the script is empty a read gives 0, which ends the line at 2 instead of failing or
    // waiting for the other three.
    QTest::newRow("fewer bytes than reported") << QByteArray("ab") << qint64(5) << qint64(-1)
                                               << qint64(10) << qint64(2) << QByteArray("ab")
                                               << QByteArray();
}

void TestSerialBase::readLine()
{
    QFETCH(QByteArray, input);
    QFETCH(qint64, reported);
    QFETCH(qint64, failAfter);
    QFETCH(qint64, maxSize);
    QFETCH(qint64, expected);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, left);

    ScriptedPort port;
    // Unbuffered sends reads straight to readData(). With a buffer, QIODevice could take more than
    // the line from the script and the check of left would fail.
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    port.input = input;
    port.reportedAvailable = reported;
    port.failAfter = failAfter;

    char buffer[16];
    // The filler gives the terminator check below its meaning: a NUL at buffer[expected] can only
    // come from readLine(), also where the line is empty.
    memset(buffer, 'x', sizeof buffer);
    QCOMPARE(port.readLine(buffer, maxSize), expected);
    QCOMPARE(QByteArray(buffer, int(expected)), line);
    QCOMPARE(buffer[expected], '\0');
    QCOMPARE(port.input, left);
    // The driver is asked once per call, whatever the outcome; the count is not refreshed between
    // bytes.
    QCOMPARE(port.bytesAvailableCalls, 1);
}

void TestSerialBase::readLineRefusesTinyBuffers_data()
{
    QTest::addColumn<qint64>("maxSize");
    QTest::newRow("1") << qint64(1);
    QTest::newRow("0") << qint64(0);
    QTest::newRow("negative") << qint64(-7);
}

void TestSerialBase::readLineRefusesTinyBuffers()
{
    QFETCH(qint64, maxSize);
    ScriptedPort port;
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    port.input = "abc";
    port.reportedAvailable = 3;

    char buffer[4] = {'x', 'x', 'x', 'x'};
    // A refusal is -1, unlike the 0 of an empty line, and writes no terminator, so even the first
    // byte keeps its filler.
    QCOMPARE(port.readLine(buffer, maxSize), qint64(-1));
    QCOMPARE(QByteArray(buffer, 4), QByteArray("xxxx"));
    QCOMPARE(port.input, QByteArray("abc"));
    // The count is asked for although the call is refused for its size.
    QCOMPARE(port.bytesAvailableCalls, 1);
}

void TestSerialBase::readLineTakesBufferedBytesFirst()
{
    ScriptedPort port;
    QVERIFY(port.open(QIODevice::ReadWrite)); // buffered
    port.input = "first\nsecond\n";
    char c = 0;
    // The script holds 13 bytes, fewer than QIODevice asks for when it fills its buffer, so one
    // getChar() empties it and 12 stay buffered.
    QVERIFY(port.getChar(&c)); // QIODevice pulls the whole input into its buffer
    QCOMPARE(c, 'f');
    QVERIFY(port.input.isEmpty());

    // The count matches the 12 buffered bytes: 5 for the rest of the first line, 7 for the second,
    // newlines included. With the script empty, both lines can only come from the buffer.
    port.reportedAvailable = 12;
    char buffer[32];
    QCOMPARE(port.readLine(buffer, sizeof buffer), qint64(5));
    QCOMPARE(QByteArray(buffer), QByteArray("irst\n"));
    QCOMPARE(port.readLine(buffer, sizeof buffer), qint64(7));
    QCOMPARE(QByteArray(buffer), QByteArray("second\n"));
}

void TestSerialBase::byteArrayReadLineMatchesQIODevice_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<qint64>("failAfter");
    QTest::addColumn<bool>("buffered");
    QTest::addColumn<qint64>("maxSize");

    const QByteArray lines("one\ntwo\n\nthree");
    const QByteArray longLine = QByteArray(700, 'L') + "\nshort\n";
    // Both lines are exactly 256 bytes, the first counting its newline, the second ending with the
    // data. They probe the boundary where a full step was read and the line may or may not be
    // over.
    const QByteArray stepSized = QByteArray(255, 'a') + "\n" + QByteArray(256, 'b');
    for (bool buffered : {false, true}) {
        const char *mode = buffered ? "buffered" : "unbuffered";
        QTest::addRow("%s: lines, the last without newline", mode)
            << lines << qint64(-1) << buffered << qint64(0);
        QTest::addRow("%s: a line longer than a step", mode)
            << longLine << qint64(-1) << buffered << qint64(0);
        QTest::addRow("%s: lines ending on a step", mode)
            << stepSized << qint64(-1) << buffered << qint64(0);
        QTest::addRow("%s: nothing to read", mode)
            << QByteArray() << qint64(-1) << buffered << qint64(0);
        QTest::addRow("%s: the read fails at once", mode)
            << lines << qint64(0) << buffered << qint64(0);
        QTest::addRow("%s: the read fails inside a long line", mode)
            << longLine << qint64(300) << buffered << qint64(0);
        // Eight calls of at most 10 bytes take no more than 80 of the 700, so no newline comes
        // within reach and the limit alone ends the lines. The rows above pass 0, which means no
        // limit.
        QTest::addRow("%s: a limit", mode) << longLine << qint64(-1) << buffered << qint64(10);
    }
}

// The QByteArray line read gives what QIODevice's own gives on the same
// script, call after call, and leaves the same bytes unread.
void TestSerialBase::byteArrayReadLineMatchesQIODevice()
{
    QFETCH(QByteArray, input);
    QFETCH(qint64, failAfter);
    QFETCH(bool, buffered);
    QFETCH(qint64, maxSize);

    const QIODevice::OpenMode mode =
        buffered ? QIODevice::ReadWrite : QIODevice::ReadWrite | QIODevice::Unbuffered;
    ScriptedPort ours;
    ScriptedPort theirs;
    // Reading consumes the script, so each port needs its own copy. reportedAvailable stays 0: the
    // lines must come through without the driver's count.
    for (ScriptedPort *port : {&ours, &theirs}) {
        QVERIFY(port->open(mode));
        port->input = input;
        port->failAfter = failAfter;
    }
    for (int call = 0; call < 8; ++call) {
        // The cast selects QIODevice's readLine(), which is not virtual; called on the port
        // itself, the name finds the version of VarnSerialBase.
        const QByteArray expected = static_cast<QIODevice &>(theirs).readLine(maxSize);
        const QByteArray line = ours.readLine(maxSize);
        QCOMPARE(line, expected);
        // QByteArray compares null and empty as equal, so the check before this one would not
        // notice a difference between them.
        QCOMPARE(line.isNull(), expected.isNull());
        QCOMPARE(ours.input, theirs.input);
        // The qualified call counts the bytes in QIODevice's own buffer; the unqualified one would
        // return the scripted number. Together with input it shows that both ports stopped at the
        // same byte.
        QCOMPARE(ours.QIODevice::bytesAvailable(), theirs.QIODevice::bytesAvailable());
    }
}

void TestSerialBase::atEndFollowsTheDriverQueue()
{
    ScriptedPort port;
    QVERIFY(port.isSequential());
    QVERIFY(!port.atEnd());
    port.input = "x";
    QVERIFY(port.atEnd());
}

void TestSerialBase::defaults()
{
    VarnSerialPort port;
    QCOMPARE(port.portName(), QStringLiteral("/dev/ttyS0"));
    QCOMPARE(port.baudRate(), BAUD115200);
    QCOMPARE(port.baudRateValue(), 115200);
    QVERIFY(port.exclusiveAccess());
    QCOMPARE(port.dataBits(), DATA_8);
    QCOMPARE(port.parity(), PAR_NONE);
    QCOMPARE(port.stopBits(), STOP_1);
    QCOMPARE(port.flowControl(), FLOW_HARDWARE);
    QCOMPARE(port.timeout(), 500L);
    QCOMPARE(port.lastError(), ERR_NONE);
    QCOMPARE(port.queryMode(), VarnSerialBase::Polling);
    QVERIFY(!port.isOpen());

    port.setPortName(QStringLiteral("/dev/ttyUSB3"));
    QCOMPARE(port.portName(), QStringLiteral("/dev/ttyUSB3"));
}

void TestSerialBase::timeoutReadsBackWhatWasStored_data()
{
    QTest::addColumn<long>("given");
    QTest::addColumn<long>("stored");

    QTest::newRow("-1: do not wait") << -1L << -1L;
    QTest::newRow("0: do not wait") << 0L << 0L;
    QTest::newRow("250 ms") << 250L << 250L;
    QTest::newRow("the largest qint32") << long(INT_MAX) << long(INT_MAX);
    // The record holds a qint32: a longer time-out saturates instead of wrapping.
    QTest::newRow("one past qint32") << long(INT_MAX) + 1 << long(INT_MAX);
    // With a 64-bit long, cutting LONG_MAX to its low 32 bits would store -1, which means do not
    // wait; saturating stores 2147483647.
    QTest::newRow("LONG_MAX") << LONG_MAX << long(INT_MAX);
    QTest::newRow("LONG_MIN") << LONG_MIN << long(INT_MIN);
}

void TestSerialBase::timeoutReadsBackWhatWasStored()
{
    QFETCH(long, given);
    QFETCH(long, stored);

    VarnSerialPort port;
    port.setTimeout(given);
    QCOMPARE(port.timeout(), stored);
    // A port made with settings stores their time-out the same way.
    const PortSettings settings = {BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, qint32(stored)};
    const VarnSerialPort configured(QStringLiteral("/dev/ttyUSB3"), settings);
    QCOMPARE(configured.timeout(), stored);
}

void TestSerialBase::metaObjectChain()
{
    VarnSerialPort port;
    const QMetaObject *meta = port.metaObject();
    QCOMPARE(meta->className(), "VarnSerialPort");
    QCOMPARE(meta->superClass()->className(), "VarnSerialBase");
    QCOMPARE(meta->superClass()->superClass(), &QIODevice::staticMetaObject);
    // Equal counts mean that VarnSerialPort adds no signal, slot or invokable method of its own,
    // so method indexes taken from the base hold for it too.
    QCOMPARE(meta->methodCount(), meta->superClass()->methodCount());

    QVERIFY(port.inherits("VarnSerialBase"));
    QVERIFY(!port.inherits("Win_VarnSerialPort"));
    QObject *object = &port;
    QCOMPARE(qobject_cast<VarnSerialBase *>(object), static_cast<VarnSerialBase *>(&port));
    QCOMPARE(port.qt_metacast(nullptr), nullptr);
    QCOMPARE(port.qt_metacast("VarnSerialPort"), static_cast<void *>(&port));
    QVERIFY(port.qt_metacast("QIODevice"));
    QCOMPARE(port.qt_metacast("Posix_VarnSerialPort"), nullptr);
}

void TestSerialBase::dsrChangedSignal()
{
    const QMetaObject &base = VarnSerialBase::staticMetaObject;
    // dsrChanged() keeps index 0; errorOccurred() follows it.
    QCOMPARE(base.methodCount() - base.methodOffset(), 2);
    const QMetaMethod signal = base.method(base.methodOffset());
    QCOMPARE(signal.methodSignature(), QByteArray("dsrChanged(bool)"));
    QCOMPARE(signal.methodType(), QMetaMethod::Signal);
    QCOMPARE(signal.parameterNames(), QList<QByteArray>{"status"});
    const QMetaMethod failure = base.method(base.methodOffset() + 1);
    QCOMPARE(failure.methodSignature(), QByteArray("errorOccurred(ulong)"));
    QCOMPARE(failure.methodType(), QMetaMethod::Signal);
    QCOMPARE(failure.parameterNames(), QList<QByteArray>{"error"});

    // A meta-call of the signal reaches the receivers with its argument.
    VarnSerialPort port;
    // The spy has to be connected before the call. Sender and receiver share a thread, so the
    // signal is delivered at once and no event loop is needed.
    QSignalSpy spy(&port, &VarnSerialBase::dsrChanged);
    QVERIFY(QMetaObject::invokeMethod(&port, "dsrChanged", Q_ARG(bool, true)));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toBool(), true);
}

QTEST_MAIN(TestSerialBase)
#include "tst_serialbase.moc"
