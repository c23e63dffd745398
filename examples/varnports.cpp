// Lists the serial ports the library finds on this machine: a table, or JSON
// with --json; --watch prints one line for each port that comes or goes
// until interrupted.

#include <varnportversion.h>
#include <varnportwatcher.h>
#include <varnserialenumerator.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTextStream>

#include <algorithm>
#include <vector>

namespace {

// An id as the USB documents print it: four lower-case hex digits.
QString hexId(quint16 id)
{
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

QString usbIds(const VarnPortInfo &info)
{
    if (info.vendorId == 0 && info.productId == 0)
        return QString();
    return hexId(info.vendorId) + QLatin1Char(':') + hexId(info.productId);
}

// The columns of the table and of a --watch line.
QStringList row(const VarnPortInfo &info)
{
    const QString shown = info.description.isEmpty() ? info.friendName : info.description;
    QStringList cells{info.portName, shown, usbIds(info), info.serialNumber, info.enumName};
    for (QString &cell : cells) {
        if (cell.isEmpty())
            cell = QStringLiteral("-");
    }
    return cells;
}

QJsonObject json(const VarnPortInfo &info)
{
    return QJsonObject{
        {QStringLiteral("portName"), info.portName},
        {QStringLiteral("physName"), info.physName},
        {QStringLiteral("friendName"), info.friendName},
        {QStringLiteral("enumName"), info.enumName},
        {QStringLiteral("vendorId"), int(info.vendorId)},
        {QStringLiteral("productId"), int(info.productId)},
        // The table's form of the ids, next to the numbers scripts already read.
        {QStringLiteral("vendorIdHex"), hexId(info.vendorId)},
        {QStringLiteral("productIdHex"), hexId(info.productId)},
        {QStringLiteral("serialNumber"), info.serialNumber},
        {QStringLiteral("manufacturer"), info.manufacturer},
        {QStringLiteral("description"), info.description},
    };
}

void printTable(QTextStream &out, const QList<VarnPortInfo> &ports)
{
    if (ports.isEmpty()) {
        out << "no ports found\n";
        return;
    }
    QList<QStringList> rows{{QStringLiteral("NODE"), QStringLiteral("DESCRIPTION"),
                             QStringLiteral("VID:PID"), QStringLiteral("SERIAL"),
                             QStringLiteral("BUS")}};
    for (const VarnPortInfo &info : ports)
        rows.append(row(info));
    std::vector<int> widths(std::size_t(rows.first().size()), 0);
    for (const QStringList &cells : rows) {
        for (int column = 0; column < cells.size(); ++column)
            widths[std::size_t(column)] = std::max(widths[std::size_t(column)], int(cells[column].size()));
    }
    for (const QStringList &cells : rows) {
        QString line;
        for (int column = 0; column < cells.size(); ++column)
            line += column + 1 < cells.size()
                        ? cells[column].leftJustified(widths[std::size_t(column)] + 2)
                        : cells[column];
        out << line << '\n';
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(
        QStringLiteral("%1 (library %2, Qt %3)")
            .arg(QLatin1String(VARNPORT_VERSION_STR), QLatin1String(varnportVersion()),
                 QLatin1String(qVersion())));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Lists the serial ports of this machine."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption jsonOption(QStringLiteral("json"),
                                        QStringLiteral("Print JSON: an array of the ports, or "
                                                       "with --watch one object per line."));
    const QCommandLineOption watchOption(
        QStringLiteral("watch"),
        QStringLiteral("Keep running and print a line for each port that comes or goes."));
    parser.addOption(jsonOption);
    parser.addOption(watchOption);
    parser.process(app);
    const bool asJson = parser.isSet(jsonOption);

    QTextStream out(stdout);
    // Whatever the enumerator has to say about failures goes to stderr
    // through Qt's message handler.
    if (!parser.isSet(watchOption)) {
        const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
        if (asJson) {
            QJsonArray array;
            for (const VarnPortInfo &info : ports)
                array.append(json(info));
            out << QJsonDocument(array).toJson(QJsonDocument::Indented);
        } else {
            printTable(out, ports);
        }
        return 0;
    }

    VarnPortWatcher watcher;
    const auto report = [&](const char *change, const VarnPortInfo &info) {
        if (asJson) {
            const QJsonObject line{{QStringLiteral("change"), QLatin1String(change)},
                                   {QStringLiteral("port"), json(info)}};
            out << QJsonDocument(line).toJson(QJsonDocument::Compact) << '\n';
        } else {
            out << change << '\t' << row(info).join(QLatin1Char('\t')) << '\n';
        }
        // Each line as it happens, for a reader at the other end of a pipe.
        out.flush();
    };
    QObject::connect(&watcher, &VarnPortWatcher::portAdded,
                     [&](const VarnPortInfo &info) { report("added", info); });
    QObject::connect(&watcher, &VarnPortWatcher::portRemoved,
                     [&](const VarnPortInfo &info) { report("removed", info); });
    // On stderr, so that the lines on stdout are only changes.
    QTextStream(stderr) << "watching for ports that come and go; interrupt to end\n";
    return app.exec();
}
