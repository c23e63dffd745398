#include <varnserialport.h>
#include <QtTest>
class TestSerialBase : public QObject { Q_OBJECT private slots: void defaults(); };
void TestSerialBase::defaults() { VarnSerialPort p; QCOMPARE(p.portName(), QStringLiteral("/dev/ttyS0")); }
QTEST_MAIN(TestSerialBase)
#include "tst_serialbase.moc"
