#ifndef WIN32_EMULATION_H
#define WIN32_EMULATION_H

// Control interface of the emulated Win32 driver. Tests use it to stage what a
// real machine would present (ports, devices, received bytes, modem lines,
// line errors, failing calls) and to read back what the code under test handed
// to the driver. None of this is a Win32 name.
//
// Where the platform leaves room, the driver does this:
// - WaitCommEvent with an empty event mask, or while another wait on the
//   handle is pending, fails at once with ERROR_INVALID_PARAMETER; it never
//   pends. SetCommMask, with any mask, completes a pending wait with an event
//   mask of 0 and forgets the events remembered under the old mask.
// - With the transmit side free a write goes out at once and raises
//   EV_TXEMPTY. While it is held (holdTransmit, SETXOFF, SETBREAK, or CTS/DSR
//   output flow with that line low) a plain write is queued in the driver and
//   returns at once, and an overlapped write pends until the side is free or
//   trickleTransmit() has let its last byte go.
//   A pending write whose total time-out passes ends successfully with what
//   was sent of it (nothing, unless trickleTransmit() let some go), and the
//   rest of its bytes leave the queue.
// - FlushFileBuffers returns once every byte written has gone out: while the
//   transmit side is held it waits until it is released, the port is removed
//   or the handle is closed, as Windows does.
// - Closing a handle cancels its pending I/O, discards bytes not yet sent and
//   lowers DTR and RTS. As on Windows, cancelled I/O (CancelIoEx, closing)
//   ends later, with ERROR_OPERATION_ABORTED, from another thread: its
//   OVERLAPPED and buffer must live until then. PurgeComm's abort flags end
//   pending I/O at once. The receive queue, the DCB and the time-outs belong
//   to the port and outlive its handles.
// - Opening a port and every SetCommState/SetCommConfig apply the DCB's line
//   control: ENABLE raises DTR or RTS, DISABLE lowers it (undoing an earlier
//   EscapeCommFunction), HANDSHAKE and RTS TOGGLE hand the line to the driver,
//   and EscapeCommFunction then refuses to move it (ERROR_INVALID_PARAMETER).
// - With fAbortOnError a line error ends pending reads and writes with
//   ERROR_OPERATION_ABORTED and refuses new ones until ClearCommError.
// - The input buffer is nominally 4096 bytes: RTS/DTR handshaking lowers the
//   line above three quarters and raises it below one half, EV_RX80FULL comes
//   at 80%. The queue itself never drops bytes. XON/XOFF characters in the
//   data are not interpreted.
// - Only events are waitable, and named events are refused.
// - SetupDiGetClassDevsW lists the devices for the COM-port interface GUID
//   with DIGCF_DEVICEINTERFACE and no enumerator (all devices are present);
//   any other query gives an empty set.
// - LoadLibraryW knows only cfgmgr32.dll (in any case), GetProcAddress finds
//   its two notification calls there and nothing else (ERROR_PROC_NOT_FOUND),
//   FreeLibrary accepts that module; staged failures apply to each. Device
//   notifications: cfgmgr32.h.
// - Control calls that name a port that is not registered throw
//   std::invalid_argument.

#include "windows.h"
#include "setupapi.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Exported from the layer's shared library, whatever the including target's
// default visibility.
#pragma GCC visibility push(default)

namespace win32emu {

// Forget every port, device, handle count, staged failure and the OS version.
// Pending I/O ends at once, aborted, as if its handle had been closed and the
// cancellation had completed; old handles stay invalid.
void reset();

// COM ports, by the name handed to CreateFileA ("COM1"). As device names do,
// it matches without regard to case and also with the "\\.\" prefix.
void addPort(const std::string &name);
// Removing an open port makes pending and later I/O on its handles fail
// with ERROR_BAD_COMMAND (pending overlapped operations complete with it).
void removePort(const std::string &name);

// Receive side: bytes arrive in the driver's input queue; raises EV_RXCHAR.
void pushReceived(const std::string &port, const std::string &bytes);
// Transmit side: everything written so far and not yet taken.
std::string takeTransmitted(const std::string &port);
// While held, writes queue in the driver and overlapped writes stay pending;
// releasing completes them and raises EV_TXEMPTY. Not held: a write goes out
// at once and raises EV_TXEMPTY.
void holdTransmit(const std::string &port, bool held);
// A slow line: while the transmit side is held, lets up to `bytes` of the
// output queue go out, oldest first. A write whose last byte went completes;
// the one it went part-way into stays pending. EV_TXEMPTY comes once the
// queue is empty. Returns the bytes that went.
std::size_t trickleTransmit(const std::string &port, std::size_t bytes);

// A driver that does not keep a line setting: SetCommState and
// SetCommConfig succeed, yet the named DCB member ("BaudRate", "ByteSize",
// "Parity", "StopBits", "fOutxCtsFlow", "fRtsControl", "fOutX", "fInX")
// keeps the value it had. Any other name throws std::invalid_argument.
void keepDcbField(const std::string &port, const std::string &field);

// Modem-status inputs. A change of DSR raises EV_DSR.
void setModemLines(const std::string &port, bool cts, bool dsr, bool ring, bool rlsd);
// OR the CE_* bits into the error mask that ClearCommError reports and clears.
void raiseLineErrors(const std::string &port, DWORD ceMask);
// Raise events directly (for one wait reporting several bits at once).
void raiseEvents(const std::string &port, DWORD evMask);

// Make the named Win32 call ("SetCommMask", "ReadFile", ...) fail the next
// `times` calls with `error` (GetLastError() then reports it; the registry
// calls return it instead). A failed call changes nothing. `times` <= 0
// withdraws a staged failure. GetLastError and SetLastError cannot fail and
// are not counted.
void failNext(const std::string &function, DWORD error, int times = 1);
// The same after `successes` calls of it have succeeded.
void failAfter(const std::string &function, int successes, DWORD error, int times = 1);
// How often the named Win32 call has been made since reset().
int callCount(const std::string &function);

// The driver's view of a port, as the code under test last set it.
DCB dcb(const std::string &port);
COMMTIMEOUTS timeouts(const std::string &port);
DWORD eventMask(const std::string &port);
bool dtr(const std::string &port);
bool rts(const std::string &port);
// True while the line is held in the break condition.
bool breakOn(const std::string &port);
bool isOpen(const std::string &port);
// True while a WaitCommEvent on the port is pending.
bool waitPending(const std::string &port);
// Reads and writes on the port's handle that have not completed yet.
int pendingReads(const std::string &port);
int pendingWrites(const std::string &port);

// Enumerated devices, listed by SetupAPI in the order added.
struct Device
{
    bool hasFriendlyName = true;
    std::wstring friendlyName;
    std::wstring physName;
    std::wstring enumName;
    bool hasPortName = true;
    // Raw bytes of the "PortName" registry value; empty means portName + NUL.
    std::wstring portName;
    std::vector<unsigned char> rawPortNameValue;
    bool openKeyFails = false;
    // Extra bytes the interface detail reports beyond the minimal record.
    std::size_t extraDetailBytes = 0;
    // Raw bytes of a string property, by SPDRP_ code, in place of its text:
    // any length, with or without a NUL.
    std::map<DWORD, std::vector<unsigned char>> rawProperties;
    // Sizes the size queries report in place of the true ones, as when a
    // value changes between the query and the read, which then needs the
    // true size: of a property (by SPDRP_ code), of "PortName", and of the
    // interface detail.
    std::map<DWORD, DWORD> reportedPropertySizes;
    std::optional<DWORD> reportedPortNameSize;
    std::optional<DWORD> reportedDetailSize;
    // SetupDiGetDeviceInstanceIdW; empty means ROOT\PORTS\ and the device's
    // four-digit place in the list, as for a port without a bus.
    std::wstring instanceId;
    // SPDRP_MFG and SPDRP_DEVICEDESC; empty means the device has none, and
    // the read fails with ERROR_INVALID_DATA.
    std::wstring manufacturer;
    std::wstring description;
};
void addDevice(const Device &device);
void removeDevices();
// A device plugged in and pulled out while the program runs: the list
// changes and the device-interface notifications of cfgmgr32.h run (see
// there). unplugDevice() takes out the first device of that port name and
// throws std::invalid_argument when there is none.
void plugDevice(const Device &device);
void unplugDevice(const std::wstring &portName);
// Notification registrations made and not yet unregistered.
int notificationRegistrations();

void setOsVersion(DWORD major, DWORD minor, DWORD platformId);

// Handles (files, events, device sets, registry keys) created and not yet
// closed. CloseHandle on a handle that is not live fails with
// ERROR_INVALID_HANDLE and is counted by invalidCloses().
int liveHandles();
int invalidCloses();

} // namespace win32emu

#pragma GCC visibility pop

#endif
