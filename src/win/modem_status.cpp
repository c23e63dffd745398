// The modem-status inputs, as line-status bits.

#include "port_p.h"

using namespace winport;

namespace {

struct ModemLine
{
    DWORD modemStatus;
    ulong line;
};

constexpr ModemLine modemLines[] = {
    {MS_CTS_ON, LINE_CTS},
    {MS_DSR_ON, LINE_DSR},
    {MS_RING_ON, LINE_RI},
    {MS_RLSD_ON, LINE_DCD},
};

} // namespace

ulong Win_VarnSerialPort::lineStatus()
{
    ulong result = 0;
    // Stays zero for a closed or lost port, which therefore reports every line as off.
    DWORD word = 0;
    const VarnPortLock lock(mutex);
    if (d->deviceOpen() && !d->deviceLost && !GetCommModemStatus(Win_Handle, &word)) {
        word = 0;
        d->failedWithLoss(GetLastError());
    }
    // A word holding MS_CTS_ON and MS_RLSD_ON gives LINE_CTS | LINE_DCD; status bits outside the
    // table are dropped.
    for (const ModemLine &modemLine : modemLines) {
        if (word & modemLine.modemStatus)
            result |= modemLine.line;
    }
    return result;
}
