// The README's examples: each C++ block of README.md is one of
// examples/readme_snippets.cpp, and each runs here against a far end on a
// pseudo-terminal that a device root names ttyUSB0, answering a byte per
// millisecond as an instrument at about 9600 baud does.

#include "../qtcore_tsan_options.h"
#include "../posix/far_end.h"
#include "../posix/hang_guard.h"
#include "../posix/pty_fixture.h"
#include "../../examples/readme_snippets.h"

#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QSemaphore>
#include <QtCore/QThread>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest>

namespace {

constexpr int patienceMs = 10000; // a ceiling for waits, never a measure
// A case whose example loops on the port runs in a child, which a faulty
// wait cannot keep from ending; so does every case that starts a thread,
// which ThreadSanitizer refuses in a process that has started children.
constexpr int childBoundMs = 30000;

QString readFile(const char *path)
{
    QFile file(QString::fromLocal8Bit(path));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The C++ blocks of the README, without their #include lines.
QStringList readmeBlocks(QStringList &includes)
{
    QStringList blocks;
    const QRegularExpression block(QStringLiteral("```cpp\n(.*?)```"),
                                   QRegularExpression::DotMatchesEverythingOption);
    auto it = block.globalMatch(readFile(README_PATH));
    while (it.hasNext()) {
        QStringList lines;
        for (const QString &line : it.next().captured(1).split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("#include")))
                includes << line;
            else
                lines << line;
        }
        while (!lines.isEmpty() && lines.first().isEmpty())
            lines.removeFirst();
        blocks << lines.join(QLatin1Char('\n')).trimmed();
    }
    return blocks;
}

// The regions of the snippet file, by name.
QMap<QString, QString> snippetRegions()
{
    QMap<QString, QString> regions;
    const QRegularExpression region(QStringLiteral("//! \\[([a-z-]+)\\]\n(.*?)//! \\[\\1\\]"),
                                    QRegularExpression::DotMatchesEverythingOption);
    auto it = region.globalMatch(readFile(SNIPPETS_PATH));
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        regions.insert(match.captured(1), match.captured(2).trimmed());
    }
    return regions;
}

} // namespace

class TestReadme : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void everyBlockIsASnippet();
    void requestResponse_data();
    void requestResponse();
    void findPorts();
    void openWithSettings();
    void readLines_data();
    void readLines();
    void eventDriven();
    void closeWhenLost();
    void anyRate();
    void openByName_data();
    void openByName();

private:
    PtyPair pty;
    QTemporaryDir devRoot;
    MessageLog *log = nullptr;
};

void TestReadme::initTestCase()
{
    QVERIFY(pty.isValid());
    QVERIFY(devRoot.isValid());
    QVERIFY(QFile::link(pty.path, devRoot.filePath(QStringLiteral("ttyUSB0"))));
    qputenv("VARNPORT_DEV_ROOT", QFile::encodeName(devRoot.path()));
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
}

void TestReadme::init()
{
    // Whatever an earlier case left in the line.
    ::tcflush(pty.master, TCIOFLUSH);
}

void TestReadme::everyBlockIsASnippet()
{
    QStringList includes;
    const QStringList blocks = readmeBlocks(includes);
    const QMap<QString, QString> regions = snippetRegions();
    QCOMPARE(regions.size(), 9);
    QCOMPARE(blocks.size(), regions.size());
    for (const QString &block : blocks)
        QVERIFY2(regions.values().contains(block), qPrintable(block));
    const QString snippets = readFile(SNIPPETS_PATH);
    for (const QString &include : includes)
        QVERIFY2(snippets.contains(include + QLatin1Char('\n')), qPrintable(include));
}

void TestReadme::requestResponse_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("said");
    QTest::newRow("an answer at a byte per millisecond")
        << QByteArray("VARN,Model 1,0042,1.0\n")
        << QStringLiteral("got: \"VARN,Model 1,0042,1.0\\n\"");
    QTest::newRow("no newline within the deadline")
        << QByteArray("VARN,Model 1") << QStringLiteral("no answer in time");
}

void TestReadme::requestResponse()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, said);
    RUN_IN_CHILD(childBoundMs);
    MessageLog messages;
    {
        const TrickleSender far(pty.master, answer, 1, 6);
        readme::requestResponse();
    }
    QVERIFY2(messages.texts().contains(said), qPrintable(messages.texts().join(QLatin1Char('|'))));
}

// Over a sysfs tree and a device root that hold no port: the enumerator and
// the watcher run, and nothing is opened.
void TestReadme::findPorts()
{
    RUN_IN_CHILD(childBoundMs);
    QTemporaryDir sysfs;
    QVERIFY(sysfs.isValid());
    qputenv("VARNPORT_SYSFS_ROOT", QFile::encodeName(sysfs.path()));
    MessageLog messages;
    QStringList opened;
    readme::findPorts([&](const QString &name) { opened << name; });
    qunsetenv("VARNPORT_SYSFS_ROOT");
    QCOMPARE(opened, QStringList());
}

void TestReadme::openWithSettings()
{
    QCOMPARE(readme::openWithSettings(), qint32(115200));
}

void TestReadme::readLines_data()
{
    QTest::addColumn<bool>("eventDriven");
    QTest::newRow("Polling") << false;
    QTest::newRow("EventDriven") << true;
}

void TestReadme::readLines()
{
    QFETCH(bool, eventDriven);
    RUN_IN_CHILD(childBoundMs);
    VarnSerialPort port(QStringLiteral("ttyUSB0"), plainSettings(500),
                        eventDriven ? VarnSerialBase::EventDriven : VarnSerialBase::Polling);
    QVERIFY(port.open(QIODevice::ReadWrite));
    QByteArrayList lines;
    {
        const TrickleSender far(pty.master, "one\ntwo, longer\nthree\n");
        readme::readLines(port, [&](const QByteArray &line) { lines << line; });
    }
    QCOMPARE(lines, QByteArrayList({"one\n", "two, longer\n", "three\n"}));
}

void TestReadme::eventDriven()
{
    RUN_IN_CHILD(childBoundMs);
    QByteArrayList lines;
    readme::eventDriven(
        plainSettings(500), [&](const QByteArray &line) { lines << line; },
        [&](VarnSerialPort &port) {
            QVERIFY(port.isOpen());
            const TrickleSender far(pty.master, "alpha\nbeta\n");
            QTRY_COMPARE_WITH_TIMEOUT(lines.size(), 2, patienceMs);
        });
    QCOMPARE(lines, QByteArrayList({"alpha\n", "beta\n"}));
}

// The child's hang-up of the far end leaves the parent's pty as it was.
void TestReadme::closeWhenLost()
{
    RUN_IN_CHILD(childBoundMs);
    VarnSerialPort port(QStringLiteral("ttyUSB0"), plainSettings(500), VarnSerialBase::EventDriven);
    QVERIFY(port.open(QIODevice::ReadWrite));
    readme::closeWhenLost(port);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("went away")));
    ::close(pty.master);
    QTRY_VERIFY_WITH_TIMEOUT(!port.isOpen(), patienceMs);
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
}

void TestReadme::anyRate()
{
    VarnSerialPort port(QStringLiteral("ttyUSB0"), plainSettings(500));
    QVERIFY(port.open(QIODevice::ReadWrite));
    QVERIFY(readme::anyRate(port));
}

void TestReadme::openByName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("throughServer");

    QTest::newRow("local name") << QStringLiteral("ttyUSB0") << false;
    // The README's server, in a thread of its own, shares ttyUSB0.
    QTest::newRow("RFC 2217 URL") << QStringLiteral("rfc2217://127.0.0.1:2217") << true;
}

void TestReadme::openByName()
{
    QFETCH(QString, name);
    QFETCH(bool, throughServer);
    RUN_IN_CHILD(childBoundMs);

    QSemaphore serving;
    std::unique_ptr<QThread> server;
    if (throughServer) {
        server.reset(QThread::create([&] {
            readme::sharePort([&] {
                serving.release();
                QEventLoop loop;
                loop.exec();
            });
        }));
        server->start();
        QVERIFY(serving.tryAcquire(1, patienceMs));
    }
    {
        const std::unique_ptr<VarnSerialBase> port = readme::openByName(name, plainSettings(500));
        QVERIFY(port->isOpen());
        QCOMPARE(port->write("ping"), qint64(4));
        QVERIFY(port->waitForBytesWritten(patienceMs) || port->bytesToWrite() == 0);
        QByteArray arrived;
        QDeadlineTimer deadline(patienceMs);
        while (arrived.size() < 4 && !deadline.hasExpired())
            arrived += pty.received();
        QCOMPARE(arrived, QByteArray("ping"));
    }
    if (server) {
        server->quit();
        QVERIFY(server->wait(patienceMs));
    }
}

QTEST_GUILESS_MAIN(TestReadme)
#include "tst_readme.moc"
