#ifndef VARNSERIALBASE_H
#define VARNSERIALBASE_H

#include "varnport_global.h"

#include <QtCore/QIODevice>
#include <QtCore/QString>

QT_BEGIN_NAMESPACE
class QRecursiveMutex;
QT_END_NAMESPACE

// Line parameters. The values are fixed: applications store and compare them.
enum BaudRateType : quint32 {
    BAUD50 = 0,
    BAUD75,
    BAUD110,
    BAUD134,
    BAUD150,
    BAUD200,
    BAUD300,
    BAUD600,
    BAUD1200,
    BAUD1800,
    BAUD2400,
    BAUD4800,
    BAUD9600,
    BAUD14400,
    BAUD19200,
    BAUD38400,
    BAUD56000,
    BAUD57600,
    BAUD76800,
    BAUD115200,
    BAUD128000,
    BAUD256000
};

enum DataBitsType : quint32 { DATA_5 = 0, DATA_6, DATA_7, DATA_8 };

enum ParityType : quint32 { PAR_NONE = 0, PAR_ODD, PAR_EVEN, PAR_MARK, PAR_SPACE };

enum StopBitsType : quint32 { STOP_1 = 0, STOP_1_5, STOP_2 };

enum FlowType : quint32 { FLOW_OFF = 0, FLOW_HARDWARE, FLOW_XONXOFF };

struct PortSettings
{
    BaudRateType BaudRate;
    DataBitsType DataBits;
    ParityType Parity;
    StopBitsType StopBits;
    FlowType FlowControl;
    qint32 Timeout_Millisec;
};

// Codes reported by lastError(). 5 is never reported.
constexpr ulong ERR_NONE = 0;
constexpr ulong ERR_BAD_HANDLE = 1;
constexpr ulong ERR_NO_MEMORY = 2;
constexpr ulong ERR_INTERRUPTED = 3;
constexpr ulong ERR_TIMEOUT = 4;
constexpr ulong ERR_BREAK = 6;
constexpr ulong ERR_FRAMING = 7;
constexpr ulong ERR_IO = 8;
constexpr ulong ERR_OVERRUN = 9;
constexpr ulong ERR_RX_OVERFLOW = 10;
constexpr ulong ERR_RX_PARITY = 11;
constexpr ulong ERR_TX_FULL = 12;
constexpr ulong ERR_READ_FAILED = 13;
constexpr ulong ERR_WRITE_FAILED = 14;

// Bits of lineStatus().
constexpr ulong LINE_CTS = 0x01;
constexpr ulong LINE_DSR = 0x02;
constexpr ulong LINE_DCD = 0x04;
constexpr ulong LINE_RI = 0x08;
constexpr ulong LINE_RTS = 0x10;
constexpr ulong LINE_DTR = 0x20;
constexpr ulong LINE_ST = 0x40;
constexpr ulong LINE_SR = 0x80;

class VARNPORT_EXPORT VarnSerialBase : public QIODevice
{
    Q_OBJECT

public:
    enum QueryMode : quint32 { Polling = 0, EventDriven = 1 };

    VarnSerialBase();
    explicit VarnSerialBase(const QString &name);
    ~VarnSerialBase() override;

    bool isSequential() const override;
    bool open(QIODevice::OpenMode mode) override = 0;
    void close() override = 0;
    qint64 size() const override = 0;
    bool atEnd() const override;

    virtual void construct();
    virtual void setPortName(const QString &name);
    virtual QString portName() const;
    virtual void setQueryMode(QueryMode mechanism);
    QueryMode queryMode() const;

    virtual void setBaudRate(BaudRateType baudRate) = 0;
    virtual BaudRateType baudRate() const;
    virtual void setDataBits(DataBitsType dataBits) = 0;
    virtual DataBitsType dataBits() const;
    virtual void setParity(ParityType parity) = 0;
    virtual ParityType parity() const;
    virtual void setStopBits(StopBitsType stopBits) = 0;
    virtual StopBitsType stopBits() const;
    virtual void setFlowControl(FlowType flow) = 0;
    virtual FlowType flowControl() const;
    virtual void setTimeout(long millisec) = 0;

    virtual void flush() = 0;
    virtual qint64 bytesAvailable() = 0;
    // QIODevice's count of buffered bytes stays reachable on a const port.
    using QIODevice::bytesAvailable;
    virtual void ungetChar(char c) = 0;
    virtual qint64 readLine(char *data, qint64 maxSize);
    // QIODevice's own line read returning a QByteArray stays reachable.
    using QIODevice::readLine;
    virtual ulong lastError() const;
    virtual void translateError(ulong error) = 0;

    virtual void setDtr(bool set = true) = 0;
    virtual void setRts(bool set = true) = 0;
    virtual ulong lineStatus() = 0;

Q_SIGNALS:
    void dsrChanged(bool status);

protected:
    qint64 readData(char *data, qint64 maxSize) override = 0;
    qint64 writeData(const char *data, qint64 maxSize) override = 0;

    // Records a code for lastError() and its text for errorString().
    void setLastError(ulong code);

    QRecursiveMutex *mutex = nullptr;
    QString port;
    PortSettings Settings;
    ulong lastErr = ERR_NONE;
    QueryMode _queryMode = Polling;
};

#endif
