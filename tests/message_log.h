#ifndef MESSAGE_LOG_H
#define MESSAGE_LOG_H

// Records every message printed while it lives, in place of the test
// framework's handler: for the cases that must print nothing at all, qDebug
// included, for those that check each message a call prints, and for those
// that check the logging category it came through. Messages from other
// threads are kept too (a server beside the client under test); the Windows
// reliability suites have a log of their own for many.

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

#include <mutex>

class MessageLog
{
public:
    MessageLog() : previous(qInstallMessageHandler(&MessageLog::record))
    {
        const std::lock_guard<std::mutex> guard(lock());
        entries().clear();
    }
    ~MessageLog() { qInstallMessageHandler(previous); }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    QStringList texts() const
    {
        QStringList result;
        for (const Entry &entry : copy())
            result << entry.text;
        return result;
    }
    QList<QtMsgType> types() const
    {
        QList<QtMsgType> result;
        for (const Entry &entry : copy())
            result << entry.type;
        return result;
    }
    // The logging category of each message: "default" for qDebug() and its
    // kin, the category's name for qCDebug() and its kin.
    QStringList categories() const
    {
        QStringList result;
        for (const Entry &entry : copy())
            result << entry.category;
        return result;
    }
    // Each message as "warning: text", "critical: text" and so on.
    QStringList labelled() const
    {
        static const char *const kinds[] = {"debug", "warning", "critical", "fatal", "info"};
        QStringList result;
        for (const Entry &entry : copy())
            result << QStringLiteral("%1: %2").arg(QLatin1String(kinds[entry.type]), entry.text);
        return result;
    }
    // The text of the warnings alone.
    QStringList warnings() const
    {
        QStringList result;
        for (const Entry &entry : copy()) {
            if (entry.type == QtWarningMsg)
                result << entry.text;
        }
        return result;
    }

private:
    struct Entry
    {
        QtMsgType type;
        QString category;
        QString text;
    };

    static QList<Entry> &entries()
    {
        static QList<Entry> list;
        return list;
    }
    static std::mutex &lock()
    {
        static std::mutex mutex;
        return mutex;
    }
    static QList<Entry> copy()
    {
        const std::lock_guard<std::mutex> guard(lock());
        return entries();
    }
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        const std::lock_guard<std::mutex> guard(lock());
        entries().append(Entry{type, QString::fromLatin1(context.category), text});
    }

    QtMessageHandler previous;
};

#endif
