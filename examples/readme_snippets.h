/*
 * Lets a test run the README's examples as ordinary functions: what an example leaves open, such
 * as a callback, a port or an event loop, comes in as a parameter.
 */
#ifndef README_SNIPPETS_H
#define README_SNIPPETS_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>
#include <memory>

struct PortSettings;
class VarnSerialBase;
class VarnSerialPort;

// The README's examples as functions, for its test to run.
namespace readme {
void requestResponse();
void findPorts(const std::function<void(const QString &)> &open);
// Gives baudRateValue() if the port is open with flow control off and a 200 ms time-out, otherwise
// 0.
qint32 openWithSettings();
void readLines(VarnSerialPort &port, const std::function<void(const QByteArray &)> &handle);
void eventDriven(const PortSettings &settings,
                 const std::function<void(const QByteArray &)> &handle,
                 const std::function<void(VarnSerialPort &)> &runEventLoop);
void closeWhenLost(VarnSerialPort &port);
bool anyRate(VarnSerialPort &port);
std::unique_ptr<VarnSerialBase> openByName(const QString &name, const PortSettings &settings);
void sharePort(const std::function<void()> &runEventLoop);
} // namespace readme

#endif
