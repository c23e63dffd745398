// SetCommState on the rig: the termios Wine asks the terminal for (as the
// shim recorded it), what GetCommState gives back, the DCB contents that
// Wine refuses or changes, and what GetCommProperties claims of them.
#include "raw_test.h"

#include "../host_termios.h"

namespace {

using namespace host_termios;

constexpr unsigned long line_bits = csize | cstopb | parenb | parodd | cmspar | crtscts;
constexpr unsigned long flow_bits = ixon | ixoff;

void check_field(const std::string &name, const char *field, unsigned long want, unsigned long got)
{
    CHECK(name + ": GetCommState " + field + " " + std::to_string(got) + ", expected " + std::to_string(want),
          got == want);
}

void check_same_line(const std::string &name, const DCB &want, const DCB &got)
{
    check_field(name, "BaudRate", want.BaudRate, got.BaudRate);
    check_field(name, "ByteSize", want.ByteSize, got.ByteSize);
    check_field(name, "Parity", want.Parity, got.Parity);
    check_field(name, "StopBits", want.StopBits, got.StopBits);
    check_field(name, "fOutxCtsFlow", want.fOutxCtsFlow, got.fOutxCtsFlow);
    check_field(name, "fDtrControl", want.fDtrControl, got.fDtrControl);
    check_field(name, "fRtsControl", want.fRtsControl, got.fRtsControl);
    check_field(name, "fOutX", want.fOutX, got.fOutX);
    check_field(name, "fInX", want.fInX, got.fInX);
    check_field(name, "XonChar", static_cast<unsigned char>(want.XonChar), static_cast<unsigned char>(got.XonChar));
    check_field(name, "XoffChar", static_cast<unsigned char>(want.XoffChar), static_cast<unsigned char>(got.XoffChar));
}

struct Accepted {
    const char *name;
    void (*change)(DCB &);
    // What GetCommState gives back differs from the request only by this.
    void (*given_back)(DCB &);
    unsigned long speed;
    unsigned long line;  // cflag & line_bits
    unsigned long flow;  // iflag & flow_bits
};

void as_set(DCB &) {}

// SetCommState succeeds; the shim saw a new termios with these bits.
const Accepted accepted[] = {
    {"9600 8N1", as_set, as_set, 9600, cs8, 0},
    {"19200 8N1", [](DCB &d) { d.BaudRate = CBR_19200; }, as_set, 19200, cs8, 0},
    {"38400 8N1", [](DCB &d) { d.BaudRate = CBR_38400; }, as_set, 38400, cs8, 0},
    {"57600 8N1", [](DCB &d) { d.BaudRate = CBR_57600; }, as_set, 57600, cs8, 0},
    {"115200 8N1", [](DCB &d) { d.BaudRate = CBR_115200; }, as_set, 115200, cs8, 0},
    // Above the dwMaxBaud that GetCommProperties reports (check_properties).
    {"230400 8N1", [](DCB &d) { d.BaudRate = 230400; }, as_set, 230400, cs8, 0},
    {"921600 8N1", [](DCB &d) { d.BaudRate = 921600; }, as_set, 921600, cs8, 0},
    {"5 data bits", [](DCB &d) { d.ByteSize = 5; }, as_set, 9600, cs5, 0},
    {"6 data bits", [](DCB &d) { d.ByteSize = 6; }, as_set, 9600, cs6, 0},
    {"7 data bits", [](DCB &d) { d.ByteSize = 7; }, as_set, 9600, cs7, 0},
    {"odd parity", [](DCB &d) { d.Parity = ODDPARITY; }, as_set, 9600, cs8 | parenb | parodd, 0},
    {"even parity", [](DCB &d) { d.Parity = EVENPARITY; }, as_set, 9600, cs8 | parenb, 0},
    {"mark parity", [](DCB &d) { d.Parity = MARKPARITY; }, as_set, 9600, cs8 | parenb | parodd | cmspar, 0},
    {"space parity", [](DCB &d) { d.Parity = SPACEPARITY; }, as_set, 9600, cs8 | parenb | cmspar, 0},
    {"two stop bits", [](DCB &d) { d.StopBits = TWOSTOPBITS; }, as_set, 9600, cs8 | cstopb, 0},
    {"1.5 stop bits with 5 data bits",
     [](DCB &d) {
         d.ByteSize = 5;
         d.StopBits = ONE5STOPBITS;
     },
     as_set, 9600, cs5 | cstopb, 0},
    {"7E2 at 57600",
     [](DCB &d) {
         d.BaudRate = CBR_57600;
         d.ByteSize = 7;
         d.Parity = EVENPARITY;
         d.StopBits = TWOSTOPBITS;
     },
     as_set, 57600, cs7 | parenb | cstopb, 0},
    // GetCommState gives back fRtsControl and fDtrControl as ENABLE or
    // DISABLE, never HANDSHAKE; Windows gives back the mode that was set.
    {"CTS handshake",
     [](DCB &d) {
         d.fOutxCtsFlow = TRUE;
         d.fRtsControl = RTS_CONTROL_HANDSHAKE;
     },
     [](DCB &d) { d.fRtsControl = RTS_CONTROL_ENABLE; }, 9600, cs8 | crtscts, 0},
    {"XON/XOFF on output", [](DCB &d) { d.fOutX = TRUE; }, as_set, 9600, cs8, ixon},
    {"XON/XOFF on input", [](DCB &d) { d.fInX = TRUE; }, as_set, 9600, cs8, ixoff},
    {"XON/XOFF both ways",
     [](DCB &d) {
         d.fOutX = TRUE;
         d.fInX = TRUE;
     },
     as_set, 9600, cs8, ixon | ixoff},

    // Windows documents that SetCommState fails when XonChar equals XoffChar;
    // Wine takes it.
    {"equal XON and XOFF characters", [](DCB &d) { d.XonChar = d.XoffChar = 0x11; }, as_set, 9600, cs8, 0},
    // Windows documents 5 data bits with 2 stop bits as invalid; Wine takes
    // it, sets cstopb, and gives back 1.5 stop bits.
    {"5 data bits, 2 stop bits",
     [](DCB &d) {
         d.ByteSize = 5;
         d.StopBits = TWOSTOPBITS;
     },
     [](DCB &d) { d.StopBits = ONE5STOPBITS; }, 9600, cs5 | cstopb, 0},
    // Windows documents 6, 7 or 8 data bits with 1.5 stop bits as invalid;
    // Wine takes it, sets cstopb, and gives back 2 stop bits.
    {"6 data bits, 1.5 stop bits",
     [](DCB &d) {
         d.ByteSize = 6;
         d.StopBits = ONE5STOPBITS;
     },
     [](DCB &d) { d.StopBits = TWOSTOPBITS; }, 9600, cs6 | cstopb, 0},
    {"7 data bits, 1.5 stop bits",
     [](DCB &d) {
         d.ByteSize = 7;
         d.StopBits = ONE5STOPBITS;
     },
     [](DCB &d) { d.StopBits = TWOSTOPBITS; }, 9600, cs7 | cstopb, 0},
    {"8 data bits, 1.5 stop bits", [](DCB &d) { d.StopBits = ONE5STOPBITS; },
     [](DCB &d) { d.StopBits = TWOSTOPBITS; }, 9600, cs8 | cstopb, 0},
    // Windows keeps CTS output flow and RTS handshaking apart; termios has
    // one bit, crtscts, for both, so Wine turns on both for either.
    {"CTS output flow alone", [](DCB &d) { d.fOutxCtsFlow = TRUE; }, as_set, 9600, cs8 | crtscts, 0},
    {"RTS handshake alone", [](DCB &d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; },
     [](DCB &d) {
         d.fOutxCtsFlow = TRUE;
         d.fRtsControl = RTS_CONTROL_ENABLE;
     },
     9600, cs8 | crtscts, 0},
    // DTR_CONTROL_HANDSHAKE has no termios bit: Wine takes it and gives back
    // ENABLE, as for RTS above.
    {"DTR handshake", [](DCB &d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; },
     [](DCB &d) { d.fDtrControl = DTR_CONTROL_ENABLE; }, 9600, cs8, 0},
    // Windows documents BaudRate as an actual rate or a CBR_ index,
    // CBR_14400 and CBR_128000 among them. For a rate termios has no Bxxx
    // for, Wine asks the driver for a custom divisor (TIOCSSERIAL), which a
    // pty refuses: Wine then runs the port at 38400 and still succeeds.
    {"14400", [](DCB &d) { d.BaudRate = CBR_14400; }, [](DCB &d) { d.BaudRate = CBR_38400; }, 38400, cs8, 0},
    {"128000", [](DCB &d) { d.BaudRate = CBR_128000; }, [](DCB &d) { d.BaudRate = CBR_38400; }, 38400, cs8, 0},
    {"odd rate 12345", [](DCB &d) { d.BaudRate = 12345; }, [](DCB &d) { d.BaudRate = CBR_38400; }, 38400, cs8, 0},
    // Windows documents no zero rate; Wine takes it as termios B0, which on
    // a UART hangs up the line.
    {"zero rate", [](DCB &d) { d.BaudRate = 0; }, as_set, 0, cs8, 0},
};

struct Refused {
    const char *name;
    void (*change)(DCB &);
    DWORD error;
    // Wine sets the rate, the line control and the handshaking one after the
    // other, so a DCB refused at a later step leaves the port at its new
    // rate. Windows documents nothing of a partly applied DCB.
    bool rate_applied;
};

// SetCommState fails with this error. Windows names no error code for any
// of them.
const Refused refused[] = {
    // Windows documents no data sizes outside 5..8 for a serial port
    // (COMMPROP's DATABITS_5 .. DATABITS_8).
    {"4 data bits", [](DCB &d) { d.ByteSize = 4; }, ERROR_NOT_SUPPORTED, true},
    {"9 data bits", [](DCB &d) { d.ByteSize = 9; }, ERROR_NOT_SUPPORTED, true},
    // Windows documents Parity 0..4 and StopBits 0..2.
    {"Parity 5", [](DCB &d) { d.Parity = 5; }, ERROR_NOT_SUPPORTED, true},
    {"StopBits 3", [](DCB &d) { d.StopBits = 3; }, ERROR_NOT_SUPPORTED, true},
    // Windows documents fDtrControl 0..2.
    {"fDtrControl 3", [](DCB &d) { d.fDtrControl = 3; }, ERROR_INVALID_PARAMETER, false},
    // RTS_CONTROL_TOGGLE is a documented value that Windows takes; Wine
    // refuses it.
    {"RTS toggle", [](DCB &d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }, ERROR_NOT_SUPPORTED, true},
};

void check_accepted(HANDLE port)
{
    for (const Accepted &row : accepted) {
        std::string name = row.name;
        DCB plain;
        raw::plain_dcb(port, CBR_9600, plain);
        CHECK(name + ": back to 9600 8N1", SetCommState(port, &plain));
        DCB dcb = plain;
        row.change(dcb);
        unsigned long sets_before = raw::read_state("termios")["sets"];
        if (!CHECK(name + ": SetCommState succeeds", SetCommState(port, &dcb)))
            continue;
        raw::State termios = raw::read_state("termios");
        CHECK(name + ": Wine set the termios", termios["sets"] > sets_before);
        CHECK(name + ": output speed", termios["ospeed"] == row.speed);
        CHECK(name + ": input speed", termios["ispeed"] == row.speed);
        CHECK(name + ": c_cflag size, parity, stop bits, crtscts", (termios["cflag"] & line_bits) == row.line);
        CHECK(name + ": c_iflag ixon, ixoff", (termios["iflag"] & flow_bits) == row.flow);
        DCB want = dcb, got = {};
        row.given_back(want);
        got.DCBlength = sizeof got;
        CHECK(name + ": GetCommState succeeds", GetCommState(port, &got));
        check_same_line(name, want, got);
    }
}

void check_refused(HANDLE port)
{
    for (const Refused &row : refused) {
        std::string name = row.name;
        DCB plain;
        raw::plain_dcb(port, CBR_9600, plain);
        CHECK(name + ": back to 9600 8N1", SetCommState(port, &plain));
        DCB dcb = plain;
        dcb.BaudRate = CBR_19200;
        row.change(dcb);
        SetLastError(0);
        CHECK(name + ": SetCommState fails", !SetCommState(port, &dcb));
        CHECK(name + ": with error " + std::to_string(row.error), GetLastError() == row.error);
        DCB want = plain, got = {};
        if (row.rate_applied)
            want.BaudRate = CBR_19200;
        got.DCBlength = sizeof got;
        CHECK(name + ": GetCommState succeeds", GetCommState(port, &got));
        check_same_line(name + " (refused)", want, got);
    }
}

void check_properties(HANDLE port)
{
    COMMPROP properties = {};
    CHECK("GetCommProperties succeeds", GetCommProperties(port, &properties));
    CHECK("GetCommProperties: an RS-232 port", properties.dwProvSubType == PST_RS232);
    CHECK("GetCommProperties: 5 to 8 data bits, the sizes SetCommState takes",
          properties.wSettableData == (DATABITS_5 | DATABITS_6 | DATABITS_7 | DATABITS_8));
    // Windows documents wPacketLength as the size of the whole packet in
    // bytes; Wine gives 1.
    CHECK("GetCommProperties: wPacketLength " + std::to_string(properties.wPacketLength),
          properties.wPacketLength == 1);
    // Windows documents dwMaxBaud as the highest rate; Wine gives 115200
    // and SetCommState takes 230400 and 921600 all the same.
    CHECK("GetCommProperties: dwMaxBaud BAUD_115200", properties.dwMaxBaud == BAUD_115200);
}

}  // namespace

int main()
{
    HANDLE port = raw::open_port(false);
    if (!CHECK("the rig's port opens", port != INVALID_HANDLE_VALUE))
        return raw::finish();
    check_accepted(port);
    check_refused(port);
    check_properties(port);
    CloseHandle(port);
    return raw::finish();
}
