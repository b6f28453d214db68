// The standalone updater with the real uploader against the simulated radar
// on a pseudo-terminal: a whole update, and each failure exit from a real
// cause.

#include "radarinstallation.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace wrentest;

namespace {

QString body(const RecipeImage &image)
{
    // Images with a header keep only what follows their first 64 bytes, as hex, to compare with
    // what the simulator stored.
    return QString::fromLatin1(image.file.mid(image.hasHeader ? 64 : 0).toHex());
}

} // namespace

class TestStandaloneUpdate : public QObject
{
    Q_OBJECT

private slots:
    void wholeUpdate();
    void missingFileIsNotStarted();
    void silentRadarDoesNotRespond();
    void writeFaultInALaterImageFailsHalfway();
    void refusedTagsAreNotSupported();
};

void TestStandaloneUpdate::wholeUpdate()
{
    RadarInstallation bench;
    // An empty option list runs the simulator normally; the other tests make it silent, fault from
    // a given write, or refuse tags.
    QVERIFY(bench.setUp({}));
    const UpdaterRun run = bench.run();
    QVERIFY(run.isFinished);
    QVERIFY2(run.err.isEmpty(), run.err.constData());

    QCOMPARE(run.lines, wholeUpdateRows(bench.images));
    QCOMPARE(run.exitCode, 0);

    const QStringList simulator = bench.stopSimulator();
    // The running firmware was restarted by its free command first, and the
    // boot loader restarted the radar last.
    const int firstRequest = simulator.indexOf("ready") + 1;
    // indexOf gives -1 when there is no "ready" line, so firstRequest becomes 0; value() then
    // compares the first line instead of reading out of range.
    QCOMPARE(simulator.value(firstRequest),
             QStringLiteral("free command aabacada04f20800000000810000007fadbdcddd (restart, FreeRTOS variant 0)"));
    // Exactly one bare restart request reaches the simulator, and none of its error lines appear.
    QCOMPARE(simulator.filter(QRegularExpression("^restart$")).size(), 1);
    QCOMPARE(simulator.filter(QRegularExpression("not in boot mode|unknown|fault")), QStringList());

    for (const RecipeImage &image : qAsConst(bench.images)) {
        // Each image's stored bytes must equal its body and be verified, and the simulator must
        // log the account line made from the file's CRC.
        QCOMPARE(QString::fromLatin1(bench.stored(image.firmware).toHex()), body(image));
        QVERIFY2(bench.isStoredVerified(image.firmware), qPrintable(image.path));
        const QString account = updatedAccount(image, FirmwareImage::fileCrc(image.file));
        QVERIFY2(simulator.contains(account), qPrintable(account + "\n" + simulator.join('\n')));
    }
    // The firmware outside recipe 5 and the hardware record are the factory's.
    for (int firmware : {0, 5, 8})
        QCOMPARE(simulator.filter(QStringLiteral("stored firmware %1: ").arg(firmware)).value(0).contains(", factory,"),
                 true);
}

void TestStandaloneUpdate::missingFileIsNotStarted()
{
    QList<RecipeImage> images = recipeImages();
    // With one image file gone the updater exits 1 before any work, printing one stash message
    // after the MA row fails.
    images.removeLast();   // no core 1 entry image
    RadarInstallation bench;
    QVERIFY(bench.setUp({}, images));
    const UpdaterRun run = bench.run();
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.lines,
             rowsBeforeUpdate()
                 + QStringList({failedRow("[X]MA"), "Firmware updating failed. Last 1 log messages:",
                                "Unable to begin updating, please check if there are empty fields. If everything "
                                "filled correctly, please contact developers."}));
    // No image was announced for writing.
    const QStringList simulator = bench.stopSimulator();
    QCOMPARE(simulator.filter(QRegularExpression("^write ")), QStringList());
}

void TestStandaloneUpdate::silentRadarDoesNotRespond()
{
    RadarInstallation bench;
    // The silent radar makes the first restart work end with exit code 5, and the updater exits 2
    // after the reset rows.
    QVERIFY(bench.setUp({"--silent"}));
    const UpdaterRun run = bench.run();
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.lines.mid(0, 3), (QStringList{updaterBanner, resetWorkingRow, resetFailedRow}));
    const QString report = run.lines.value(3);
    QVERIFY2(report.startsWith("Firmware updating failed. Last "), qPrintable(report));
    const QStringList stash = run.lines.mid(4);
    // The count in the report must equal the number of lines that follow it.
    QCOMPARE(report, QStringLiteral("Firmware updating failed. Last %1 log messages:").arg(stash.size()));
    // The restart work's messages, from its command line to its end.
    QVERIFY(stash.first().endsWith(" -n \"" + bench.simulator.ptyPath
                                   + "\" -b 115200 -F FFFFFFFFAABACADA04F20800000000810000007FADBDCDDD"));
    QVERIFY2(stash.contains("Process finished. Exit status: normal, exit code: 5."), qPrintable(stash.join('\n')));
    QCOMPARE(stash.last(), QStringLiteral("Restarting failed. See log for details."));

    // Nothing after the first restart was tried.
    const QStringList simulator = bench.stopSimulator();
    // No boot, info or restart request reached the simulator after the first restart failed.
    QCOMPARE(simulator.filter(QRegularExpression("^(boot|info|restart)")), QStringList());
}

void TestStandaloneUpdate::writeFaultInALaterImageFailsHalfway()
{
    // Images 1 and 2 take 8 and 4 writes; the second write of image 3 fails.
    RadarInstallation bench;
    // 8 + 4 = 12 writes finish images 1 and 2, so write 13 is image 3's first and write 14, the
    // first faulty one, its second.
    QVERIFY(bench.setUp({"--fault-from-write", "14"}));
    const UpdaterRun run = bench.run();
    QCOMPARE(run.exitCode, 3);

    QStringList expected = rowsBeforeUpdate() + imageRows(bench.images.at(0)) + imageRows(bench.images.at(1));
    expected << barRow("[*]N1", 0) << barRow("[*]N1", 5) << barRow("[*]N1", 15) << failedRow("[X]N1");
    QCOMPARE(run.lines.mid(0, expected.size()), expected);
    // The report line sits at index expected.size(), and the stash is every line after it.
    const QStringList stash = run.lines.mid(expected.size() + 1);
    QCOMPARE(run.lines.value(expected.size()),
             QStringLiteral("Firmware updating failed. Last %1 log messages:").arg(stash.size()));
    QVERIFY2(stash.contains("| Warning  Device reported a fault, code = 4."), qPrintable(stash.join('\n')));
    QVERIFY(stash.contains("| CRITICAL Maximum number of attempts exceeded."));
    QCOMPARE(stash.last(), QStringLiteral("Updating failed. See log for details."));

    const QStringList simulator = bench.stopSimulator();
    // Firmware 2 was written and verified in full, while firmware 3 kept only its first 256-byte
    // fragment out of 1024.
    QVERIFY(simulator.filter(QRegularExpression("^stored firmware 2: 1024 bytes, .*, verified, updated")).size() == 1);
    QVERIFY(simulator.filter(QRegularExpression("^stored firmware 3: 256 of 1024 bytes, .*, not verified, updated"))
                .size()
            == 1);
    // The final restart was not tried.
    QCOMPARE(simulator.filter(QRegularExpression("^restart$")), QStringList());
}

void TestStandaloneUpdate::refusedTagsAreNotSupported()
{
    RadarInstallation bench;
    QVERIFY(bench.setUp({"--no-tags"}));
    const UpdaterRun run = bench.run();
    // With tags refused the MA row fails at bar 0 and the updater exits 4 with the OPERATION NOT
    // SUPPORTED message.
    QCOMPARE(run.exitCode, 4);
    QStringList expected = rowsBeforeUpdate();
    expected << barRow("[*]MA", 0) << failedRow("[X]MA");
    QCOMPARE(run.lines.mid(0, expected.size()), expected);
    const QStringList stash = run.lines.mid(expected.size() + 1);
    QCOMPARE(run.lines.value(expected.size()),
             QStringLiteral("Firmware updating failed. Last %1 log messages:").arg(stash.size()));
    QVERIFY(stash.contains("Process finished. Exit status: normal, exit code: 135."));
    QCOMPARE(stash.last(), QStringLiteral("Updating failed. OPERATION NOT SUPPORTED. See log for details."));

    // The factory image stays: nothing was announced for writing.
    const QStringList simulator = bench.stopSimulator();
    // No size announcement for firmware 1 whose size begins with a non-zero digit, and its stored
    // record is still the factory one.
    QCOMPARE(simulator.filter(QRegularExpression("^firmware id 1 size [1-9]")), QStringList());
    QVERIFY(simulator.filter("stored firmware 1: ").value(0).contains(", factory,"));
}

QTEST_GUILESS_MAIN(TestStandaloneUpdate)
#include "tst_standaloneupdate.moc"
