// The library's messages go through logging categories of its own, so that
// rules can silence them without silencing the application, and the other
// way round.

#include "pty_fixture.h"

#include <varnportwatcher.h>

#include <QtCore/QLoggingCategory>
#include <QtCore/QTemporaryDir>
#include <QtTest>

namespace {

// Each row of the two tests sets filter rules, captures what the library and the application log,
// and compares the result with "category: text" lines, so a message under the wrong category fails
// just as a missing one does. The first test toggles debug output and checks the full sequence of
// lines. The second makes the library warn through a function held in the row, once with warnings
// enabled and once with them filtered out. Filter rules belong to the whole process, so they are
// set before the log is started and cleared after each row.
const QString portCategory = QStringLiteral("varnport");

// Provokes one warning of the library and returns its text.
using Provoke = QString (*)(const PtyPair &);

// The messages of one type, each as "category: text".
QStringList messagesOf(const MessageLog &log, QtMsgType type)
{
    QStringList result;
    // The log's types, categories and texts are parallel lists: index i describes one message in
    // all three, in the order logged.
    const QList<QtMsgType> types = log.types();
    for (int i = 0; i < types.size(); ++i) {
        if (types[i] == type)
            result << log.categories()[i] + QStringLiteral(": ") + log.texts()[i];
    }
    return result;
}

} // namespace

// Lets a function pointer be a column of the data table; the macro has to stand at global scope,
// outside the namespace that declares the alias.
Q_DECLARE_METATYPE(Provoke)

class TestPosixLogCategories : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void debugRulesSeparateLibraryAndApplication_data();
    void debugRulesSeparateLibraryAndApplication();
    void warningsComeThroughTheLibraryCategories_data();
    void warningsComeThroughTheLibraryCategories();
};

void TestPosixLogCategories::cleanup()
{
    // QtTest calls this after every data row, also when a check failed and left the test early, so
    // no row inherits the rules of the one before.
    QLoggingCategory::setFilterRules(QString());
}

void TestPosixLogCategories::debugRulesSeparateLibraryAndApplication_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("libraryDebugShown");
    QTest::addColumn<bool>("applicationDebugShown");

    QTest::newRow("no rules") << QString() << true << true;
    QTest::newRow("the port's category off") << QStringLiteral("varnport.debug=false") << false
                                             << true;
    // Without a dot before the asterisk the pattern matches varnport itself as well as
    // varnport.watcher; "varnport.*" matches only names that continue after the dot.
    QTest::newRow("the library's categories off") << QStringLiteral("varnport*.debug=false")
                                                  << false << true;
    QTest::newRow("the parent and its sub-categories off")
        << QStringLiteral("varnport.debug=false\nvarnport.*.debug=false") << false << true;
    // A sub-category rule names the enumerator and the watcher, not the port.
    QTest::newRow("the sub-categories off") << QStringLiteral("varnport.*.debug=false") << true
                                            << true;
    // Plain qDebug() and qWarning() calls log under the category named "default".
    QTest::newRow("the application off") << QStringLiteral("default.debug=false") << true << false;
}

// Every debug line of a successful open, of an EventDriven open on a
// terminal without a modem-status wait and of a failed open.
void TestPosixLogCategories::debugRulesSeparateLibraryAndApplication()
{
    QFETCH(QString, rules);
    QFETCH(bool, libraryDebugShown);
    QFETCH(bool, applicationDebugShown);

    PtyPair pty;
    QVERIFY(pty.isValid());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QLoggingCategory::setFilterRules(rules);

    MessageLog log;
    {
        // The ports live in their own scope, so whatever their destructors log comes before the
        // application's line.
        VarnSerialPort polling(pty.path);
        QVERIFY(polling.open(QIODevice::ReadWrite));
        polling.close();
        VarnSerialPort eventDriven(pty.path, VarnSerialBase::EventDriven);
        QVERIFY(eventDriven.open(QIODevice::ReadWrite));
        eventDriven.close();
        // The directory exists but the file in it was never created, so this open has to fail.
        VarnSerialPort missing(dir.filePath(QStringLiteral("missing")));
        QVERIFY(!missing.open(QIODevice::ReadWrite));
    }
    qDebug("application");

    // The order follows the calls above: two lines for the polling port, three for the
    // event-driven one, two for the missing device. With the application's line that makes eight;
    // with the library silenced only that one remains.
    QStringList expected;
    if (libraryDebugShown) {
        for (const char *text :
             {"Trying to open File", "Opened File succesfully", "Trying to open File",
              "Opened File succesfully"})
            expected << portCategory + QStringLiteral(": ") + QLatin1String(text);
        expected << portCategory
                        + QStringLiteral(": Posix_VarnSerialPort: %1 has no modem-status wait "
                                         "(TIOCMIWAIT), so dsrChanged() is not emitted")
                              .arg(pty.path)
                 << portCategory + QStringLiteral(": Trying to open File")
                 << portCategory + QStringLiteral(": Could not open File! Error code : 5");
    }
    if (applicationDebugShown)
        expected << QStringLiteral("default: application");
    QCOMPARE(messagesOf(log, QtDebugMsg), expected);
    // The comparison above looks at debug messages alone; equal totals show that no warning or
    // other type was logged beside them.
    QCOMPARE(log.texts().size(), expected.size());
}

void TestPosixLogCategories::warningsComeThroughTheLibraryCategories_data()
{
    QTest::addColumn<Provoke>("provoke");
    QTest::addColumn<QString>("category");

    // The explicit conversion gives the stream operator the column's type; a bare lambda would be
    // passed as its own closure type.
    QTest::newRow("ungetChar()") << Provoke([](const PtyPair &) {
        VarnSerialPort port(QStringLiteral("/nonexistent/tty"));
        port.ungetChar('x');
        return QStringLiteral("Posix_VarnSerialPort: ungetChar() called on an unbuffered "
                              "sequential device - operation is meaningless");
    }) << portCategory;
    QTest::newRow("a refused setting on an open port") << Provoke([](const PtyPair &pty) {
        VarnSerialPort port(pty.path);
        // QVERIFY cannot be used in a function that returns a value. If the open fails, no
        // stop-bit warning appears and the caller's comparison reports it.
        if (port.open(QIODevice::ReadWrite))
            port.setStopBits(STOP_1_5);
        return QStringLiteral("Posix_VarnSerialPort: 1.5 stop bit operation is not supported by "
                              "POSIX.");
    }) << portCategory;
    QTest::newRow("a rate that is no number") << Provoke([](const PtyPair &) {
        VarnSerialPort port(QStringLiteral("/nonexistent/tty"));
        port.setBaudRate(qint32(-1));
        return QStringLiteral("Posix_VarnSerialPort: refusing the baud rate -1, which is no "
                              "number of bits per second");
    }) << portCategory;
    QTest::newRow("a device root the watcher cannot follow") << Provoke([](const PtyPair &) {
        QTemporaryDir roots;
        const QString missing = roots.filePath(QStringLiteral("dev"));
        qputenv("VARNPORT_SYSFS_ROOT", QFile::encodeName(roots.path()));
        // The directory above this path exists, the path itself does not, which yields the "No
        // such file or directory" in the expected text.
        qputenv("VARNPORT_DEV_ROOT", QFile::encodeName(missing));
        {
            // The watcher is gone before the variables are unset and the temporary directory is
            // removed. Unsetting them matters because the environment is shared by the rows that
            // follow.
            const VarnPortWatcher watcher;
        }
        qunsetenv("VARNPORT_SYSFS_ROOT");
        qunsetenv("VARNPORT_DEV_ROOT");
        return QStringLiteral("VarnPortWatcher: cannot follow %1 (No such file or directory), "
                              "scanning every second")
            .arg(missing);
    }) << QStringLiteral("varnport.watcher");
}

// Each warning comes through the library's category, and a rule on the
// library's categories silences it while the application's warnings pass.
void TestPosixLogCategories::warningsComeThroughTheLibraryCategories()
{
    QFETCH(Provoke, provoke);
    QFETCH(QString, category);

    PtyPair pty;
    QVERIFY(pty.isValid());
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
    {
        MessageLog log;
        const QString warning = provoke(pty);
        // Comparing whole lists demands exactly one warning, so a duplicate fails too.
        QCOMPARE(messagesOf(log, QtWarningMsg), QStringList{category + QStringLiteral(": ") + warning});
    }

    // A new call replaces the earlier rules entirely, so the debug rule is repeated; otherwise the
    // debug lines of a row that opens a port would reach the log below.
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false\n"
                                                    "varnport*.warning=false"));
    MessageLog log;
    // The returned text is ignored, since it is built whether or not the warning was let through.
    provoke(pty);
    qWarning("application");
    QCOMPARE(log.labelled(), QStringList{QStringLiteral("warning: application")});
}

QTEST_GUILESS_MAIN(TestPosixLogCategories)
#include "tst_posix_log_categories.moc"
