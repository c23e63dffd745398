#ifndef MESSAGE_LOG_H
#define MESSAGE_LOG_H

// Records every message printed while it lives, in place of the test
// framework's handler: for the cases that must print nothing at all, qDebug
// included, and for those that check each message a call prints. One thread
// prints; the Windows reliability suites have a log of their own for many.

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

class MessageLog
{
public:
    MessageLog() : previous(qInstallMessageHandler(&MessageLog::record)) { entries().clear(); }
    ~MessageLog() { qInstallMessageHandler(previous); }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    QStringList texts() const
    {
        QStringList result;
        for (const auto &entry : entries())
            result << entry.second;
        return result;
    }
    QList<QtMsgType> types() const
    {
        QList<QtMsgType> result;
        for (const auto &entry : entries())
            result << entry.first;
        return result;
    }
    // Each message as "warning: text", "critical: text" and so on.
    QStringList labelled() const
    {
        static const char *const kinds[] = {"debug", "warning", "critical", "fatal", "info"};
        QStringList result;
        for (const auto &entry : entries())
            result << QStringLiteral("%1: %2").arg(QLatin1String(kinds[entry.first]), entry.second);
        return result;
    }
    // The text of the warnings alone.
    QStringList warnings() const
    {
        QStringList result;
        for (const auto &entry : entries()) {
            if (entry.first == QtWarningMsg)
                result << entry.second;
        }
        return result;
    }

private:
    static QList<QPair<QtMsgType, QString>> &entries()
    {
        static QList<QPair<QtMsgType, QString>> list;
        return list;
    }
    static void record(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        entries().append(qMakePair(type, text));
    }

    QtMessageHandler previous;
};

#endif
