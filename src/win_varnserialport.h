#ifndef WIN_VARNSERIALPORT_H
#define WIN_VARNSERIALPORT_H

#include "varnserialbase.h"

#include <QtCore/QThread>

#include <atomic>
#include <memory>

#include <windows.h>

class Win_VarnSerialPort;
class Win_VarnSerialPortPrivate;

/*!
 * \file win_varnserialport.h
 * Win_VarnSerialPort, the backend of the Windows build; include
 * varnserialport.h, which names it VarnSerialPort's base.
 */

/*!
 * The monitor thread of a Windows port: it watches the port's communication
 * events and turns them into the port's signals. It runs only while its port
 * is open in EventDriven mode; the port owns it, starts it in open() and
 * stops and joins it in close().
 */
class Win_VarnSerialThread : public QThread
{
    friend class Win_VarnSerialPortPrivate;

public:
    explicit Win_VarnSerialThread(Win_VarnSerialPort *vsp);

    //! Asks the loop to end and wakes its pending wait; does not wait.
    void stop();

protected:
    void run() override;

private:
    Win_VarnSerialPort *vsp;
    std::atomic<bool> terminate{false};
};

/*!
 * The Win32 backend of the Windows build. The port name goes to the system
 * unchanged ("COM1"; "\\.\COM10" for ports above 9). Setters store their
 * value whatever the state and write the device configuration at once on an
 * open port; 50 to 200 baud become 110, 1800 becomes 1200 and 76800 becomes
 * 57600, with a warning, and settings POSIX cannot honour are accepted with a
 * portability warning. A number outside its enumeration is ignored with a
 * warning.
 *
 * The device is opened for overlapped I/O in both modes, so a read waiting
 * for input holds only the port's read lock: writes and setters from other
 * threads go on meanwhile, as on a full-duplex line.
 *
 * In EventDriven mode a monitor thread (Win_VarnSerialThread) emits
 * readyRead() when bytes arrive, bytesWritten() with the sum of the bytes of
 * the writes that have completed since the last report (when a write
 * completes, and when the transmit buffer drains; never with 0), and
 * dsrChanged() when DSR changes. The signals are emitted on the monitor
 * thread; readyRead() and bytesWritten() are never emitted again while one
 * of them is being delivered: what comes meanwhile follows once it returns.
 * No signal, aboutToClose() included, is emitted while the port holds any
 * lock of its own, so a slot connected directly may call into the port
 * whatever other threads do meanwhile, close() included. errorOccurred()
 * comes in the port's own thread (queued from the monitor's).
 *
 * A device that went away (ERROR_BAD_COMMAND, ERROR_DEVICE_REMOVED,
 * ERROR_DEVICE_NOT_CONNECTED, ERROR_NOT_READY, ERROR_BROKEN_PIPE, or an
 * ERROR_OPERATION_ABORTED the port did not cause, from a driver that no
 * longer answers) is said once with a warning and
 * errorOccurred(ERR_DEVICE_REMOVED): the monitor ends, and every later call
 * fails at once without reaching the device, until close(). The monitor
 * asks the device for its state after each second of waiting, for drivers
 * that leave its wait pending when the device goes.
 *
 * Read buffer: the library reads nothing ahead on Windows. The monitor only
 * announces what the driver holds, and reads go to ReadFile for what is in
 * the driver's input queue; bytes that the application has not read stay
 * there, and with hardware or XON/XOFF flow control the driver holds the far
 * end back when that queue fills. Only canReadLine() and waitForReadyRead(),
 * which cannot peek into the driver, move what it holds into a store of the
 * port, from which reads take first. So setReadBufferSize() is not
 * overridden: readBufferSize() returns the value stored, which bounds
 * nothing on Windows. (A port opened without Unbuffered also has QIODevice's
 * own buffer, which only the application's reads fill.)
 */
class VARNPORT_EXPORT Win_VarnSerialPort : public VarnSerialBase
{
    Q_OBJECT
    friend class Win_VarnSerialThread;
    friend class Win_VarnSerialPortPrivate;

public:
    //! The default device, COM1, with the default settings.
    Win_VarnSerialPort();
    //! Shares the source's open device; the device is closed when the last
    //! port sharing it lets go. Events stay with the port that opened it.
    Win_VarnSerialPort(const Win_VarnSerialPort &s);
    //! The device \a name with the default settings, in query mode \a mode.
    explicit Win_VarnSerialPort(const QString &name, QueryMode mode = Polling);
    //! The default device; each field of \a settings goes through its setter.
    explicit Win_VarnSerialPort(const PortSettings &settings, QueryMode mode = Polling);
    //! The device \a name; each field of \a settings goes through its setter.
    Win_VarnSerialPort(const QString &name, const PortSettings &settings,
                       QueryMode mode = Polling);
    //! Closes this port first, then shares the source's device.
    Win_VarnSerialPort &operator=(const Win_VarnSerialPort &s);
    //! Closes an open port as close() does, bounded alike, and stops its
    //! monitor first.
    ~Win_VarnSerialPort() override;

    //! Returns false for a port that is already open (POSIX returns true),
    //! and prints a warning when the event mask cannot be set.
    bool open(QIODevice::OpenMode mode) override;
    //! Waits for the output for the time-out as a whole (500 ms when the
    //! time-out is 0 or less), however it moves meanwhile, and drops what is
    //! still unsent then, with a warning that says how much; ends the reads
    //! and writes other threads are waiting on; stops and joins the monitor
    //! (unless called on it); closes. aboutToClose() comes last, with none
    //! of the port's locks held.
    void close() override;
    //! Waits while the line takes the output, for as long as some of it
    //! leaves within the time-out (500 ms when the time-out is 0 or less):
    //! on a slow line this may take long. Drops nothing.
    void flush() override;
    //! The driver's input queue and the port's store.
    qint64 size() const override;
    //! Never waits: the driver's input queue, the port's store and
    //! QIODevice's buffer. A line error reported by the driver is kept in
    //! lastError(); -1 with ERR_IO when the driver cannot be asked.
    qint64 bytesAvailable() override;
    //! What callers through a QIODevice pointer or a const port get: the same
    //! count, 0 for the driver when it cannot be asked, recording no code.
    qint64 bytesAvailable() const override;
    //! A whole line in QIODevice's buffer or the port's store, after moving
    //! what the driver holds into the store (the driver cannot be peeked);
    //! a read in progress on another thread takes those bytes itself.
    bool canReadLine() const override;
    //! The bytes the driver has not sent yet: its output queue, or the
    //! writes still in flight where it counts them apart.
    qint64 bytesToWrite() const override;
    //! True as soon as new bytes are there to read: bytes in the driver's
    //! queue, which it moves into the port's store. Bytes the port holds
    //! already do not end the wait, so
    //! `while (!port.canReadLine()) port.waitForReadyRead(ms);` sleeps until
    //! each next byte. In EventDriven mode, when none were there at the
    //! call, once the monitor has emitted readyRead() for new ones. False
    //! after msecs (-1: no limit) with nothing new, at once on a closed
    //! port, and when close() ends the wait. Works on a thread with no event
    //! loop.
    bool waitForReadyRead(int msecs) override;
    //! Polling: true at once when a write since the last call gave the
    //! driver bytes (a Polling write returns once sent), false at once
    //! otherwise. EventDriven: false at once when nothing waits to be
    //! written (bytesToWrite() is 0); otherwise true once the monitor has
    //! emitted bytesWritten(), false after msecs (-1: no limit) or when
    //! close() ends the wait.
    bool waitForBytesWritten(int msecs) override;
    void ungetChar(char c) override;
    void translateError(ulong error) override;

    //! Stores the speed, substituting the platform's nearest one (with a
    //! warning) where it lacks it; writes it to an open device.
    void setBaudRate(BaudRateType baudRate) override;
    //! Any rate DCB::BaudRate carries. The device's read-back decides: a
    //! rate it refuses, or takes and runs another for, gives way to the
    //! previous one with a warning that names it.
    void setBaudRate(qint32 bitsPerSecond) override;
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

    void setDtr(bool set = true) override;
    void setRts(bool set = true) override;
    ulong lineStatus() override;

    //! Windows opens a serial port for one program at a time: turning
    //! exclusive access off is refused with a warning.
    void setExclusiveAccess(bool exclusive) override;
    //! SetCommBreak, a wait, ClearCommBreak.
    bool sendBreak(int milliseconds) override;
    bool setBreakEnabled(bool set = true) override;
    //! PurgeComm, ending the transfers in flight in those directions; Input
    //! also drops what QIODevice has buffered.
    bool clear(Directions directions = AllDirections) override;

protected:
    //! Reads from the driver's input queue (ReadFile), within the read
    //! time-out.
    qint64 readData(char *data, qint64 maxSize) override;
    //! Writes to the device; returns the bytes accepted, -1 on failure. A
    //! Polling write waits for room (output held by flow control, say) at
    //! most the time-out as a whole, 500 ms when it is 0 or less, then
    //! returns what went out, or -1 with ERR_TIMEOUT when none did.
    qint64 writeData(const char *data, qint64 maxSize) override;

    //! One pass of the monitor thread: waits for a communication event and
    //! emits the signals it calls for.
    void monitorCommEvent();
    //! Ends the monitor's pending wait for a communication event by
    //! clearing the event mask.
    void terminateCommWait();

    //! The device handle while the port is open.
    HANDLE Win_Handle = INVALID_HANDLE_VALUE;
    //! The overlapped record of the monitor's wait for events.
    OVERLAPPED overlap{};
    //! The device configuration the port writes.
    COMMCONFIG Win_CommConfig{};
    //! The time-outs the port writes to the device.
    COMMTIMEOUTS Win_CommTimeouts{};
    //! The monitor thread of an EventDriven port.
    std::unique_ptr<Win_VarnSerialThread> overlapThread;

private:
    void init();

    // Everything else the port keeps.
    std::unique_ptr<Win_VarnSerialPortPrivate> d;
};

#endif
