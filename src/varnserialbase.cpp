#include "varnserialbase.h"
#include "varnserialbase_p.h"
#include "ruletable_p.h"
#include "varnportlock_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QRecursiveMutex>
#include <QtCore/QThread>

#include <iterator>
#include <utility>
#include <algorithm>

namespace {

// Built once: recording an outcome on every call must not allocate.
const QString errorTexts[] = {
    QStringLiteral("No error"),
    QStringLiteral("Invalid device handle, not a terminal, or mode rejected by the device"),
    QStringLiteral("Out of memory"),
    QStringLiteral("Interrupted by a signal"),
    QStringLiteral("No data arrived within the time-out"),
    QStringLiteral("Unknown error"),
    QStringLiteral("Break condition on the line"),
    QStringLiteral("Framing error"),
    QStringLiteral("I/O error on the device"),
    QStringLiteral("Character buffer overrun"),
    QStringLiteral("Receive buffer overflow"),
    QStringLiteral("Parity error"),
    QStringLiteral("Transmit buffer full"),
    QStringLiteral("Reading from the device failed"),
    QStringLiteral("Writing to the device failed"),
    QStringLiteral("The device was removed"),
};
static_assert(std::size(errorTexts) == ERR_DEVICE_REMOVED + 1);

// Code 5 is never reported; its entry is the text for every unknown code.
constexpr ulong unknownCode = 5;

const QString &errorText(ulong code)
{
    return errorTexts[code < std::size(errorTexts) ? code : unknownCode];
}

// The failures a thread recorded on ports of its own while it held a port's
// lock, announced once it holds none. Thread-local state stays trivially
// destructible: a destructor of it would run as each thread ends, which
// MinGW's runtime does not do safely in a DLL.
struct DeferredFailure
{
    VarnSerialBase *port;
    ulong code;
};
// A call records a failure or two; more of them in one locked stretch are
// announced as one, the last.
constexpr int deferredCapacity = 8;
// A failure recorded in another thread, on its way to the port's.
class FailureNotice : public QEvent
{
public:
    explicit FailureNotice(ulong code) : QEvent(eventType()), code(code) {}

    static QEvent::Type eventType()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }

    const ulong code;
};

thread_local int portLocksHeld = 0;
thread_local int deferredCount = 0;
thread_local DeferredFailure deferredFailures[deferredCapacity];

// What describeSettings() calls each value of an enumeration.
template <typename Enum>
struct ValueName
{
    Enum argument;
    const char *text;
};

constexpr ValueName<BaudRateType> speedNames[] = {
    {BAUD50, "50"},         {BAUD75, "75"},         {BAUD110, "110"},       {BAUD134, "134.5"},
    {BAUD150, "150"},       {BAUD200, "200"},       {BAUD300, "300"},       {BAUD600, "600"},
    {BAUD1200, "1200"},     {BAUD1800, "1800"},     {BAUD2400, "2400"},     {BAUD4800, "4800"},
    {BAUD9600, "9600"},     {BAUD14400, "14400"},   {BAUD19200, "19200"},   {BAUD38400, "38400"},
    {BAUD56000, "56000"},   {BAUD57600, "57600"},   {BAUD76800, "76800"},   {BAUD115200, "115200"},
    {BAUD128000, "128000"}, {BAUD256000, "256000"},
    {BAUD230400, "230400"}, {BAUD460800, "460800"}, {BAUD500000, "500000"},
    {BAUD576000, "576000"}, {BAUD921600, "921600"}, {BAUD1000000, "1000000"},
    {BAUD1152000, "1152000"}, {BAUD1500000, "1500000"}, {BAUD2000000, "2000000"},
    {BAUD2500000, "2500000"}, {BAUD3000000, "3000000"}, {BAUD3500000, "3500000"},
    {BAUD4000000, "4000000"},
};
constexpr ValueName<DataBitsType> dataBitsNames[] = {
    {DATA_5, "5"}, {DATA_6, "6"}, {DATA_7, "7"}, {DATA_8, "8"}};
constexpr ValueName<ParityType> parityNames[] = {
    {PAR_NONE, "N"}, {PAR_ODD, "O"}, {PAR_EVEN, "E"}, {PAR_MARK, "M"}, {PAR_SPACE, "S"}};
constexpr ValueName<StopBitsType> stopBitsNames[] = {{STOP_1, "1"}, {STOP_1_5, "1.5"}, {STOP_2, "2"}};
constexpr ValueName<FlowType> flowNames[] = {{FLOW_OFF, "no flow control"},
                                             {FLOW_HARDWARE, "RTS/CTS flow control"},
                                             {FLOW_XONXOFF, "XON/XOFF flow control"}};
static_assert(indexedByArgument(speedNames) && std::size(speedNames) == BAUD4000000 + 1);
static_assert(indexedByArgument(dataBitsNames) && std::size(dataBitsNames) == DATA_8 + 1);
static_assert(indexedByArgument(parityNames) && std::size(parityNames) == PAR_SPACE + 1);
static_assert(indexedByArgument(stopBitsNames) && std::size(stopBitsNames) == STOP_2 + 1);
static_assert(indexedByArgument(flowNames) && std::size(flowNames) == FLOW_XONXOFF + 1);

// The value's name, or null for a number outside the enumeration.
template <typename Enum, std::size_t N>
const char *nameOf(const ValueName<Enum> (&names)[N], Enum value)
{
    const ValueName<Enum> *row = ruleFor(names, value);
    return row ? row->text : nullptr;
}

template <typename Enum, std::size_t N>
QString frameSymbol(const ValueName<Enum> (&names)[N], Enum value)
{
    const char *text = nameOf(names, value);
    return QString::fromLatin1(text ? text : "?");
}

} // namespace

QString describeSettings(const PortSettings &settings)
{
    const char *speed = nameOf(speedNames, settings.BaudRate);
    const char *flow = nameOf(flowNames, settings.FlowControl);
    return QStringLiteral("%1, %2%3%4, %5")
        .arg(speed ? QStringLiteral("%1 baud").arg(QLatin1String(speed))
                   : QStringLiteral("unknown speed %1").arg(uint(settings.BaudRate)),
             frameSymbol(dataBitsNames, settings.DataBits), frameSymbol(parityNames, settings.Parity),
             frameSymbol(stopBitsNames, settings.StopBits),
             flow ? QString::fromLatin1(flow)
                  : QStringLiteral("unknown flow control %1").arg(uint(settings.FlowControl)));
}

void portLocks::enter()
{
    ++portLocksHeld;
}

// A slot may record further failures, and take and leave locks, while the
// list is announced: a slot's own announcing takes the newer entries, and
// this loop ends when none is left.
void portLocks::leave()
{
    if (--portLocksHeld > 0)
        return;
    while (deferredCount > 0) {
        const DeferredFailure failure = deferredFailures[0];
        std::copy(deferredFailures + 1, deferredFailures + deferredCount, deferredFailures);
        --deferredCount;
        if (failure.port)
            emit failure.port->errorOccurred(failure.code);
    }
}

#if defined(VARNPORT_WINDOWS_BUILD)
static const char defaultPortName[] = "COM1";
#else
static const char defaultPortName[] = "/dev/ttyS0";
#endif

VarnSerialBase::VarnSerialBase()
    : QIODevice(), basePrivate(std::make_unique<VarnSerialBasePrivate>())
{
    setPortName(QString::fromLatin1(defaultPortName));
    construct();
    setErrorString(errorText(lastErr));
}

VarnSerialBase::VarnSerialBase(const QString &name)
    : QIODevice(), basePrivate(std::make_unique<VarnSerialBasePrivate>())
{
    setPortName(name);
    construct();
    setErrorString(errorText(lastErr));
}

VarnSerialBase::~VarnSerialBase()
{
    // A port destroyed by its own thread announces nothing more.
    for (int i = 0; i < deferredCount; ++i) {
        if (deferredFailures[i].port == this)
            deferredFailures[i].port = nullptr;
    }
    delete mutex;
}

void VarnSerialBase::construct()
{
    Settings.BaudRate = BAUD115200;
    Settings.DataBits = DATA_8;
    Settings.Parity = PAR_NONE;
    Settings.StopBits = STOP_1;
    Settings.FlowControl = FLOW_HARDWARE;
    Settings.Timeout_Millisec = 500;
    // A second call would otherwise leak the first mutex.
    if (!mutex)
        mutex = new QRecursiveMutex;
    setOpenMode(QIODevice::NotOpen);
}

bool VarnSerialBase::isSequential() const
{
    return true;
}

bool VarnSerialBase::atEnd() const
{
    return size() != 0;
}

void VarnSerialBase::setPortName(const QString &name)
{
    port = name;
}

QString VarnSerialBase::portName() const
{
    return port;
}

void VarnSerialBase::setQueryMode(QueryMode mechanism)
{
    _queryMode = mechanism;
}

VarnSerialBase::QueryMode VarnSerialBase::queryMode() const
{
    return _queryMode;
}

BaudRateType VarnSerialBase::baudRate() const
{
    return Settings.BaudRate;
}

DataBitsType VarnSerialBase::dataBits() const
{
    return Settings.DataBits;
}

ParityType VarnSerialBase::parity() const
{
    return Settings.Parity;
}

StopBitsType VarnSerialBase::stopBits() const
{
    return Settings.StopBits;
}

FlowType VarnSerialBase::flowControl() const
{
    return Settings.FlowControl;
}

// The limit is read by the port's event path on any thread, without a lock.
void VarnSerialBase::setReadBufferSize(qint64 size)
{
    __atomic_store_n(&basePrivate->readBufferLimit, qMax<qint64>(size, 0), __ATOMIC_RELAXED);
}

qint64 VarnSerialBase::readBufferSize() const
{
    return __atomic_load_n(&basePrivate->readBufferLimit, __ATOMIC_RELAXED);
}

long VarnSerialBase::timeout() const
{
    return Settings.Timeout_Millisec;
}

bool VarnSerialBase::exclusiveAccess() const
{
    return basePrivate->exclusive;
}

void VarnSerialBase::storeExclusiveAccess(bool exclusive)
{
    basePrivate->exclusive = exclusive;
}

// lastError() takes no lock, so a thread may ask while another records under
// the port's mutex: the code is read and written as one atomic word.
ulong VarnSerialBase::lastError() const
{
    return __atomic_load_n(&lastErr, __ATOMIC_RELAXED);
}

void VarnSerialBase::setLastError(ulong code)
{
    __atomic_store_n(&lastErr, code, __ATOMIC_RELAXED);
    setErrorString(errorText(code));
    if (code == ERR_NONE)
        return;
    if (QThread::currentThread() != thread()) {
        auto *notice = new FailureNotice(code);
        announceRelease(notice);
        QCoreApplication::postEvent(this, notice);
        return;
    }
    if (portLocksHeld > 0) {
        if (deferredCount == deferredCapacity)
            deferredFailures[deferredCount - 1] = {this, code};
        else
            deferredFailures[deferredCount++] = {this, code};
        return;
    }
    emit errorOccurred(code);
}

bool VarnSerialBase::event(QEvent *e)
{
    if (e->type() != FailureNotice::eventType())
        return QIODevice::event(e);
    announceAcquire(e);
    emit errorOccurred(static_cast<const FailureNotice *>(e)->code);
    return true;
}

qint64 VarnSerialBase::readLine(char *data, qint64 maxSize)
{
    const qint64 numBytes = bytesAvailable();
    if (maxSize < 2)
        return -1;

    char *pData = data;
    while (pData - data < numBytes) {
        if (--maxSize == 0)
            break;
        // Bytes that QIODevice already buffered come first, so mixing read()
        // and readLine() never reorders the stream.
        const qint64 got = QIODevice::bytesAvailable() > 0 ? QIODevice::read(pData, 1)
                                                           : readData(pData, 1);
        if (got != 1)
            break;
        if (*pData++ == '\n')
            break;
    }
    *pData = '\0';
    return pData - data;
}

QByteArray VarnSerialBase::readLine(qint64 maxSize)
{
    // A limit, or a device that cannot be read, keeps QIODevice's own
    // handling and warnings.
    if (maxSize != 0 || !isReadable())
        return QIODevice::readLine(maxSize);
    // The same reads as QIODevice's, in steps sized for a typical line, each
    // with one byte more for the NUL that QIODevice stores.
    constexpr qint64 step = 256;
    QByteArray line(qsizetype(step + 1), Qt::Uninitialized);
    qint64 stored = 0;
    for (;;) {
        const qint64 got = QIODevice::readLine(line.data() + stored, step + 1);
        if (got > 0)
            stored += got;
        if (got != step || line.at(qsizetype(stored - 1)) == '\n')
            break;
        line.resize(qsizetype(stored + step + 1));
    }
    if (stored == 0)
        return QByteArray();
    line.resize(qsizetype(stored));
    return line;
}
