// Interrupted work that must still end with every image stored and verified:
// an upload whose server connection drops twice, and a standalone update
// killed in the middle of an image and run again.

#include "radarinstallation.h"
#include "wrentestsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>


using namespace wrentest;

namespace {

// Running, not a zombie that nobody has reaped yet.
bool isAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
}

// The children of a running process.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    QFile file(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &child : file.readAll().split(' ')) {
            if (!child.trimmed().isEmpty())
                children << child.trimmed().toLongLong();
        }
    }
    return children;
}

} // namespace

class TestInterruptions : public QObject
{
    Q_OBJECT

private slots:
    void connectionDroppedTwice();
    void killedUpdateRunAgain();
};

// The server drops the connection at the 8th data message of the first
// connection and at the 12th of the second: with -e the uploader goes on
// each time from the fragment in flight.
void TestInterruptions::connectionDroppedTwice()
{
    QTemporaryDir dir;
    FirmwareImageLayout layout;
    layout.bodySize = 3000;
    layout.hasHeader = true;
    layout.programInfo = "dropped twice";
    layout.tags = "drop";
    layout.seed = 5;
    const QByteArray file = FirmwareImage::build(layout);
    const QString image = dir.filePath("image.bin");
    QVERIFY(FirmwareImage::write(image, file));

    SimulatorProcess sim;
    QVERIFY(sim.start({"--pty", "--store", dir.filePath("store"), "--quiet"}));
    RspServerProcess server;
    QVERIFY(server.start({"--drop-after", "8", "--drop-after", "12"}));
    const RunResult r = runUploader({"-u", server.url, "-n", sim.ptyPath, "-f", image, "-i", "3", "-z", "128", "-a",
                                     "8", "-l", "4", "-t", "12", "-e", "-g"});
    QVERIFY2(r.exitCode == 0, r.out.constData());
    QCOMPARE(r.texts().count(QStringLiteral("Sleeping for 5 seconds.")), 2);
    QCOMPARE(r.texts().last(), QStringLiteral("Firmware successfully uploaded."));
    // The fragments were taken up where the connections broke, not from the start.
    const QStringList firstFragment = r.texts().filter(QStringLiteral("Sending data from address 0x00000000h"));
    QCOMPARE(firstFragment.size(), 1);
    sim.stop();
    QCOMPARE(storedImage(dir.filePath("store"), 3), file.mid(64));
    QVERIFY(isStoredVerified(dir.filePath("store"), 3));
}

void TestInterruptions::killedUpdateRunAgain()
{
    RadarInstallation radar;
    // At the line's own pace, so the update is surely caught in an image.
    QVERIFY(radar.setUp({"--baud", "115200", "--quiet"}));

    QProcess updater;
    updater.setWorkingDirectory(radar.workDir.path());
    updater.start(radar.program, {"-n", radar.simulator.ptyPath});
    QVERIFY(updater.waitForStarted(30000));
    // Killed once the core 0 image is on its way, as a user's kill would.
    const QString inCore0 = QStringLiteral("[*]N0 [*****");
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += updater.readAllStandardOutput()).contains(inCore0.toUtf8()), 120000);
    const QList<qint64> uploaders = childrenOf(updater.processId());
    QCOMPARE(uploaders.size(), 1);
    updater.kill();
    QVERIFY(updater.waitForFinished(30000));
    // Its uploader goes with it: its next line finds no reader.
    QTRY_VERIFY_WITH_TIMEOUT(!isAlive(uploaders.first()), 60000);

    const UpdaterRun again = radar.run();
    QVERIFY2(again.exitCode == 0, qPrintable(again.lines.join('\n')));
    QCOMPARE(again.lines.last(), updaterSucceeded);
    radar.stopSimulator();
    for (const RecipeImage &image : qAsConst(radar.images)) {
        QCOMPARE(radar.stored(image.firmware), image.file.mid(image.hasHeader ? 64 : 0));
        QVERIFY2(radar.isStoredVerified(image.firmware), qPrintable(image.path));
    }
}

QTEST_GUILESS_MAIN(TestInterruptions)
#include "tst_interruptions.moc"
