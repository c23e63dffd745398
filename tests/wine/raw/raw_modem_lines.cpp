// The modem lines on the rig: GetCommModemStatus reads the inputs the test
// sets through the shim, EscapeCommFunction and the DCB's DTR/RTS controls
// show in the outputs the shim records; and the port's open/close cycle.
#include "raw_test.h"

#include "../process_handles.h"

namespace {

void check_modem_status(HANDLE port)
{
    struct Case {
        const char *name;
        raw::State inputs;
        DWORD status;
    };
    const Case cases[] = {
        {"no line up", {}, 0},
        {"CTS", {{"cts", 1}}, MS_CTS_ON},
        {"DSR", {{"dsr", 1}}, MS_DSR_ON},
        {"DCD", {{"dcd", 1}}, MS_RLSD_ON},
        {"RI", {{"ri", 1}}, MS_RING_ON},
        {"all four", {{"cts", 1}, {"dsr", 1}, {"dcd", 1}, {"ri", 1}}, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON | MS_RING_ON},
        {"DSR down again", {{"dsr", 0}, {"cts", 1}}, MS_CTS_ON},
    };
    for (const Case &row : cases) {
        std::string name = std::string("modem status, ") + row.name;
        CHECK(name + ": inputs written", raw::write_inputs(row.inputs));
        DWORD status = 0xdeadbeef;
        CHECK(name + ": GetCommModemStatus succeeds", GetCommModemStatus(port, &status));
        CHECK(name + ": status " + std::to_string(status) + ", expected " + std::to_string(row.status),
              status == row.status);
    }
    std::string inputs = raw::environment("VARNPORT_RIG_DIR") + "\\inputs";
    CHECK("modem status, no inputs file: removed", DeleteFileA(inputs.c_str()));
    DWORD status = 0xdeadbeef;
    CHECK("modem status, no inputs file: all lines down", GetCommModemStatus(port, &status) && status == 0);
}

struct Lines {
    unsigned long dtr, rts;
};

void check_outputs(const std::string &name, HANDLE port, Lines want)
{
    raw::State outputs = raw::read_state("outputs");
    CHECK(name + ": DTR " + std::to_string(outputs["dtr"]), outputs["dtr"] == want.dtr);
    CHECK(name + ": RTS " + std::to_string(outputs["rts"]), outputs["rts"] == want.rts);
    // Windows documents fDtrControl and fRtsControl as the modes that
    // SetCommState set; Wine gives them back as ENABLE or DISABLE by the
    // present level of the line, so EscapeCommFunction shows in them.
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    CHECK(name + ": GetCommState", GetCommState(port, &dcb));
    CHECK(name + ": GetCommState fDtrControl follows DTR",
          dcb.fDtrControl == (want.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE));
    CHECK(name + ": GetCommState fRtsControl follows RTS",
          dcb.fRtsControl == (want.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE));
}

// Each step leaves DTR and RTS as given; the outputs file shows them.
void check_escape_functions(HANDLE port)
{
    struct Step {
        const char *name;
        DWORD function;
        Lines after;
    };
    const Step steps[] = {
        {"CLRDTR", CLRDTR, {0, 1}},
        {"CLRRTS", CLRRTS, {0, 0}},
        {"SETDTR", SETDTR, {1, 0}},
        {"SETRTS", SETRTS, {1, 1}},
        {"CLRRTS after SETRTS", CLRRTS, {1, 0}},
        {"CLRDTR after SETDTR", CLRDTR, {0, 0}},
    };
    CHECK("escape functions: 8N1, DTR and RTS enabled", raw::set_plain_line(port));
    check_outputs("escape functions: to begin with", port, {1, 1});
    for (const Step &step : steps) {
        std::string name = std::string("EscapeCommFunction ") + step.name;
        CHECK(name + " succeeds", EscapeCommFunction(port, step.function));
        check_outputs(name, port, step.after);
    }
}

void check_dcb_controls(HANDLE port)
{
    struct Case {
        const char *name;
        DWORD dtr_control, rts_control;
        Lines after;
    };
    const Case cases[] = {
        {"DTR and RTS disabled", DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, {0, 0}},
        {"DTR enabled", DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE, {1, 0}},
        {"RTS enabled", DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE, {0, 1}},
        {"DTR and RTS enabled", DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, {1, 1}},
    };
    for (const Case &row : cases) {
        std::string name = std::string("SetCommState, ") + row.name;
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        CHECK(name + ": GetCommState", GetCommState(port, &dcb));
        dcb.fDtrControl = row.dtr_control;
        dcb.fRtsControl = row.rts_control;
        CHECK(name + ": SetCommState", SetCommState(port, &dcb));
        check_outputs(name, port, row.after);
    }
}

// Windows documents that a communications port is opened for exclusive
// access, a second CreateFile failing with ERROR_ACCESS_DENIED while it is
// open. Wine opens it a second time while main holds it open.
void check_second_open()
{
    HANDLE second = raw::open_port(false);
    CHECK("second open while open: Wine opens it", second != INVALID_HANDLE_VALUE);
    if (second != INVALID_HANDLE_VALUE) {
        DWORD status = 0;
        CHECK("second open while open: the handle works", GetCommModemStatus(second, &status));
        CloseHandle(second);
    }
}

// Closes the port it is given, then opens and closes it many times: that
// leaves no handle behind. Windows
// documents GetProcessHandleCount as the number of the process's open
// handles; Wine 8 reports 0 whatever is open, so the handles are counted in
// the wineserver's handle list instead.
void check_open_close_cycles(HANDLE port)
{
    constexpr int cycles = 300;
    DWORD reported = 1;
    CHECK("GetProcessHandleCount succeeds", GetProcessHandleCount(GetCurrentProcess(), &reported));
    CHECK("GetProcessHandleCount reports no handle, with the port open", reported == 0);

    long with_port = processHandles();
    CHECK("handle list: can be read", with_port > 0);
    CloseHandle(port);
    CHECK("handle list: one handle fewer once the port is closed", processHandles() == with_port - 1);
    long before = processHandles();
    bool all_worked = true;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        HANDLE cycled = raw::open_port(true);
        DWORD status = 0;
        all_worked = cycled != INVALID_HANDLE_VALUE && GetCommModemStatus(cycled, &status)
                  && SetCommMask(cycled, EV_RXCHAR | EV_DSR) && all_worked;
        CloseHandle(cycled);
    }
    CHECK("cycles: every open, use and close works", all_worked);
    long after = processHandles();
    CHECK("cycles: handles " + std::to_string(before) + " before, " + std::to_string(after) + " after",
          after == before);
}

}  // namespace

int main()
{
    HANDLE port = raw::open_port(true);
    if (!CHECK("the rig's port opens", port != INVALID_HANDLE_VALUE))
        return raw::finish();
    check_modem_status(port);
    check_escape_functions(port);
    check_dcb_controls(port);
    check_second_open();
    check_open_close_cycles(port);
    return raw::finish();
}
