// The generated version header against the version the project declares,
// the ordering VARNPORT_VERSION_CHECK() gives, and the library's own answer.

#include <varnport/varnportversion.h>

#include <QtTest>

#include <cstring>

// Checked where a consumer checks it: in the preprocessor.
#if VARNPORT_VERSION != VARNPORT_VERSION_CHECK(VARNPORT_VERSION_MAJOR, VARNPORT_VERSION_MINOR, \
                                               VARNPORT_VERSION_PATCH)
#  error "VARNPORT_VERSION does not follow VARNPORT_VERSION_CHECK"
#endif
#if VARNPORT_VERSION < VARNPORT_VERSION_CHECK(1, 0, 0)
#  error "VARNPORT_VERSION is below 1.0.0"
#endif

namespace {

struct Version
{
    int major;
    int minor;
    int patch;
};
constexpr Version declared = {PROJECT_VERSION_NUMBERS};

} // namespace

class TestVersion : public QObject
{
    Q_OBJECT

private slots:
    void headerFollowsTheProject();
    void checkOrdersVersions_data();
    void checkOrdersVersions();
    void libraryReportsItsVersion();
};

void TestVersion::headerFollowsTheProject()
{
    QCOMPARE(VARNPORT_VERSION_MAJOR, declared.major);
    QCOMPARE(VARNPORT_VERSION_MINOR, declared.minor);
    QCOMPARE(VARNPORT_VERSION_PATCH, declared.patch);
    QCOMPARE(QByteArray(VARNPORT_VERSION_STR), QByteArray(PROJECT_VERSION_TEXT));
    QCOMPARE(QByteArray(VARNPORT_VERSION_STR), QByteArray::number(VARNPORT_VERSION_MAJOR) + '.'
                                                   + QByteArray::number(VARNPORT_VERSION_MINOR)
                                                   + '.' + QByteArray::number(VARNPORT_VERSION_PATCH));
}

// Each lower version must compare below each higher one, also where a
// field is at its largest and the next field up is one more.
void TestVersion::checkOrdersVersions_data()
{
    QTest::addColumn<int>("lower");
    QTest::addColumn<int>("higher");

    QTest::newRow("patch") << VARNPORT_VERSION_CHECK(1, 0, 0) << VARNPORT_VERSION_CHECK(1, 0, 1);
    QTest::newRow("minor") << VARNPORT_VERSION_CHECK(1, 0, 9) << VARNPORT_VERSION_CHECK(1, 1, 0);
    QTest::newRow("major") << VARNPORT_VERSION_CHECK(1, 9, 9) << VARNPORT_VERSION_CHECK(2, 0, 0);
    QTest::newRow("largest patch") << VARNPORT_VERSION_CHECK(1, 0, 255)
                                   << VARNPORT_VERSION_CHECK(1, 1, 0);
    QTest::newRow("largest minor") << VARNPORT_VERSION_CHECK(1, 255, 255)
                                   << VARNPORT_VERSION_CHECK(2, 0, 0);
}

void TestVersion::checkOrdersVersions()
{
    QFETCH(int, lower);
    QFETCH(int, higher);
    QVERIFY2(lower < higher, qPrintable(QStringLiteral("0x%1 is not below 0x%2")
                                            .arg(lower, 0, 16)
                                            .arg(higher, 0, 16)));
}

// The library answers from its own copy of the header, so the two agree
// only while the program runs with the library it was built against.
void TestVersion::libraryReportsItsVersion()
{
    const char *running = varnportVersion();
    QVERIFY(running != nullptr);
    QCOMPARE(QByteArray(running), QByteArray(VARNPORT_VERSION_STR));
}

QTEST_GUILESS_MAIN(TestVersion)
#include "tst_version.moc"
