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
 * arrived before it. A write the device refuses is said through qWarning(),
 * recorded as ERR_IO, and the getters then report what the device has.
 *
 * The read time-out bounds the wait of bytesAvailable() and of a read for
 * its first byte; 0 and negative values do not wait.
 *
 * One port may be shared between threads: reads wait for input outside the
 * port's mutex, so writers and setters never wait for a reader's time-out;
 * readers queue behind each other. close() ends the waits at once (a read
 * then fails with ERR_READ_FAILED, bytesAvailable() answers 0, a write
 * returns what it wrote, or -1, with ERR_WRITE_FAILED) and closes the device
 * once they have left. Each open port holds two descriptors: the device's and
 * an eventfd that close() signals.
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
    //! port, and also for a path that opens but is not a terminal. Writes the
    //! stored settings, time-out included, to the device in one go. A device
    //! that cannot be opened records ERR_BAD_HANDLE, and errorString() gives
    //! the system's reason ("Permission denied", "Device or resource busy").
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
    bool adoptDevice(int descriptor);
    void signalClosing();
    void releaseDevice();
    bool readCommConfig(termios &image, const char *what);
    void writeCommConfig(int when, const char *what);
    void setModemLine(int line, bool set, const char *what);

    // Readers queue on it, and so does close(): a reader waits for input
    // holding only this lock, so the descriptor stays open under its poll().
    QRecursiveMutex readMutex;
    // Writers queue on it, so one write's bytes stay together while the port's
    // mutex is free for the readers during a wait for room.
    QRecursiveMutex writeMutex;
    // An eventfd that close() signals to end the waits of readers and writers.
    int wakeFd = -1;
    // Set while open() puts the stored settings into the image.
    bool applyingStoredSettings = false;
};

#endif
