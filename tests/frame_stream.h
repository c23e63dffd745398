#ifndef FRAME_STREAM_H
#define FRAME_STREAM_H

// What the shared-port load suites of both builds check at the end: the
// chunks that two readers took, put back in the order the port handed them
// out, must give the frames exactly as they were written.

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <algorithm>
#include <vector>

// Bytes one read call returned, with a ticket that orders it among the reads.
struct Chunk
{
    quint64 ticket;
    QByteArray bytes;
};

inline QByteArray concatenated(const std::vector<Chunk> &chunks)
{
    QByteArray bytes;
    for (const Chunk &chunk : chunks)
        bytes += chunk.bytes;
    return bytes;
}

// Both readers' chunks, merged in ticket order.
inline QByteArray mergedByTicket(const std::vector<Chunk> &first, const std::vector<Chunk> &second)
{
    std::vector<Chunk> all = first;
    all.insert(all.end(), second.begin(), second.end());
    std::sort(all.begin(), all.end(),
              [](const Chunk &a, const Chunk &b) { return a.ticket < b.ticket; });
    return concatenated(all);
}

// Empty when the streams agree; otherwise names the first frame that differs.
inline QString firstFrameDifference(const QByteArray &stream, const QByteArray &expected,
                                    int framesWritten)
{
    if (stream == expected)
        return QString();
    const QList<QByteArray> got = stream.split('\n');
    const QList<QByteArray> want = expected.split('\n');
    int index = 0;
    while (index < got.size() && index < want.size() && got.at(index) == want.at(index))
        ++index;
    return QStringLiteral("frame %1 of %2: got '%3', expected '%4'")
        .arg(index)
        .arg(framesWritten)
        .arg(QString::fromLatin1(got.value(index)), QString::fromLatin1(want.value(index)));
}

#endif
