#ifndef POSIX_VARNSERIALPORT_H
#define POSIX_VARNSERIALPORT_H

#include "varnserialbase.h"

#include <QtCore/QRecursiveMutex>

#include <sys/time.h>
#include <termios.h>

QT_BEGIN_NAMESPACE
class QFile;
QT_END_NAMESPACE

/*!
 * The termios backend of the POSIX build. The device is opened read-write in
 * raw mode, never as the controlling terminal, never created, and not
 * inherited across exec. Only polling is implemented: the port never emits
 * readyRead(), bytesWritten() or dsrChanged(); a port constructed with
 * EventDriven says so once through qWarning().
 *
 * Setters on an open port write the settings at once, after pending output
 * has drained and without discarding unread input; open() discards input that
 * arrived before it.
 */
class VARNPORT_EXPORT Posix_VarnSerialPort : public VarnSerialBase
{
public:
    Posix_VarnSerialPort();
    //! A copy works on the same open device through a descriptor of its own.
    Posix_VarnSerialPort(const Posix_VarnSerialPort &s);
    explicit Posix_VarnSerialPort(const QString &name, QueryMode mode = Polling);
    explicit Posix_VarnSerialPort(const PortSettings &settings, QueryMode mode = Polling);
    Posix_VarnSerialPort(const QString &name, const PortSettings &settings,
                         QueryMode mode = Polling);
    //! Releases this port's device and works on the source's from then on.
    Posix_VarnSerialPort &operator=(const Posix_VarnSerialPort &s);
    //! Closes an open port first.
    ~Posix_VarnSerialPort() override;

    //! Prints its progress through qDebug(). Returns true for an already open
    //! port, and also for a path that opens but is not a terminal.
    bool open(QIODevice::OpenMode mode) override;
    void close() override;
    qint64 size() const override;

    void setBaudRate(BaudRateType baudRate) override;
    void setDataBits(DataBitsType dataBits) override;
    void setParity(ParityType parity) override;
    void setStopBits(StopBitsType stopBits) override;
    void setFlowControl(FlowType flow) override;
    void setTimeout(long millisec) override;

    void flush() override;
    qint64 bytesAvailable() override;
    // QIODevice's count of buffered bytes stays reachable on a const port.
    using QIODevice::bytesAvailable;
    void ungetChar(char c) override;
    void translateError(ulong error) override;

    void setDtr(bool set = true) override;
    void setRts(bool set = true) override;
    ulong lineStatus() override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

    QFile *Posix_File = nullptr;
    termios Posix_CommConfig{};
    timeval Posix_Timeout{};
    timeval Posix_Copy_Timeout{};

private:
    void init();
    void initWith(const PortSettings &settings, QueryMode mode);
    void storeTimeout(long millisec);
    void takeDeviceOf(const Posix_VarnSerialPort &s);
    void writeCommConfig(int when);
    void setModemLine(int line, bool set);

    // Writers queue on it, so one write's bytes stay together while the port's
    // mutex is free for the readers during a wait for room.
    QRecursiveMutex writeMutex;
};

#endif
