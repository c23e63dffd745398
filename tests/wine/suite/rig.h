#ifndef RIG_H
#define RIG_H

// The Wine rig as its suites see it: the COM name of the pseudo-terminal,
// whose far end echoes, and the state files of the preloaded shim, reached
// through Wine's drive for the host's file system.

#include "../host_termios.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QSaveFile>
#include <QtCore/QString>

#include <cstdio>

namespace rig {

using namespace host_termios;

inline QString portName()
{
    return qEnvironmentVariable("VARNPORT_RIG_PORT");
}

inline QString stateFile(const QString &name)
{
    return QDir(qEnvironmentVariable("VARNPORT_RIG_DIR")).filePath(name);
}

// key=value lines, in decimal or 0x-hex; a missing file reads as empty.
inline QMap<QString, quint64> readState(const QString &name)
{
    QMap<QString, quint64> values;
    QFile file(stateFile(name));
    if (!file.open(QIODevice::ReadOnly))
        return values;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const int equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        bool ok = false;
        const quint64 value = line.mid(equals + 1).trimmed().toULongLong(&ok, 0);
        if (ok)
            values.insert(QString::fromLatin1(line.left(equals).trimmed()), value);
    }
    return values;
}

// The modem inputs the far end presents; replaced whole, as the shim reads it.
inline bool setInputs(bool cts, bool dsr, bool dcd, bool ri)
{
    QSaveFile file(stateFile(QStringLiteral("inputs")));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QStringLiteral("cts=%1\ndsr=%2\ndcd=%3\nri=%4\n")
                   .arg(int(cts))
                   .arg(int(dsr))
                   .arg(int(dcd))
                   .arg(int(ri))
                   .toLatin1());
    return file.commit();
}

} // namespace rig

// QTEST_GUILESS_MAIN with its log in the rig's directory: QtTest sends a
// log meant for stdout to OutputDebugString in a process without a console
// window, which Wine drops. The harness copies that file to its own stdout
// when the program has ended, however it ended.
#define RIG_TEST_MAIN(TestObject)                                                                  \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        std::setvbuf(stdout, nullptr, _IONBF, 0);                                                 \
        QCoreApplication app(argc, argv);                                                          \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        QStringList arguments = app.arguments();                                                   \
        if (!arguments.contains(QStringLiteral("-o")))                                             \
            arguments << QStringLiteral("-o") << rig::stateFile(QStringLiteral("test.log")) + ",txt"; \
        return QTest::qExec(&test, arguments);                                                     \
    }
#endif
