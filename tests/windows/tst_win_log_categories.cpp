// The Windows build's messages go through the library's logging categories,
// so that rules can silence them without silencing the application.

#include "../message_log.h"
#include "win_fixture.h"

#include <varnportwatcher.h>
#include <varnserialenumerator.h>

#include <QtCore/QLoggingCategory>

using namespace fixture;

namespace {

// Provokes one message of the library and returns it as "type: text".
using Provoke = QString (*)();

} // namespace

// QTest stores column values in a QVariant, so the function pointer type must be a registered
// meta-type. The macro specialises a Qt template and has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Provoke)

class TestWinLogCategories : public QObject
{
    Q_OBJECT

private slots:
    void init() { startTest(); }
    void cleanup()
    {
        // Filter rules hold for the whole process. An empty string drops the ones a test set, also
        // when a check failed halfway through it.
        QLoggingCategory::setFilterRules(QString());
        verifyHandlesReleased();
    }

    void openPrintsNoDebugLineUnderTheLibraryRule();
    void messagesComeThroughTheLibraryCategories_data();
    void messagesComeThroughTheLibraryCategories();
};

void TestWinLogCategories::openPrintsNoDebugLineUnderTheLibraryRule()
{
    // The trailing wildcard covers varnport itself and its dotted subcategories. Only debug is
    // turned off, so a warning from open() or close() would still reach the log and fail the
    // comparison.
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
    MessageLog log;
    for (const VarnSerialBase::QueryMode mode : {VarnSerialBase::Polling, VarnSerialBase::EventDriven}) {
        VarnSerialPort port(QStringLiteral("COM1"), mode);
        QVERIFY(port.open(readWrite));
        port.close();
    }
    // Shows that the log is capturing and the default category still prints: an empty log would
    // fail as surely as a library line would.
    qDebug("application");
    QCOMPARE(log.labelled(), QStringList{QStringLiteral("debug: application")});
}

void TestWinLogCategories::messagesComeThroughTheLibraryCategories_data()
{
    QTest::addColumn<Provoke>("provoke");
    QTest::addColumn<QString>("category");

    // The explicit conversion turns the captureless lambda into the column's pointer type. The
    // body runs only when the test calls it, not while the rows are built.
    QTest::newRow("ungetChar()") << Provoke([] {
        VarnSerialPort port(QStringLiteral("COM1"));
        port.ungetChar('x');
        return QStringLiteral("warning: Win_VarnSerialPort: ungetChar() called on an unbuffered "
                              "sequential device - operation is meaningless");
    }) << QStringLiteral("varnport");
    QTest::newRow("a rate that is no number") << Provoke([] {
        VarnSerialPort port(QStringLiteral("COM1"));
        port.setBaudRate(qint32(-1));
        return QStringLiteral("warning: Win_VarnSerialPort: refusing the baud rate -1, which is "
                              "no number of bits per second");
    }) << QStringLiteral("varnport");
    QTest::newRow("an event mask the driver refuses") << Provoke([] {
        VarnSerialPort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
        // Armed before open(), whose result is ignored because only the message counts.
        // ERROR_GEN_FAILURE is 31, the number the expected text ends with.
        win32emu::failNext("SetCommMask", ERROR_GEN_FAILURE);
        port.open(readWrite);
        return QStringLiteral("warning: Failed to set Comm Mask. Error code: 31");
    }) << QStringLiteral("varnport");
    QTest::newRow("a device set the system refuses") << Provoke([] {
        win32emu::failNext("SetupDiGetClassDevsW", ERROR_GEN_FAILURE);
        VarnSerialEnumerator::getPorts();
        return QStringLiteral("critical: SetupDiGetClassDevs failed. Error code: 31");
    }) << QStringLiteral("varnport.enumerator");
    QTest::newRow("a watcher without cfgmgr32.dll") << Provoke([] {
        // Must precede the watcher's construction, as the watcher lives only until the return.
        // ERROR_MOD_NOT_FOUND is 126.
        win32emu::failNext("LoadLibraryW", ERROR_MOD_NOT_FOUND);
        const VarnPortWatcher watcher;
        return QStringLiteral("warning: VarnPortWatcher: cfgmgr32.dll did not load (system error "
                              "126), scanning every second");
    }) << QStringLiteral("varnport.watcher");
}

// Each message comes through its category, and rules on the library's
// categories silence it while the application's messages pass.
void TestWinLogCategories::messagesComeThroughTheLibraryCategories()
{
    QFETCH(Provoke, provoke);
    QFETCH(QString, category);

    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
    {
        MessageLog log;
        const QString message = provoke();
        QCOMPARE(log.labelled(), QStringList{message});
        QCOMPARE(log.categories(), QStringList{category});
    }

    // This call replaces the earlier rules. Both levels are needed, since the enumerator row logs
    // a critical message and the others warnings.
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.warning=false\n"
                                                    "varnport*.critical=false"));
    MessageLog log;
    // Each provoker arms its own failure, so a second call takes the same path; the returned text
    // is not needed here.
    provoke();
    qWarning("application");
    qCritical("application");
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    QCOMPARE(log.labelled(), (QStringList{QStringLiteral("warning: application"),
                                          QStringLiteral("critical: application")}));
}

QTEST_GUILESS_MAIN(TestWinLogCategories)
#include "tst_win_log_categories.moc"
