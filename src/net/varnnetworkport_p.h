#ifndef VARNNETWORKPORT_P_H
#define VARNNETWORKPORT_P_H

// The state of a network port: its connection and what travels on it
// (varnnetworkport.cpp), and the COM-PORT requests and the server's answers
// (networkportcontrol.cpp). Not installed.

#include "varnnetworkport.h"

#include "../chunkqueue_p.h"
#include "comportoption_p.h"
#include "portaddress_p.h"
#include "telnetcodec_p.h"

#include <QtCore/QDeadlineTimer>

#include <array>
#include <deque>
#include <functional>
#include <optional>

QT_BEGIN_NAMESPACE
class QTcpSocket;
QT_END_NAMESPACE

// The settings a request changes, each answered on its own.
enum class SettingKind { BaudRate, DataBits, Parity, StopBits, Flow, Dtr, Rts, Break, Purge };
constexpr int settingKindCount = int(SettingKind::Purge) + 1;

class VarnNetworkPort::Private
{
public:
    // What the open connection carries: the COM-PORT option, telnet without
    // it, or bytes alone.
    enum class Link { Closed, Negotiating, ComPort, TelnetOnly, Raw };
    using Kind = SettingKind;

    static constexpr int connectTimeoutMs = 5000;
    static constexpr int negotiationTimeoutMs = 1000;
    static constexpr int answerTimeoutMs = 1000;
    // Written bytes kept while the server holds the output back, or queued
    // for a network that does not take them.
    static constexpr qint64 outputLimit = 64 * 1024 * 1024;
    // What the socket reads ahead of the port's own store, so that a full
    // store holds the server back through TCP.
    static constexpr qint64 socketReadAhead = 256 * 1024;

    explicit Private(VarnNetworkPort *port) : q(port) {}

    // --- connection and data (varnnetworkport.cpp)
    bool connectTo(const PortAddress &address);
    void negotiate();
    void disconnectSocket();
    void sendWire(const QByteArray &wire, qint64 appBytes);
    void sendData(const char *data, qint64 size);
    void readSocket();
    void process(const char *bytes, qint64 size);
    bool pumpUntil(const QDeadlineTimer &deadline, const std::function<bool()> &done);
    void pushOutput();
    void onWireWritten(qint64 wireBytes);
    void connectionLost(const QString &why);
    void queueAnnounce();
    void announce();
    void queueReport();
    void report();
    qint64 readRoom() const;
    bool connected() const;
    QDeadlineTimer stallBound() const;

    // --- COM-PORT session (networkportcontrol.cpp)
    void handleComPort(const comport::Message &message);
    void sendStoredSettings();
    void request(Kind kind, quint32 asked);
    bool awaitAnswers();
    void answered(Kind kind, std::optional<quint32> inForce);
    void takeInForce(Kind kind, quint32 value);
    quint32 reportedValue(Kind kind) const;
    QString describe(Kind kind, quint32 value) const;
    void warnNoEffect();
    void storeWanted(Kind kind, quint32 value);
    void change(Kind kind, quint32 value);
    bool controlled() const { return link == Link::ComPort; }

    VarnNetworkPort *q;
    QTcpSocket *socket = nullptr;
    // Whether writes may go to the socket's descriptor past its queue: not
    // through a proxy.
    bool sendsDirectly = false;
    Link link = Link::Closed;
    bool lost = false;
    telnet::Decoder decoder;
    std::optional<telnet::Negotiation> negotiation;
    // What came before the server's first telnet command: its banner, or
    // the data of a server that speaks no telnet.
    QByteArray beforeTelnet;
    ChunkQueue received;
    // Set while clear() drops QIODevice's buffer, so readData() gives nothing.
    bool dropping = false;
    // Set while a purge of input awaits its answer, which drops what came before it.
    bool purgingInput = false;

    // Output the server asked to hold back, and the wire bytes in the
    // socket's queue with the application bytes they carry.
    ChunkQueue held;
    bool suspended = false;
    std::deque<std::pair<qint64, qint64>> inFlight;
    qint64 wireCarry = 0;
    qint64 unreported = 0;
    qint64 inFlightApp = 0;
    qint64 writtenTotal = 0;

    bool eventDriven = false;
    // Counts the opens, so that a signal queued for an earlier one is dropped.
    quint64 generation = 0;
    bool announcePosted = false;
    bool announcePending = false;
    bool announcing = false;
    bool reportPosted = false;
    bool reporting = false;

    // What the application asked for, which open() sends again; Settings
    // holds what is in force.
    PortSettings wanted{};
    qint32 wantedOtherRate = 0;
    qint32 otherRate = 0;
    std::optional<bool> dtrWanted;
    std::optional<bool> rtsWanted;
    bool dtrOn = false;
    bool rtsOn = false;
    bool breakOn = false;
    quint8 modemState = 0;
    int signatureAnswers = 0;

    struct Request
    {
        bool waiting = false;
        quint32 asked = 0;
        // Whether the last answer gave what was asked.
        bool matched = false;
    };
    std::array<Request, settingKindCount> requests{};
};

#endif
