// Thousands of lifecycles of a Windows port, in both query modes: open and
// close on one object, and construction, copying, assignment and
// destruction around open ports. Afterwards the layer holds as many live
// handles as before, none was closed twice, and the heap has not grown by
// as much as one allocation a cycle.

#include "../heap_in_use.h"
#include "reliability_fixture.h"

#include <memory>

using namespace fixture;

namespace {

constexpr int cycles = 10000;
constexpr int warmUp = 200;
// The smallest heap block is larger than this, so one block kept per cycle
// exceeds the bound however the allocator rounds.
constexpr qint64 allowedGrowthPerCycle = 4;

VarnSerialBase::QueryMode modeOfCycle(int cycle)
{
    return cycle % 2 ? VarnSerialBase::EventDriven : VarnSerialBase::Polling;
}

// Runs the cycles after a warm-up that lets every cache fill, and reports
// how the handles and the heap moved across them.
struct Soak
{
    template <typename Cycle>
    void run(const Cycle &cycle)
    {
        for (int i = 0; i < warmUp; ++i)
            cycle(i);
        handlesBefore = win32emu::liveHandles();
        heapBefore = heapInUse();
        for (int i = 0; i < cycles; ++i)
            cycle(i);
        handlesAfter = win32emu::liveHandles();
        heapAfter = heapInUse();
    }

    int handlesBefore = 0;
    int handlesAfter = 0;
    qint64 heapBefore = 0;
    qint64 heapAfter = 0;
};

} // namespace

class TestWinLifecycleSoak : public QObject
{
    Q_OBJECT

private slots:
    void init() { startTest(); }
    void cleanup() { verifyHandlesReleased(); }

    void openCloseCycles();
    void constructCopyAssignDestroyCycles();
};

void TestWinLifecycleSoak::openCloseCycles()
{
    ProbePort port(QStringLiteral("COM1"));
    int failures = 0;
    qint64 sent = 0;
    Soak soak;
    soak.run([&](int cycle) {
        port.setQueryMode(modeOfCycle(cycle));
        if (!port.open(readWrite))
            ++failures;
        if (port.write("x", 1) != 1)
            ++failures;
        port.close();
        if (port.monitorRunning() || port.isOpen())
            ++failures;
        sent += qint64(win32emu::takeTransmitted(port1).size());
    });

    QCOMPARE(failures, 0);
    QCOMPARE(sent, qint64(warmUp + cycles));
    QCOMPARE(soak.handlesAfter, soak.handlesBefore);
    QCOMPARE(win32emu::invalidCloses(), 0);
    QVERIFY2(soak.heapAfter - soak.heapBefore < allowedGrowthPerCycle * cycles,
             qPrintable(QStringLiteral("the heap grew by %1 bytes over %2 cycles")
                            .arg(soak.heapAfter - soak.heapBefore)
                            .arg(cycles)));
    qInfo("%d open/close cycles; heap %lld -> %lld bytes, %d live handles",
          cycles, soak.heapBefore, soak.heapAfter, soak.handlesAfter);
}

void TestWinLifecycleSoak::constructCopyAssignDestroyCycles()
{
    int failures = 0;
    qint64 sent = 0;
    Soak soak;
    soak.run([&](int cycle) {
        auto source = std::make_unique<ProbePort>(QStringLiteral("COM1"), modeOfCycle(cycle));
        if (!source->open(readWrite))
            ++failures;
        auto copy = std::make_unique<ProbePort>(*source);
        ProbePort target(QStringLiteral("COM2"), modeOfCycle(cycle + 1));
        if (!target.open(readWrite))
            ++failures;
        target = *copy;
        // Every holder of the shared device writes through it; the source
        // goes first in some cycles, the copy in the others.
        if (target.write("t", 1) != 1 || copy->write("c", 1) != 1 || source->write("s", 1) != 1)
            ++failures;
        if (cycle % 3 == 0)
            source.reset();
        copy.reset();
        source.reset();
        if (!target.isOpen() || !win32emu::isOpen(port1) || win32emu::isOpen(port2))
            ++failures;
        sent += qint64(win32emu::takeTransmitted(port1).size());
    });

    QCOMPARE(failures, 0);
    QCOMPARE(sent, 3 * qint64(warmUp + cycles));
    QVERIFY(!win32emu::isOpen(port1));
    QCOMPARE(soak.handlesAfter, soak.handlesBefore);
    QCOMPARE(win32emu::invalidCloses(), 0);
    QVERIFY2(soak.heapAfter - soak.heapBefore < allowedGrowthPerCycle * cycles,
             qPrintable(QStringLiteral("the heap grew by %1 bytes over %2 cycles")
                            .arg(soak.heapAfter - soak.heapBefore)
                            .arg(cycles)));
    qInfo("%d construct/copy/assign/destroy cycles; heap %lld -> %lld bytes, %d live handles",
          cycles, soak.heapBefore, soak.heapAfter, soak.handlesAfter);
}

QTEST_GUILESS_MAIN(TestWinLifecycleSoak)
#include "tst_win_lifecycle_soak.moc"
