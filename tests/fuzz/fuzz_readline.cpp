// libFuzzer target for VarnSerialBase::readLine over a scripted backend. The
// input decides the bytes on the line, the count bytesAvailable() reports,
// where readData() comes up short or fails, whether QIODevice holds some bytes
// in its buffer first, and maxSize. Checked on every input: the result, the
// NUL after the line, that no byte is stored beyond it, and that the line is
// exactly the next bytes of the stream, in order.

#include <varnserialbase.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "readLine invariant broken: %s\n", what);
        std::abort();
    }
}

class ScriptedPort : public VarnSerialBase
{
public:
    QByteArray stream;       // what the driver holds, in order
    qint64 reported = 0;     // what bytesAvailable() answers
    qint64 shortAfter = -1;  // readData() gives 0 once this many bytes went out
    qint64 failAfter = -1;   // readData() gives -1 once this many bytes went out
    qint64 handedOut = 0;

    bool open(QIODevice::OpenMode mode) override { return QIODevice::open(mode); }
    void close() override { QIODevice::close(); }
    qint64 size() const override { return stream.size(); }
    void setBaudRate(BaudRateType) override {}
    void setBaudRate(qint32) override {}
    qint32 baudRateValue() const override { return 0; }
    void setDataBits(DataBitsType) override {}
    void setParity(ParityType) override {}
    void setStopBits(StopBitsType) override {}
    void setFlowControl(FlowType) override {}
    void setTimeout(long) override {}
    void flush() override {}
    qint64 bytesAvailable() override { return reported; }
    void ungetChar(char) override {}
    void translateError(ulong) override {}
    void setDtr(bool) override {}
    void setRts(bool) override {}
    ulong lineStatus() override { return 0; }
    void setExclusiveAccess(bool) override {}
    bool sendBreak(int) override { return false; }
    bool setBreakEnabled(bool) override { return false; }
    bool clear(Directions) override { return false; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        require(maxSize >= 0, "readData asked for a negative count");
        if (failAfter >= 0 && handedOut >= failAfter)
            return -1;
        if (shortAfter >= 0 && handedOut >= shortAfter)
            return 0;
        const qint64 count = qMin<qint64>(maxSize, stream.size());
        if (count == 0)
            return 0;
        std::memcpy(data, stream.constData(), size_t(count));
        stream.remove(0, int(count));
        handedOut += count;
        return count;
    }
    qint64 writeData(const char *, qint64 maxSize) override { return maxSize; }
};

constexpr char sentinel = '\x5a';

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const qint64 maxSize = input.ConsumeIntegralInRange<qint64>(-3, 300);
    const bool buffered = input.ConsumeBool();
    const qint64 peeked = buffered ? input.ConsumeIntegralInRange<qint64>(0, 40) : 0;
    ScriptedPort port;
    port.reported = input.ConsumeIntegralInRange<qint64>(-2, 400);
    port.shortAfter = input.ConsumeIntegralInRange<qint64>(-1, 300);
    port.failAfter = input.ConsumeIntegralInRange<qint64>(-1, 300);
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    port.stream = QByteArray(bytes.data(), int(bytes.size()));
    const QByteArray line = port.stream;

    port.open(buffered ? QIODevice::ReadWrite : QIODevice::ReadWrite | QIODevice::Unbuffered);
    // A peek leaves bytes in QIODevice's buffer, which readLine takes first.
    if (peeked > 0) {
        std::vector<char> peekedBytes(static_cast<size_t>(peeked));
        port.peek(peekedBytes.data(), peeked);
    }

    // Room for the largest line and its NUL, plus a margin that must stay
    // untouched.
    std::vector<char> buffer(size_t(qMax<qint64>(maxSize, 0) + 16), sentinel);
    const qint64 result = port.readLine(buffer.data(), maxSize);

    if (maxSize < 2) {
        require(result == -1, "maxSize below 2 must give -1");
        for (char c : buffer)
            require(c == sentinel, "maxSize below 2 must leave the buffer untouched");
        return 0;
    }
    require(result >= 0 && result <= maxSize - 1, "result outside 0 .. maxSize - 1");
    require(result <= qMax<qint64>(port.reported, 0), "more bytes than were reported");
    require(buffer[size_t(result)] == '\0', "no NUL after the line");
    for (size_t i = size_t(result) + 1; i < buffer.size(); ++i)
        require(buffer[i] == sentinel, "a byte stored beyond the line and its NUL");
    require(QByteArray(buffer.data(), int(result)) == line.left(int(result)),
            "the line is not the next bytes of the stream");
    const char *newline = static_cast<const char *>(std::memchr(buffer.data(), '\n', size_t(result)));
    require(!newline || newline == buffer.data() + result - 1, "bytes stored after a newline");
    // Whatever readLine did not store is still there for the next read.
    const QByteArray rest = port.read(line.size());
    require(line.left(int(result)) + rest == line.left(int(result + rest.size())),
            "bytes lost or reordered after readLine");
    return 0;
}
