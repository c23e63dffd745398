// A device that goes away under an open port, on a real Win32 (Wine): the
// rig hangs its pseudo-terminal up, as an unplugged adapter vanishes. Each
// run of this program loses its one terminal, so each mode has a run of its
// own (the test's argument names the row).

#include "rig.h"

#include <varnserialport.h>

#include <QtCore/QElapsedTimer>
#include <QtTest>

#include <windows.h>

namespace {

const PortSettings plain = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500};
constexpr int noticeBoundMs = 5000;

// Processor time of this process, user and kernel, in seconds.
double cpuSeconds()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    const auto seconds = [](const FILETIME &time) {
        return double((quint64(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

int removals(const QSignalSpy &errors)
{
    int count = 0;
    for (const QList<QVariant> &arguments : errors) {
        if (arguments.at(0).toULongLong() == ERR_DEVICE_REMOVED)
            ++count;
    }
    return count;
}

bool requestHangUp()
{
    QFile request(rig::stateFile(QStringLiteral("hangup")));
    return request.open(QIODevice::WriteOnly);
}

} // namespace

Q_DECLARE_METATYPE(VarnSerialBase::QueryMode)

class TestWineDeviceLoss : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void lossIsReportedOnce_data();
    void lossIsReportedOnce();
};

void TestWineDeviceLoss::initTestCase()
{
    QVERIFY2(!rig::portName().isEmpty(), "run through the rig's harness, which names the port");
    QVERIFY(rig::setInputs(true, true, false, false));
}

void TestWineDeviceLoss::lossIsReportedOnce_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::newRow("Polling") << VarnSerialBase::Polling;
    QTest::newRow("EventDriven") << VarnSerialBase::EventDriven;
}

void TestWineDeviceLoss::lossIsReportedOnce()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    VarnSerialPort port(rig::portName(), plain, mode);
    QSignalSpy errors(&port, &VarnSerialBase::errorOccurred);
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
    // The line works before it goes: the far end echoes.
    QCOMPARE(port.write("ping", 4), qint64(4));
    QByteArray echo;
    QElapsedTimer echoWait;
    echoWait.start();
    while (echo.size() < 4 && echoWait.elapsed() < noticeBoundMs) {
        port.waitForReadyRead(100);
        echo += port.readAll();
    }
    QCOMPARE(echo, QByteArray("ping"));

    QVERIFY(requestHangUp());
    QElapsedTimer noticed;
    noticed.start();
    if (mode == VarnSerialBase::Polling) {
        // A Polling program learns of it from its next call.
        while (port.bytesAvailable() >= 0 && noticed.elapsed() < noticeBoundMs)
            QTest::qWait(20);
        QVERIFY2(port.lastError() == ERR_DEVICE_REMOVED,
                 qPrintable(QStringLiteral("bytesAvailable() still answers, code %1")
                                .arg(port.lastError())));
    } else {
        QTRY_VERIFY2_WITH_TIMEOUT(removals(errors) > 0,
                                  "no errorOccurred(ERR_DEVICE_REMOVED) from the event loop",
                                  noticeBoundMs);
    }
    qInfo("the loss was noticed in %lld ms; errors said: %s", noticed.elapsed(),
          qPrintable([&] {
              QStringList codes;
              for (const QList<QVariant> &arguments : errors)
                  codes << arguments.at(0).toString();
              return codes.join(QLatin1Char(' '));
          }()));
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);

    // Idle now: a monitor left waiting on the dead handle would keep the
    // process busy.
    const double cpuBefore = cpuSeconds();
    QElapsedTimer idle;
    idle.start();
    QTest::qWait(1000);
    const double busy = (cpuSeconds() - cpuBefore) / (double(idle.elapsed()) / 1000.0);
    qInfo("%.0f%% of a CPU while idle", busy * 100);
    QVERIFY2(busy < 0.3, qPrintable(QStringLiteral("%1% of a CPU while idle").arg(busy * 100, 0, 'f', 0)));
    QCOMPARE(removals(errors), 1);

    // Every call fails with the code, none waits its time-out.
    QElapsedTimer calls;
    calls.start();
    char byte = 0;
    QCOMPARE(port.read(&byte, 1), qint64(-1));
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    QCOMPARE(port.write("x", 1), qint64(-1));
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    QVERIFY2(calls.elapsed() < port.timeout(), qPrintable(QString::number(calls.elapsed())));
    QCOMPARE(removals(errors), 1);
    QElapsedTimer closing;
    closing.start();
    port.close();
    qInfo("close() took %lld ms", closing.elapsed());
    QVERIFY(!port.isOpen());
    QVERIFY2(closing.elapsed() < port.timeout(), qPrintable(QString::number(closing.elapsed())));
}

RIG_TEST_MAIN(TestWineDeviceLoss)
#include "tst_wine_device_loss.moc"
