#ifndef VARNSERIALBASE_H
#define VARNSERIALBASE_H

#include "varnport_global.h"

#include <QtCore/QIODevice>
#include <QtCore/QString>

#include <memory>

QT_BEGIN_NAMESPACE
class QRecursiveMutex;
QT_END_NAMESPACE

class VarnSerialBasePrivate;

/*!
 * \file varnserialbase.h
 * The settings vocabulary shared by both builds and the abstract serial
 * device VarnSerialBase.
 */

/*!
 * Line speed. The values are fixed: applications store and compare them.
 *
 * Not every speed exists on every platform. The POSIX build substitutes 9600
 * for 14400, 38400 for 56000, 57600 for 76800 and 115200 for 128000 and
 * 256000; the Windows build substitutes 110 for 50 to 200, 1200 for 1800 and
 * 57600 for 76800. Each build warns, on an open port, about speeds the other
 * build lacks.
 */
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
    BAUD256000,
    // Today's speeds, each exact on Linux and on Windows.
    BAUD230400,
    BAUD460800,
    BAUD500000,
    BAUD576000,
    BAUD921600,
    BAUD1000000,
    BAUD1152000,
    BAUD1500000,
    BAUD2000000,
    BAUD2500000,
    BAUD3000000,
    BAUD3500000,
    BAUD4000000
};

//! Bits per character.
enum DataBitsType : quint32 { DATA_5 = 0, DATA_6, DATA_7, DATA_8 };

/*!
 * Parity. POSIX refuses mark parity and carries space parity as one more data
 * bit (so it needs 7 or fewer data bits); Windows sets both and warns.
 */
enum ParityType : quint32 { PAR_NONE = 0, PAR_ODD, PAR_EVEN, PAR_MARK, PAR_SPACE };

/*!
 * Stop bits. 1.5 stop bits exist only on Windows and only with 5 data bits;
 * 2 stop bits cannot be used with 5 data bits.
 */
enum StopBitsType : quint32 { STOP_1 = 0, STOP_1_5, STOP_2 };

//! Flow control: none, RTS/CTS handshake, or XON/XOFF characters.
enum FlowType : quint32 { FLOW_OFF = 0, FLOW_HARDWARE, FLOW_XONXOFF };

/*!
 * The line settings of a port. A port constructor does not store the record
 * as a whole: it hands each field to the matching setter, so the platform's
 * substitutions and refusals apply to each.
 *
 * A port made without a record starts from {BAUD115200, DATA_8, PAR_NONE,
 * STOP_1, FLOW_HARDWARE, 500}: 115200 baud, 8N1, RTS/CTS flow control and a
 * 500 ms read time-out, on both builds.
 */
struct PortSettings
{
    BaudRateType BaudRate;    //!< line speed (BAUD115200 by default)
    DataBitsType DataBits;    //!< bits per character (DATA_8)
    ParityType Parity;        //!< parity (PAR_NONE)
    StopBitsType StopBits;    //!< stop bits (STOP_1)
    FlowType FlowControl;     //!< flow control (FLOW_HARDWARE)
    //! Read time-out in milliseconds (500 by default); 0 and negative
    //! values make reads return at once with what has arrived.
    qint32 Timeout_Millisec;
};

/*!
 * The line settings of \a settings in words, for people to read: speed,
 * frame (data bits, parity N/O/E/M/S, stop bits) and flow control, as in
 * "9600 baud, 8N1, no flow control". The time-out is left out. A value
 * outside its enumeration shows as "?" in the frame, as "unknown speed 99"
 * or as "unknown flow control 7".
 */
VARNPORT_EXPORT QString describeSettings(const PortSettings &settings);

//! \name Codes reported by lastError() (5 is never reported)
//! @{
constexpr ulong ERR_NONE = 0;          //!< no error recorded
constexpr ulong ERR_BAD_HANDLE = 1;    //!< the device is not open or not valid, is no terminal, or refused the mode
constexpr ulong ERR_NO_MEMORY = 2;     //!< memory ran out
constexpr ulong ERR_INTERRUPTED = 3;   //!< a system call was interrupted by a signal, or close() cut a break short
constexpr ulong ERR_TIMEOUT = 4;       //!< nothing arrived, or nothing left, within the time-out
constexpr ulong ERR_BREAK = 6;         //!< the driver saw a break condition
constexpr ulong ERR_FRAMING = 7;       //!< the driver saw a framing error
constexpr ulong ERR_IO = 8;            //!< the device or driver reported an I/O error
constexpr ulong ERR_OVERRUN = 9;       //!< character buffer overrun: the next character was lost
constexpr ulong ERR_RX_OVERFLOW = 10;  //!< the receive buffer overflowed
constexpr ulong ERR_RX_PARITY = 11;    //!< the driver saw a parity error
constexpr ulong ERR_TX_FULL = 12;      //!< the transmit buffer was full
constexpr ulong ERR_READ_FAILED = 13;  //!< a read failed
constexpr ulong ERR_WRITE_FAILED = 14; //!< a write failed
//! The device went away (unplugged, or the far end of a pseudo-terminal
//! hung up): every later call fails at once with this code until close().
constexpr ulong ERR_DEVICE_REMOVED = 15;
//! @}

//! \name Bits of lineStatus(); RTS, DTR, ST and SR are reported only by POSIX
//! @{
constexpr ulong LINE_CTS = 0x01; //!< clear to send
constexpr ulong LINE_DSR = 0x02; //!< data set ready
constexpr ulong LINE_DCD = 0x04; //!< data carrier detect
constexpr ulong LINE_RI = 0x08;  //!< ring indicator
constexpr ulong LINE_RTS = 0x10; //!< request to send, as this side drives it
constexpr ulong LINE_DTR = 0x20; //!< data terminal ready, as this side drives it
constexpr ulong LINE_ST = 0x40;  //!< secondary transmit
constexpr ulong LINE_SR = 0x80;  //!< secondary receive
//! @}

/*!
 * The serial device both backends implement, and the type through which an
 * application can hold any port. It is a sequential QIODevice: read() and
 * write() end in the backend.
 *
 * Operations that touch the device hold the port's recursive mutex, except
 * that a read waits for input outside it, so one port may be shared between
 * threads and a writer never waits for a reader's time-out; open it
 * Unbuffered then, since QIODevice's own read buffer lies outside that lock. Nothing is thrown: operations
 * report through their results and record a code that lastError() returns.
 * Refusals, substitutions and portability warnings go to qWarning().
 *
 * Defaults: a port is made on "/dev/ttyS0" (POSIX) or "COM1" (Windows)
 * unless given a name, at 115200 baud, 8N1, with RTS/CTS flow control, a
 * 500 ms read time-out, exclusive access, in Polling mode and without a
 * read-buffer limit.
 *
 * Port names: on POSIX an absolute path is opened as it is, and a relative
 * name ("ttyUSB0", "serial/by-id/usb-...-if00-port0") below the device root,
 * /dev or the directory in VARNPORT_DEV_ROOT. A relative name with a ".."
 * component is refused by open() (ERR_BAD_HANDLE, and errorString() says
 * why): a name taken from configuration must not reach files outside the
 * root. portName() keeps the name as it was given. On Windows a name is a
 * COM name ("COM1", "COM10") or a device path.
 *
 * Differences from QIODevice, kept on purpose, and what to write instead:
 *
 * | call | what the port does | instead |
 * |---|---|---|
 * | atEnd() | true while received bytes wait: the opposite of QIODevice's sense | size() == 0 for "nothing waiting"; QTextStream::atEnd() on a port stops at once while bytes wait, so loop on canReadLine() and waitForReadyRead() |
 * | bytesAvailable(), non-const | Polling: waits up to the read time-out when nothing is there, then -1 with ERR_TIMEOUT | `while (port.bytesAvailable()) data += port.readAll();` never ends: test `> 0`, or wait with waitForReadyRead() |
 * | bytesAvailable() const, through a QIODevice pointer or a const port | what a read can take now (QIODevice's buffer, the port's store, in Polling mode the driver's queue); never waits | nothing to change |
 * | waitForReadyRead() | true for new bytes only; bytes the port holds do not end it | `while (!port.canReadLine() && port.waitForReadyRead(ms)) {}` |
 * | waitForBytesWritten(), Polling | true at once when a write since the last wait reached the driver | nothing to change |
 * | readLine(char *, qint64) | only what has arrived: part of a line on a slow line | call it once canReadLine() is true |
 *
 * Which bytesAvailable() a call reaches is the compiler's choice: on a port
 * that is not const the waiting one, through QIODevice or a const port
 * (std::as_const(port).bytesAvailable()) the other.
 */
class VARNPORT_EXPORT VarnSerialBase : public QIODevice
{
    Q_OBJECT

public:
    /*!
     * How the application learns of incoming data. Polling: it calls
     * bytesAvailable() and reads. EventDriven: the port emits readyRead(),
     * bytesWritten() and dsrChanged(), from the event loop of its thread on
     * POSIX and from a monitor thread on Windows. open() reads the mode.
     */
    enum QueryMode : quint32 { Polling = 0, EventDriven = 1 };

    //! The sides of the line that clear() empties.
    enum Direction : quint32 { Input = 0x1, Output = 0x2, AllDirections = Input | Output };
    //! A set of Direction values.
    Q_DECLARE_FLAGS(Directions, Direction)

    //! A port on the build's default device: "/dev/ttyS0" (POSIX), "COM1" (Windows).
    VarnSerialBase();
    //! A port on the device \a name; nothing is opened yet.
    explicit VarnSerialBase(const QString &name);
    //! Releases the mutex; the backend has closed the device by then.
    ~VarnSerialBase() override;

    //! Always true: a serial line is a stream without positions.
    bool isSequential() const override;
    //! Opens the device read-write, whatever \a mode says, and applies the
    //! stored settings; the port then reports \a mode.
    bool open(QIODevice::OpenMode mode) override = 0;
    //! Closes the device; each backend says what becomes of unsent output.
    void close() override = 0;
    //! Bytes waiting in the driver's receive queue; 0 on a closed port.
    qint64 size() const override = 0;
    //! True while received bytes wait in the driver's queue or the port's
    //! store (size() != 0): the opposite of QIODevice's sense.
    bool atEnd() const override;

    //! Resets the settings to their defaults and marks the port not open.
    virtual void construct();
    //! The device the next open() uses; an open device stays open. On
    //! POSIX a relative name lies below the device root (see the class).
    virtual void setPortName(const QString &name);
    //! The device name as it was given, relative or not.
    virtual QString portName() const;
    //! Stored only: Windows reads it in open() and at each read and write.
    virtual void setQueryMode(QueryMode mechanism);
    //! The stored query mode (Polling until set).
    QueryMode queryMode() const;

    /*!
     * \name Line settings
     * Each setter stores its value under the platform's rules, open or not,
     * and changes the device only while the port is open; its warnings are
     * printed only then. A value outside its enumeration is refused with a
     * warning, open or not, and nothing is stored or written.
     */
    //@{
    //! Sets the line speed; a speed the platform lacks is substituted or
    //! refused with a warning (see #BaudRateType).
    virtual void setBaudRate(BaudRateType baudRate) = 0;
    //! Any speed, in bits per second, beside the enumeration: exact on
    //! Linux (termios2) and on Windows (DCB::BaudRate). A rate the device
    //! does not take leaves the previous one in place, with a warning that
    //! names it; a rate of 0 or less is refused so. baudRate() names the
    //! speed where an enumerator does and keeps its value otherwise.
    virtual void setBaudRate(qint32 bitsPerSecond) = 0;
    //! The stored speed as an enumerator (BAUD115200 until set).
    virtual BaudRateType baudRate() const;
    //! The speed in bits per second: on an open port what the device runs
    //! at, read back from it; on a closed one what open() will apply.
    virtual qint32 baudRateValue() const = 0;
    //! Sets the bits per character; a combination the platform refuses
    //! with the stop bits or the parity is refused with a warning.
    virtual void setDataBits(DataBitsType dataBits) = 0;
    //! The stored bits per character (DATA_8 until set).
    virtual DataBitsType dataBits() const;
    //! Sets the parity (see #ParityType for what each platform takes).
    virtual void setParity(ParityType parity) = 0;
    //! The stored parity (PAR_NONE until set).
    virtual ParityType parity() const;
    //! Sets the stop bits (see #StopBitsType for what each platform takes).
    virtual void setStopBits(StopBitsType stopBits) = 0;
    //! The stored stop bits (STOP_1 until set).
    virtual StopBitsType stopBits() const;
    //! Sets the flow control: none, RTS/CTS or XON/XOFF.
    virtual void setFlowControl(FlowType flow) = 0;
    //! The stored flow control (FLOW_HARDWARE until set).
    virtual FlowType flowControl() const;
    //! The read time-out: how long bytesAvailable() waits (POSIX) and how
    //! long a read may take (both builds). 0 and negative values: do not
    //! wait, return at once with what has arrived (both builds).
    //! The time-out is stored as a qint32: longer or more negative values
    //! are clamped to its range. The default is 500 ms.
    virtual void setTimeout(long millisec) = 0;
    //! The stored read time-out in milliseconds, as setTimeout() clamped it;
    //! 500 until set.
    long timeout() const;
    //@}

    //! Hands buffered output to the driver (POSIX) or waits until it is sent (Windows).
    virtual void flush() = 0;
    //! Bytes readable now: the driver's count, the port's store and
    //! QIODevice's buffer. On POSIX (Polling) it waits up to the read
    //! time-out for input first and returns -1 with ERR_TIMEOUT when none
    //! came; -1 also reports a failed query. A closed port answers 0.
    virtual qint64 bytesAvailable() = 0;
    //! QIODevice's virtual, which each backend overrides: what a read can
    //! take now, without waiting. Reached through QIODevice and on a const
    //! port.
    using QIODevice::bytesAvailable;
    //! Meaningless on an unbuffered serial device: only prints a warning.
    virtual void ungetChar(char c) = 0;
    //! Reads one line of at most \a maxSize - 1 bytes into \a data, a byte
    //! at a time, keeping the newline and adding a NUL. Bytes after the
    //! newline stay unread. Returns the bytes stored, 0 when nothing is
    //! waiting, -1 when \a maxSize is below 2.
    virtual qint64 readLine(char *data, qint64 maxSize);
    //! QIODevice's line read into a QByteArray, with the same result.
    //! Without \a maxSize the array grows with the line instead of
    //! reserving QIODevice's 16 KiB for every line.
    QByteArray readLine(qint64 maxSize = 0);
    //! The code of the last recorded outcome (ERR_*); errorString() explains it.
    virtual ulong lastError() const;
    //! Records the code for a platform error: an errno value on POSIX, a
    //! ClearCommError mask on Windows. Values without a code change nothing.
    virtual void translateError(ulong error) = 0;

    //! Raises (true) or drops (false) DTR on an open port.
    virtual void setDtr(bool set = true) = 0;
    //! Raises (true) or drops (false) RTS on an open port.
    virtual void setRts(bool set = true) = 0;
    //! The modem lines as LINE_* bits; 0 on a closed port or a failed query.
    virtual ulong lineStatus() = 0;

    /*!
     * \name Exclusive access, break and purge
     * On a closed port sendBreak(), setBreakEnabled() and clear() do
     * nothing, return false and record ERR_BAD_HANDLE; a failure records a
     * code and says what failed.
     */
    //@{
    //! Whether open() takes the device for this port alone (the default).
    //! Windows always opens a serial port so; POSIX takes TIOCEXCL and an
    //! flock(), and a device another program holds fails open() at once,
    //! saying so in errorString(). Read by the next open().
    virtual void setExclusiveAccess(bool exclusive) = 0;
    //! Whether the next open() takes the device for this port alone.
    bool exclusiveAccess() const;
    //! Holds the line in the break condition for about \a milliseconds
    //! (where the platform can time it; 0 or less: the platform's default
    //! of about 250 ms), then releases it. Returns when done.
    virtual bool sendBreak(int milliseconds) = 0;
    //! Holds the line in the break condition (true) until released (false).
    virtual bool setBreakEnabled(bool set = true) = 0;
    //! Drops what waits in the given directions: the driver's queues and
    //! what the library itself keeps.
    virtual bool clear(Directions directions = AllDirections) = 0;
    //@}

    /*!
     * \name Read buffer
     * The most bytes an EventDriven port reads from the driver ahead of the
     * application; 0, the default, sets no limit. When the port holds that
     * many it stops reading until the application reads, so the driver's
     * own buffer fills and flow control holds the far end back. Polling
     * ports read ahead only what canReadLine() and waitForReadyRead() move
     * out of the driver; see each backend for what it buffers. Negative
     * values count as 0.
     */
    //@{
    //! Sets the read-ahead bound of an EventDriven port (0: no limit).
    virtual void setReadBufferSize(qint64 size);
    //! The stored read-ahead bound (0 until set).
    qint64 readBufferSize() const;
    //@}

Q_SIGNALS:
    //! DSR changed; \a status is true when it is now on (EventDriven only; on
    //! POSIX where the driver can wait for modem-line changes).
    void dsrChanged(bool status);
    //! An operation recorded the failure \a error (what lastError() now
    //! says), or the device was lost (ERR_DEVICE_REMOVED, said once). Emitted
    //! in the port's thread with none of the port's locks held: at once when
    //! the failure was recorded there, queued when elsewhere (another
    //! thread's call, the Windows monitor).
    void errorOccurred(ulong error);

protected:
    //! QIODevice::read() ends here: the backend reads from the device.
    qint64 readData(char *data, qint64 maxSize) override = 0;
    //! QIODevice::write() ends here: the backend writes to the device.
    qint64 writeData(const char *data, qint64 maxSize) override = 0;
    //! Delivers errorOccurred() for failures recorded in other threads.
    bool event(QEvent *e) override;

    //! Records a code for lastError() and its text for errorString().
    void setLastError(ulong code);
    //! Stores what exclusiveAccess() reports, for the backends'
    //! setExclusiveAccess().
    void storeExclusiveAccess(bool exclusive);

    //! The port's recursive lock, held by the operations that touch the device.
    QRecursiveMutex *mutex = nullptr;
    //! The device name as given to the constructor or setPortName().
    QString port;
    //! The stored line settings, as the setters left them.
    PortSettings Settings;
    //! The code lastError() returns.
    ulong lastErr = ERR_NONE;
    //! The stored query mode.
    QueryMode _queryMode = Polling;

private:
    std::unique_ptr<VarnSerialBasePrivate> basePrivate;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(VarnSerialBase::Directions)

#endif
