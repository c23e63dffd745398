// The modem-status thread of an EventDriven port and the process around it:
// the port leaves every signal's disposition as the application set it and
// sends no signal, whatever the application does with them, a forked child
// can close its inherited port, and open() copes with a thread that cannot
// be started. A pseudo-terminal has no modem-status wait, so this executable
// defines ioctl (modem_wait_shim.c) and pthread_create itself: while a test stages them,
// TIOCGICOUNT succeeds, TIOCMIWAIT waits as the kernel's does (a blocking
// read of a pipe: a handler with SA_RESTART restarts it, a blocked or ignored
// signal leaves it waiting, another handler fails it with EINTR, and it is a
// cancellation point), and pthread_create fails with EAGAIN when told to.

#include "hang_guard.h"
#include "interposer.h"
#include "modem_wait_standin.h"
#include "pty_fixture.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QThread>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

namespace modem {

std::atomic<bool> staged{false};
std::atomic<int> portFd{-1};
std::atomic<int> lines{0};
std::atomic<int> waits{0};
std::atomic<bool> threadsFail{false};
// The test writes a byte for each line change; the read end blocks.
int changes[2] = {-1, -1};

using PthreadCreateFn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
std::atomic<PthreadCreateFn> nextPthreadCreate{nullptr};

// The frames a cancellation unwinds must leave no AddressSanitizer redzones.
__attribute__((no_sanitize_address)) int waitForChange()
{
    ++waits;
    char c = 0;
    return ::read(changes[0], &c, 1) == 1 ? 0 : -1;
}

} // namespace modem

INTERPOSER int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                              void *(*start)(void *), void *argument)
{
    if (modem::threadsFail)
        return EAGAIN;
    if (modem::PthreadCreateFn real = interposer::next(modem::nextPthreadCreate, "pthread_create"))
        return real(thread, attributes, start, argument);
    return ENOSYS;
}

namespace {

constexpr int childBoundMs = 60000;

const PortSettings lineSettings = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 200};

int wakeSignal()
{
    return SIGRTMAX - 1;
}

std::atomic<int> handlerRuns{0};

void countingHandler(int)
{
    ++handlerRuns;
}

enum class Disposition { Default, Ignored, HandlerRestarting, HandlerInterrupting, Blocked };

// A disposition as one comparable line.
QString describe(const struct sigaction &action)
{
    const void *handler = action.sa_flags & SA_SIGINFO
        ? reinterpret_cast<const void *>(action.sa_sigaction)
        : reinterpret_cast<const void *>(action.sa_handler);
    QString masked;
    for (int signal = 1; signal < SIGRTMAX; ++signal) {
        if (sigismember(&action.sa_mask, signal) == 1)
            masked += QString::number(signal) + QLatin1Char(' ');
    }
    return QStringLiteral("handler %1 flags %2 mask %3")
        .arg(handler == reinterpret_cast<const void *>(SIG_DFL)   ? QStringLiteral("default")
                 : handler == reinterpret_cast<const void *>(SIG_IGN) ? QStringLiteral("ignore")
                 : QString::asprintf("%p", handler))
        .arg(action.sa_flags, 0, 16)
        .arg(masked);
}

QString currentDisposition()
{
    struct sigaction action{};
    if (::sigaction(wakeSignal(), nullptr, &action) != 0)
        return QStringLiteral("unknown");
    return describe(action);
}

template <typename Predicate>
bool spinUntil(Predicate done, int boundMs)
{
    for (int waited = 0; waited < boundMs && !done(); waited += 10)
        QThread::msleep(10);
    return done();
}

// What the port's loop would do once it runs again: notifiers that a
// close() from another thread left go there.
void runPostedEvents()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

Q_DECLARE_METATYPE(Disposition)

class TestPosixModemThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void signalsAreLeftAlone_data();
    void signalsAreLeftAlone();
    void forkedChildClosesItsInheritedPort_data();
    void forkedChildClosesItsInheritedPort();
    void openWithoutAThreadThrowsNothing();
};

void TestPosixModemThread::initTestCase()
{
    QVERIFY(::pipe2(modem::changes, O_CLOEXEC) == 0);
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
}

void TestPosixModemThread::init()
{
    modem::waits = 0;
    modem::portFd = -1;
    modem::staged = true;
}

void TestPosixModemThread::cleanup()
{
    modem::staged = false;
    modem::threadsFail = false;
}

void TestPosixModemThread::signalsAreLeftAlone_data()
{
    QTest::addColumn<Disposition>("disposition");

    QTest::newRow("default") << Disposition::Default;
    QTest::newRow("ignored") << Disposition::Ignored;
    QTest::newRow("application handler with SA_RESTART") << Disposition::HandlerRestarting;
    QTest::newRow("application handler without SA_RESTART") << Disposition::HandlerInterrupting;
    QTest::newRow("blocked in every thread") << Disposition::Blocked;
}

// The application sets up SIGRTMAX - 1 before it opens the port; close()
// must end the modem-status wait all the same, with the disposition as the
// application left it and no signal sent.
void TestPosixModemThread::signalsAreLeftAlone()
{
    QFETCH(Disposition, disposition);
    RUN_IN_CHILD(childBoundMs);

    struct sigaction action{};
    sigemptyset(&action.sa_mask);
    switch (disposition) {
    case Disposition::Default:
    case Disposition::Blocked:
        action.sa_handler = SIG_DFL;
        break;
    case Disposition::Ignored:
        action.sa_handler = SIG_IGN;
        break;
    case Disposition::HandlerRestarting:
        action.sa_handler = countingHandler;
        action.sa_flags = SA_RESTART;
        break;
    case Disposition::HandlerInterrupting:
        action.sa_handler = countingHandler;
        break;
    }
    QVERIFY(::sigaction(wakeSignal(), &action, nullptr) == 0);
    if (disposition == Disposition::Blocked) {
        // Threads started from now on inherit the mask.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, wakeSignal());
        QVERIFY(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr) == 0);
    }
    handlerRuns = 0;
    const QString before = currentDisposition();

    PtyPair pty;
    QVERIFY(pty.isValid());
    VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
    QVERIFY(port.open(QIODevice::ReadWrite));
    QVERIFY2(spinUntil([] { return modem::waits.load() == 1; }, 5000),
             "the modem-status wait did not begin");
    const QString whileOpen = currentDisposition();
    hangGuard::finishWithin(5000, "close() of a port waiting for modem-line changes",
                            [&] { port.close(); });
    const QString after = currentDisposition();

    QCOMPARE(whileOpen, before);
    QCOMPARE(after, before);
    QCOMPARE(handlerRuns.load(), 0);
}

void TestPosixModemThread::forkedChildClosesItsInheritedPort_data()
{
    QTest::addColumn<bool>("destroy");

    QTest::newRow("close()") << false;
    QTest::newRow("destroyed") << true;
}

// The child has none of the parent's threads, the modem-status thread
// included.
void TestPosixModemThread::forkedChildClosesItsInheritedPort()
{
    QFETCH(bool, destroy);
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    auto port = std::make_unique<VarnSerialPort>(pty.path, lineSettings,
                                                 VarnSerialBase::EventDriven);
    QVERIFY(port->open(QIODevice::ReadWrite));
    QVERIFY(spinUntil([] { return modem::waits.load() == 1; }, 5000));

    int status[2];
    QVERIFY(::pipe2(status, O_CLOEXEC) == 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        if (destroy)
            port.reset();
        else
            port->close();
        const char done = 'c';
        ::_exit(::write(status[1], &done, 1) == 1 ? 0 : 2);
    }
    ::close(status[1]);
    pollfd request = {status[0], POLLIN, 0};
    char byte = 0;
    const bool answered = ::poll(&request, 1, 10000) > 0 && ::read(status[0], &byte, 1) == 1;
    if (!answered)
        ::kill(child, SIGKILL);
    int exitStatus = -1;
    ::waitpid(child, &exitStatus, 0);
    ::close(status[0]);
    QVERIFY2(answered, "hang detected: the child's close() did not return within 10000 ms");
    QCOMPARE(byte, 'c');
    QVERIFY(WIFEXITED(exitStatus));
    QCOMPARE(WEXITSTATUS(exitStatus), 0);

    hangGuard::finishWithin(5000, "the parent's close()", [&] { port->close(); });
}

void TestPosixModemThread::openWithoutAThreadThrowsNothing()
{
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    const int before = openDescriptorCount();
    {
        VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
        const MessageLog log;
        bool opened = false;
        modem::threadsFail = true;
        try {
            opened = port.open(QIODevice::ReadWrite);
        } catch (...) {
            modem::threadsFail = false;
            QFAIL("open() threw when the modem-status thread could not start");
        }
        modem::threadsFail = false;
        QVERIFY(opened);
        bool said = false;
        for (const QString &warning : log.warnings())
            said = said || warning.contains(QStringLiteral("dsrChanged() is not emitted"));
        QVERIFY2(said, qPrintable(log.labelled().join(QLatin1Char('\n'))));

        QCOMPARE(port.write("ping"), qint64(4));
        QCOMPARE(pty.received(), QByteArray("ping"));
        QVERIFY(pty.send("pong"));
        QTRY_COMPARE_WITH_TIMEOUT(port.bytesAvailable(), qint64(4), 5000);
        QCOMPARE(port.read(4), QByteArray("pong"));
        hangGuard::finishWithin(5000, "close()", [&] { port.close(); });
    }
    runPostedEvents();
    QCOMPARE(openDescriptorCount(), before);
}

QTEST_GUILESS_MAIN(TestPosixModemThread)
#include "tst_posix_modem_thread.moc"
