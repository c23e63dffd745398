#ifndef POSIX_VARNSERIALPORT_H
#define POSIX_VARNSERIALPORT_H

#include "varnserialbase.h"

#include <memory>

#include <sys/time.h>
#include <termios.h>

QT_BEGIN_NAMESPACE
class QFile;
QT_END_NAMESPACE

class Posix_VarnSerialPortPrivate;

/*!
 * \file posix_varnserialport.h
 * Posix_VarnSerialPort, the backend of the POSIX build; include
 * varnserialport.h, which names it VarnSerialPort's base.
 */

/*!
 * The termios backend of the POSIX build. The device is opened read-write in
 * raw mode, never as the controlling terminal, never created, and not
 * inherited across exec.
 *
 * Setters on an open port write the settings at once, after pending output
 * has drained and without discarding unread input; open() discards input that
 * arrived before it. A write the device refuses is said in a warning,
 * recorded as ERR_IO, and the getters then report what the device has.
 *
 * Polling mode: the read time-out bounds the wait of bytesAvailable() and of
 * a read for its first byte; 0 and negative values do not wait. A write
 * waits for room in the driver at most the time-out (500 ms when it is 0 or
 * less) each time the driver is full, then returns what went out, or -1 with
 * ERR_TIMEOUT when nothing did; a line that keeps taking bytes takes all of
 * them. No signal is emitted but errorOccurred().
 *
 * A pseudo-terminal (told by its device number) drops the character size
 * and the parity flag of every setting, and the port stores them anyway; on
 * any other terminal the settings are read back after each write, and a bit
 * the device did not keep is a refusal (a warning, ERR_IO, the getters
 * reporting the device).
 *
 * A device that went away (EIO on a hung-up terminal, ENXIO, ENODEV, or a
 * hang-up with nothing left to read) is said once with a warning and
 * errorOccurred(ERR_DEVICE_REMOVED); the notifiers stop, and every later
 * call fails at once without reaching the device, until close().
 *
 * EventDriven mode (the mode open() finds; setQueryMode() on an open port
 * takes effect at the next open()): the port reads the device as bytes
 * arrive and emits readyRead() from the event loop of the thread it lives in,
 * once per batch, never from inside its own emission and never after
 * close(). What it has read and announced is what bytesAvailable(),
 * canReadLine() and reads see; none of them waits. It reads ahead at most
 * readBufferSize() bytes (0: no limit); a full store stops reading until the
 * application reads, so the driver's buffer and flow control hold the far
 * end back. write() never waits: what the driver cannot take yet is kept, in
 * order, and written as room comes, from the event loop and during the
 * waits; bytesWritten() reports each batch that reached the driver, and the
 * reports add up to what write() accepted. When the far end never reads, the
 * kept bytes grow up to 64 MiB; a write that would keep more fails whole,
 * returning -1 with ERR_TX_FULL (ERR_NO_MEMORY when memory runs out), and
 * the port goes on working. dsrChanged() comes queued from a helper thread
 * where the driver has a modem-status wait (TIOCMIWAIT, seen through
 * TIOCGICOUNT); elsewhere (a pseudo-terminal) no thread is started and the
 * port says so once in a debug message. close() ends that thread's wait by
 * cancelling it: the library installs no signal handler, sends no signal and
 * leaves every signal's disposition to the application.
 *
 * The notifiers are created in the port's thread, and follow the port when
 * it moves to another thread: by open() when it runs there, otherwise
 * through that thread's event loop, once it runs (readyRead() comes from
 * that loop anyway). A port whose thread has no event loop gets its signals
 * only from waitForReadyRead() and waitForBytesWritten().
 *
 * No signal is emitted while the port holds any lock of its own, so a slot
 * may call anything on the port, and another thread may close it meanwhile.
 *
 * One port may be shared between threads: reads wait for input outside the
 * port's mutex, so writers and setters never wait for a reader's time-out;
 * Polling readers queue behind each other, and so do Polling writers. The
 * waits (waitForReadyRead(), waitForBytesWritten(), flush(), a break) hold no
 * lock another call needs, and nothing that can block in the kernel (a
 * drain before a setting or a break) runs under the port's mutex. close()
 * ends the waits at once (a read then fails with ERR_READ_FAILED,
 * bytesAvailable() answers 0, a write returns what it wrote, or -1, with
 * ERR_WRITE_FAILED, a waitFor...() call or sendBreak() returns false) and
 * closes the device once they have left. Each open port holds two
 * descriptors: the device's and an eventfd that close() signals; an
 * EventDriven port one more, the epoll set its output notifier watches.
 * Every descriptor is close-on-exec.
 *
 * Exclusive access is shared by a port and its copies: the last of them to
 * close gives the terminal back. A process that inherited an open port
 * through fork() may use and close it, but leaves the device's TIOCEXCL,
 * its output queue and the parent's modem-status thread alone.
 */
class VARNPORT_EXPORT Posix_VarnSerialPort : public VarnSerialBase
{
public:
    //! The default device, /dev/ttyS0, with the default settings.
    Posix_VarnSerialPort();
    //! A copy works on the same open device through a descriptor of its own.
    Posix_VarnSerialPort(const Posix_VarnSerialPort &s);
    //! The device \a name with the default settings, in query mode \a mode.
    explicit Posix_VarnSerialPort(const QString &name, QueryMode mode = Polling);
    //! The default device; each field of \a settings goes through its setter.
    explicit Posix_VarnSerialPort(const PortSettings &settings, QueryMode mode = Polling);
    //! The device \a name; each field of \a settings goes through its setter.
    Posix_VarnSerialPort(const QString &name, const PortSettings &settings,
                         QueryMode mode = Polling);
    //! Releases this port's device and works on the source's from then on.
    Posix_VarnSerialPort &operator=(const Posix_VarnSerialPort &s);
    //! Closes an open port first.
    ~Posix_VarnSerialPort() override;

    //! Prints its progress as debug messages. Returns true for an already open
    //! port, and also for a path that opens but is not a terminal. Writes the
    //! stored settings, time-out included, to the device in one go. A device
    //! that cannot be opened records ERR_BAD_HANDLE, and errorString() gives
    //! the system's reason ("Permission denied", "Device or resource busy").
    //! With exclusive access (the default) the device is taken with TIOCEXCL
    //! and a non-blocking flock(LOCK_EX); one that another port or program
    //! holds fails at once, errorString() saying so and naming the holder
    //! where /proc/locks tells.
    bool open(QIODevice::OpenMode mode) override;
    //! Gives the output the time-out (500 ms when it is 0 or less) to leave,
    //! in all: an EventDriven port hands its kept bytes to the driver
    //! meanwhile. The driver's own queue then has as long as it keeps
    //! shrinking, up to twice the time its bytes take at the line's speed
    //! more. What is left, kept or queued (TIOCOUTQ), is dropped with a
    //! warning that says how many bytes, the driver's queue by tcflush()
    //! before the descriptor closes, so that the driver's closing wait has
    //! nothing to hold close() for; and what went is reported with
    //! bytesWritten(). To let a slow line finish, wait for bytesToWrite() to
    //! reach 0 before close(). A copy that still shares the device, and a
    //! process that inherited it, drop only their own kept bytes.
    void close() override;
    //! The bytes waiting in the driver's receive queue; an EventDriven port
    //! adds those it has read and not yet handed out.
    qint64 size() const override;

    //! Stores the speed, substituting the platform's nearest one (with a
    //! warning) where it lacks it; writes it to an open device.
    void setBaudRate(BaudRateType baudRate) override;
    //! Linux: any rate, through termios2 (BOTHER) where no B constant names
    //! it. The device's read-back decides: a rate it refuses, or takes and
    //! runs another for, gives way to the previous one with a warning that
    //! names it. Other systems refuse a rate without a B constant.
    void setBaudRate(qint32 bitsPerSecond) override;
    //! An open port reads the speed back from the device (TCGETS2).
    qint32 baudRateValue() const override;
    //! Stores the bits per character and writes them to an open device.
    void setDataBits(DataBitsType dataBits) override;
    //! Stores the parity and writes it to an open device.
    void setParity(ParityType parity) override;
    //! Stores the stop bits and writes them to an open device.
    void setStopBits(StopBitsType stopBits) override;
    //! Stores the flow control and writes it to an open device.
    void setFlowControl(FlowType flow) override;
    void setTimeout(long millisec) override;

    //! EventDriven: hands the kept output to the driver for as long as some
    //! of it leaves within the time-out (500 ms when it is 0 or less); what
    //! stays is kept. Polling writes keep nothing.
    void flush() override;
    //! Polling: asks the driver's count first and waits, up to the read
    //! time-out, only when that count and the port's store are 0.
    //! EventDriven: never waits; the bytes announced by readyRead() and not
    //! yet read.
    qint64 bytesAvailable() override;
    //! What callers through a QIODevice pointer or a const port get: never
    //! waits and records no code. Polling: QIODevice's buffer, the port's
    //! store and the driver's input queue; EventDriven: the bytes announced
    //! (a read there takes nothing else).
    qint64 bytesAvailable() const override;
    //! The driver's output queue (TIOCOUTQ); an EventDriven port counts the
    //! bytes it keeps and those bytesWritten() has not reported yet, which
    //! are in that queue or already sent, in place of the queue when they
    //! are more.
    qint64 bytesToWrite() const override;
    //! A whole line in QIODevice's buffer or the port's store; a Polling
    //! port first moves what the driver holds into its store (a terminal
    //! cannot be peeked), where reads find it. Never waits.
    bool canReadLine() const override;
    //! True as soon as new bytes are there to read: bytes the driver holds
    //! that the port had not taken yet (a Polling port moves them into its
    //! store), or bytes an EventDriven port has not announced yet. Bytes the
    //! port already held do not end the wait, so
    //! `while (!port.canReadLine()) port.waitForReadyRead(ms);` sleeps until
    //! each next byte. In EventDriven mode it returns after readyRead() has
    //! been emitted for the new bytes: from the calling thread when the
    //! port's own notifier has not delivered it yet, never twice for the
    //! same batch (inside a readyRead() slot it returns true without emitting
    //! again). False after \a msecs with nothing new (-1 waits without
    //! limit, 0 looks once), at once on a closed port, and when close() ends
    //! the wait; lastError() is left as it was. Works in a thread with no
    //! event loop: an EventDriven port hands its kept bytes to the driver
    //! while it waits, and reports them with bytesWritten().
    bool waitForReadyRead(int msecs) override;
    //! Polling: true at once when a write since the last call gave the
    //! driver bytes (a Polling write returns once the driver has them),
    //! false at once otherwise. EventDriven: false at once when nothing
    //! waits to be written (bytesToWrite() is 0); otherwise true as soon as
    //! some bytes went to the driver, after bytesWritten() was emitted for
    //! them (from the calling thread when the event loop has not reported
    //! them yet). False after \a msecs (-1: no limit) or when close() ends
    //! the wait. Works in a thread with no event loop.
    bool waitForBytesWritten(int msecs) override;
    void ungetChar(char c) override;
    void translateError(ulong error) override;

    void setDtr(bool set = true) override;
    void setRts(bool set = true) override;
    ulong lineStatus() override;

    //! Read by the next open(); a port that shares its device takes neither
    //! TIOCEXCL nor the flock.
    void setExclusiveAccess(bool exclusive) override;
    //! TIOCSBRK, a wait (250 ms for 0 or less), TIOCCBRK: the duration
    //! tcsendbreak() gives is the driver's own. The break comes after the
    //! bytes written before it: an EventDriven port first hands its kept
    //! bytes over as flush() does, and refuses the break with ERR_TIMEOUT
    //! when they do not leave; bytes written during the break are kept until
    //! it ends. close() ends the break early, and it then returns false with
    //! ERR_INTERRUPTED.
    bool sendBreak(int milliseconds) override;
    //! TIOCSBRK or TIOCCBRK, after the kept bytes as sendBreak() does.
    bool setBreakEnabled(bool set = true) override;
    //! tcflush(); Input also drops the bytes an EventDriven port has read
    //! and QIODevice's buffer, Output the bytes the port keeps, and
    //! bytesWritten() reports nothing more of what was written before.
    bool clear(Directions directions = AllDirections) override;
    //! EventDriven: the read-ahead bound takes effect at once, and a port
    //! that stopped reading for a full store reads on when the new bound
    //! leaves room.
    void setReadBufferSize(qint64 size) override;

protected:
    //! Polling: reads from the device, waiting up to the read time-out for
    //! the first byte. EventDriven: takes what the port has read, at once.
    qint64 readData(char *data, qint64 maxSize) override;
    //! Writes to the device; returns the bytes accepted, -1 on failure.
    qint64 writeData(const char *data, qint64 maxSize) override;
    //! Delivers the DSR changes that the modem-status thread posts.
    bool event(QEvent *e) override;

    //! The device file while the port is open.
    QFile *Posix_File = nullptr;
    //! The terminal attributes the port writes to the device.
    termios Posix_CommConfig{};
    //! The time-out a wait counts down, taken from Posix_Copy_Timeout.
    timeval Posix_Timeout{};
    //! The stored read time-out.
    timeval Posix_Copy_Timeout{};

private:
    friend class Posix_VarnSerialPortPrivate;
    std::unique_ptr<Posix_VarnSerialPortPrivate> d;
};

#endif
