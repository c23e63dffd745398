#ifndef STORING_MODEL_H
#define STORING_MODEL_H

// The vocabulary shared by the reference models of the setters' storing
// rules: what a port stores, the calls a random sequence is made of, and how
// to draw them. Each build's rules sit beside it in a header of their own
// (posix_storing_model.h), written against these types.

#include <varnserialbase.h>

#include <QtCore/QString>

#include <climits>
#include <random>

namespace storing {

// What the getters report, plus the time-out as it was stored.
struct Stored
{
    quint32 baudRate = BAUD115200;
    quint32 dataBits = DATA_8;
    quint32 parity = PAR_NONE;
    quint32 stopBits = STOP_1;
    quint32 flow = FLOW_HARDWARE;
    qint32 timeout = 500;
};

enum class Setter { BaudRate, DataBits, Parity, StopBits, FlowControl, Timeout };

struct Call
{
    Setter setter;
    long value; // an enumerator, a value outside its enumeration, or milliseconds
};

inline const char *nameOf(Setter setter)
{
    switch (setter) {
    case Setter::BaudRate:
        return "setBaudRate";
    case Setter::DataBits:
        return "setDataBits";
    case Setter::Parity:
        return "setParity";
    case Setter::StopBits:
        return "setStopBits";
    case Setter::FlowControl:
        return "setFlowControl";
    case Setter::Timeout:
        return "setTimeout";
    }
    return "?";
}

inline QString describe(const Call &call)
{
    return QStringLiteral("%1(%2)").arg(QLatin1String(nameOf(call.setter))).arg(call.value);
}

// The highest enumerator of each setting.
inline quint32 lastEnumerator(Setter setter)
{
    switch (setter) {
    case Setter::BaudRate:
        return BAUD4000000;
    case Setter::DataBits:
        return DATA_8;
    case Setter::Parity:
        return PAR_SPACE;
    case Setter::StopBits:
        return STOP_2;
    case Setter::FlowControl:
        return FLOW_XONXOFF;
    case Setter::Timeout:
        break;
    }
    return 0;
}

// Mostly enumerators, so the rules between settings come into play; now
// and then a value just past the enumeration, the largest, or any.
inline Call randomCall(std::mt19937 &random)
{
    const Setter setter = Setter(std::uniform_int_distribution<int>(0, 5)(random));
    const int kind = std::uniform_int_distribution<int>(0, 19)(random);
    if (setter == Setter::Timeout) {
        static const long edges[] = {0, -1, 99, 100, 250, 25500, 25600, 30000,
                                     INT_MAX, INT_MIN, LONG_MAX, LONG_MIN};
        if (kind < 12)
            return {setter, edges[kind]};
        return {setter, std::uniform_int_distribution<long>(-100000, 100000)(random)};
    }
    const quint32 last = lastEnumerator(setter);
    if (kind < 16)
        return {setter, long(std::uniform_int_distribution<quint32>(0, last)(random))};
    if (kind == 16)
        return {setter, long(last + 1)};
    if (kind == 17)
        return {setter, long(0xffffffffu)};
    return {setter, long(std::uniform_int_distribution<quint32>(last + 1, 0xffffffffu)(random))};
}

template <typename Port>
void applyTo(Port &port, const Call &call)
{
    switch (call.setter) {
    case Setter::BaudRate:
        port.setBaudRate(BaudRateType(quint32(call.value)));
        return;
    case Setter::DataBits:
        port.setDataBits(DataBitsType(quint32(call.value)));
        return;
    case Setter::Parity:
        port.setParity(ParityType(quint32(call.value)));
        return;
    case Setter::StopBits:
        port.setStopBits(StopBitsType(quint32(call.value)));
        return;
    case Setter::FlowControl:
        port.setFlowControl(FlowType(quint32(call.value)));
        return;
    case Setter::Timeout:
        port.setTimeout(call.value);
        return;
    }
}

} // namespace storing

#endif
