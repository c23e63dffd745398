// Random sequences of setter calls, opens and closes, checked after every
// step against the reference model of the POSIX storing rules: the getters,
// the time-out record, the warnings, the port's termios image and the
// device's attributes. A failure names its seed; VARNPORT_STORING_SEED=<seed>
// replays it.

#include "posix_storing_model.h"
#include "pty_fixture.h"

#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// Each sequence takes 12 random steps, so a full run makes 36000; about one in six opens or closes
// the port, which leaves some 30000 setter calls.
constexpr int sequences = 3000;
constexpr int stepsPerSequence = 12;

quint32 chooseSeed()
{
    // The flag tells a given seed of 0 from an unset or unparsable variable; both of the latter
    // fall back to a random seed.
    bool given = false;
    const quint32 seed = qEnvironmentVariable("VARNPORT_STORING_SEED").toUInt(&given);
    return given ? seed : QRandomGenerator::global()->generate();
}

// Draws each field from the same generator as the setter calls, so a constructor meets the same
// range of values as the setters do.
PortSettings randomSettings(std::mt19937 &random)
{
    // Draws calls until one for the wanted setter turns up and drops the others, so the count of
    // random numbers used varies, but is the same for the same seed.
    const auto value = [&](storing::Setter setter) {
        storing::Call call;
        do
            call = storing::randomCall(random);
        while (call.setter != setter);
        return call.value;
    };
    // A braced list evaluates its elements left to right, which keeps the draws in a fixed order
    // and a seed replayable. The time-out is clamped because the field holds 32 bits: 3000000000
    // would become 2147483647.
    return {BaudRateType(quint32(value(storing::Setter::BaudRate))),
            DataBitsType(quint32(value(storing::Setter::DataBits))),
            ParityType(quint32(value(storing::Setter::Parity))),
            StopBitsType(quint32(value(storing::Setter::StopBits))),
            FlowType(quint32(value(storing::Setter::FlowControl))),
            qint32(std::clamp<long>(value(storing::Setter::Timeout), INT_MIN, INT_MAX))};
}

// Empty when the port agrees with the model, else what differs.
QString difference(const InspectablePort &port, const storing::PosixRules &model,
                   const PtyPair &pty)
{
    // Every mismatch is collected instead of stopping at the first, so one failure shows the whole
    // disagreement.
    QStringList wrong;
    const storing::Stored &want = model.stored();
    const auto check = [&](const char *what, qint64 got, qint64 expected) {
        if (got != expected)
            wrong << QStringLiteral("%1 %2, model %3").arg(QLatin1String(what)).arg(got).arg(expected);
    };
    check("baudRate()", port.baudRate(), want.baudRate);
    check("dataBits()", port.dataBits(), want.dataBits);
    check("parity()", port.parity(), want.parity);
    check("stopBits()", port.stopBits(), want.stopBits);
    check("flowControl()", port.flowControl(), want.flow);
    check("wait seconds", port.waitRecord().tv_sec, model.waitSeconds());
    check("wait microseconds", port.waitRecord().tv_usec, model.waitMicroseconds());
    check("isOpen()", port.isOpen(), model.isOpen());
    const storing::Line image = storing::Line::of(port.image());
    if (!(image == model.image()))
        wrong << QStringLiteral("image %1, model %2").arg(image.toString(), model.image().toString());
    // Read afresh from the terminal, so a change that reached only the port's image, or only the
    // device, shows up.
    const storing::Line device = storing::Line::of(pty.deviceSettings());
    if (!(device == model.device()))
        wrong << QStringLiteral("device %1, model %2").arg(device.toString(), model.device().toString());
    return wrong.join(QLatin1String("; "));
}

} // namespace

class TestStoringRules : public QObject
{
    Q_OBJECT

private slots:
    void randomSequencesFollowTheModel();
};

// Drives a port and the model with the same calls and compares them after construction and after
// each step. All sequences share one generator and one pseudo-terminal, so a replay has to run
// from the first sequence.
void TestStoringRules::randomSequencesFollowTheModel()
{
    const quint32 seed = chooseSeed();
    std::mt19937 random(seed);
    PtyPair pty;
    QVERIFY(pty.isValid());
    int calls = 0;

    for (int sequence = 0; sequence < sequences; ++sequence) {
        // The device keeps the attributes the previous sequence left, so the model starts from
        // those and not from fixed defaults.
        storing::PosixRules model(pty.deviceSettings());
        QStringList history;
        std::unique_ptr<InspectablePort> port;
        QStringList expected;
        QString messages; // set when the messages differ from the model's
        const auto compareMessages = [&](const MessageLog &log) {
            if (log.texts() != expected)
                messages = QStringLiteral("messages '%1', model '%2'")
                               .arg(log.texts().join(QLatin1String(" | ")),
                                    expected.join(QLatin1String(" | ")));
        };
        {
            // The log has to exist before the port is constructed, since the constructor's
            // messages are compared too. The block ends it before the first step makes its own.
            MessageLog log;
            if (random() % 2) {
                const PortSettings settings = randomSettings(random);
                port = std::make_unique<InspectablePort>(pty.path, settings);
                model.construct(settings, expected);
                history << QStringLiteral("construct(%1, %2, %3, %4, %5, %6)")
                               .arg(settings.BaudRate)
                               .arg(settings.DataBits)
                               .arg(settings.Parity)
                               .arg(settings.StopBits)
                               .arg(settings.FlowControl)
                               .arg(settings.Timeout_Millisec);
            } else {
                // The model is told nothing here: its initial state must already match a port
                // built from a path alone.
                port = std::make_unique<InspectablePort>(pty.path);
                history << QStringLiteral("construct()");
            }
            compareMessages(log);
        }
        // Runs one turn more than there are steps: turn 0 checks the fresh port, and turn 12
        // checks the result of the last step and leaves.
        for (int step = 0; step <= stepsPerSequence; ++step) {
            QString failure = difference(*port, model, pty);
            if (!messages.isEmpty())
                failure += QLatin1String("; ") + messages;
            // Both %1 markers take the seed. The last two texts go in through a single arg() call,
            // so a percent sign within the failure text is not taken for a marker.
            if (!failure.isEmpty())
                QFAIL(qPrintable(QStringLiteral("seed %1 (VARNPORT_STORING_SEED=%1 replays it), "
                                                "sequence %2: %3\n  after: %4")
                                     .arg(seed)
                                     .arg(sequence)
                                     .arg(failure, history.join(QLatin1String("\n         ")))));
            if (step == stepsPerSequence)
                break;

            MessageLog log;
            expected.clear();
            // The model decides between open and close; the check above has just shown that the
            // port agrees with it.
            if (random() % 6 == 0) {
                if (model.isOpen()) {
                    port->close();
                    model.close();
                    history << QStringLiteral("close()");
                } else {
                    // The result goes only into the history; a wrong outcome shows in the isOpen()
                    // comparison of the next turn.
                    const bool opened = port->open(QIODevice::ReadWrite);
                    model.open(expected);
                    history << QStringLiteral("open() gave %1").arg(opened);
                }
            } else {
                const storing::Call call = storing::randomCall(random);
                storing::applyTo(*port, call);
                model.apply(call, expected);
                history << describe(call) + (model.isOpen() ? QStringLiteral(" on the open port")
                                                            : QString());
                ++calls;
            }
            // A mismatch is reported at the top of the next turn, when the history already names
            // this step. After close() the expected list is empty, so any message fails.
            compareMessages(log);
        }
    }
    qInfo("%d sequences, %d setter calls, seed %u", sequences, calls, seed);
}

QTEST_GUILESS_MAIN(TestStoringRules)
#include "tst_storing_rules.moc"
