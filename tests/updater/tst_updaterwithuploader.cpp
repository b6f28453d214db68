// The engine with the real uploader as its child and the simulator as the
// device on a pseudo-terminal: what the device reports reaches the engine's
// signals, and an update stores every image.

#include "firmwareimage.h"
#include "firmwareupdater.h"
#include "updatertestsupport.h"
#include "workrecorder.h"
#include "wrentestsupport.h"

#include <QTest>

namespace {

// Builds an image with a 512-byte body and the given program information and writes it to storeDir
// as "firmware-N.bin". The seed is firmware + 1, so each firmware number gets its own seed and
// content. Returns whether the write succeeded.
bool writeStoredImage(const QString &storeDir, int firmware, const QByteArray &programInfo)
{
    FirmwareImageLayout layout;
    layout.bodySize = 512;
    layout.programInfo = programInfo;
    layout.seed = quint32(firmware + 1);
    return FirmwareImage::write(QDir(storeDir).filePath(QStringLiteral("firmware-%1.bin").arg(firmware)),
                                FirmwareImage::build(layout));
}

} // namespace

// Each test starts from a fresh installation holding the real uploader, an empty temporary store,
// and a new updater watched by a recorder; cleanup tears them down again.
class TestUpdaterWithUploader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void getInfoOverPty();
    void updateTwoImagesOverPty();

private:
    // The four members are created in init in this order and destroyed in cleanup in the reverse
    // order.
    QScopedPointer<wrentest::UpdaterInstallation> install;
    QScopedPointer<QTemporaryDir> store;
    QScopedPointer<FirmwareUpdater> updater;
    QScopedPointer<wrentest::WorkRecorder> recorder;
};

void TestUpdaterWithUploader::init()
{
    install.reset(new wrentest::UpdaterInstallation);
    QVERIFY(install->isValid());
    QVERIFY(install->installRealUploader());
    store.reset(new QTemporaryDir);
    QVERIFY(store->isValid());
    updater.reset(new FirmwareUpdater);
    updater->setApplicationDirectory(install->appDir());
    // The recorder is handed the raw updater pointer, which is why cleanup resets it before the
    // updater.
    recorder.reset(new wrentest::WorkRecorder(updater.get()));
}

void TestUpdaterWithUploader::cleanup()
{
    // Resetting the recorder first means it never holds a pointer to a destroyed updater.
    recorder.reset();
    updater.reset();
    store.reset();
    install.reset();
}

void TestUpdaterWithUploader::getInfoOverPty()
{
    // The images are written in this order, and expectedInfos and the expected states are built in
    // the same order. The comparisons therefore require the reports to follow this list, with 8
    // and 5 first, rather than numeric order.
    const QList<int> order = {8, 5, 0, 1, 2, 3, 4, 6, 7};
    QStringList expectedInfos;
    for (int firmware : order) {
        const QByteArray info = firmware == 8 ? QByteArray("Vexor-57.01 0203 000045")
                                              : QByteArray("image ") + QByteArray::number(firmware) + " v1." + QByteArray::number(firmware);
        QVERIFY(writeStoredImage(store->path(), firmware, info));
        // An expected info entry is the firmware number, a blank, then its information text, e.g.
        // "5 image 5 v1.5".
        expectedInfos << QStringLiteral("%1 %2").arg(firmware).arg(QString::fromLatin1(info));
    }
    wrentest::SimulatorProcess sim;
    // The simulator serves the device on a pseudo-terminal and keeps its images in the temporary
    // store; the updater connects through sim.ptyPath.
    QVERIFY(sim.start({QStringLiteral("--pty"), QStringLiteral("--store"), store->path()}));

    updater->setConnection(sim.ptyPath, false, QString());
    updater->setFfPaddingEnabled(true);
    updater->start(2);
    QVERIFY(recorder->waitFinished(1, 180000));
    QCOMPARE(recorder->finishes.at(0).result, 0);
    QCOMPARE(recorder->infos, expectedInfos);
    QStringList states;
    for (int firmware : order)
        states << QStringLiteral("state %1 3").arg(firmware) << QStringLiteral("state %1 4").arg(firmware);
    // Skips the first 19 state events, then expects for each firmware, in the order above, "state
    // N 3" followed by "state N 4": 18 events for the 9 firmwares.
    QCOMPARE(recorder->eventsOf({"state"}).mid(10 + 9), states);
    // The uploader's lines arrive typed: its information as notes, nothing failed.
    QCOMPARE(recorder->logTexts(7).filter("DEVICE REPORTS: firmware id 5 info image 5 v1.5.").size(), 1);
    QCOMPARE(recorder->logTexts(10), QStringList());
}

void TestUpdaterWithUploader::updateTwoImagesOverPty()
{
    QByteArray files[2];
    for (int i = 0; i < 2; ++i) {
        FirmwareImageLayout layout;
        // The two bodies are 3000 and 4000 bytes, with seeds 7 and 8, so the two images differ.
        layout.bodySize = 3000 + 1000 * i;
        layout.hasHeader = true;
        layout.programInfo = "update test " + QByteArray::number(i + 1);
        layout.tags = "tags";
        layout.seed = quint32(7 + i);
        files[i] = FirmwareImage::build(layout);
    }
    QVERIFY(FirmwareImage::write(QDir(install->filesDir()).filePath("freertos-1.2.bin"), files[0]));
    QVERIFY(install->writeFile(QStringLiteral("nmc-new/Core0.bin"), files[1]));

    wrentest::SimulatorProcess sim;
    QVERIFY(sim.start({QStringLiteral("--pty"), QStringLiteral("--store"), store->path()}));
    updater->setConnection(sim.ptyPath, false, QString());
    updater->setFirmwareDirectory(install->filesDir());
    updater->setRecipe(3);
    updater->setFirmwareChecked(2, true);
    updater->setFfPaddingEnabled(true);
    updater->setIgnoreErrors(true);
    updater->start(1);
    QVERIFY(recorder->waitFinished(1, 180000));
    QCOMPARE(recorder->finishes.at(0).result, 0);
    QCOMPARE(recorder->finishes.at(0).message, QStringLiteral("Updating successfully finished."));

    // States in order; progress from 0 at each step's start, then rising
    // through 10 to 90 with the step still counted among those left.
    QCOMPARE(recorder->eventsOf({"state 1 ", "state 2 "}).mid(2),
             (QStringList{"state 1 0", "state 2 0", "state 1 1", "state 1 2", "state 2 1", "state 2 2"}));
    // Walks every progress report. A value of 0 marks a step's start and must lower the count of
    // steps left by one: from 3 to 2, then to 1. Any other value must lie between 10 and 90, rise
    // strictly within the step, and keep the count unchanged.
    double last = -1;
    int stepsLeft = 3;
    int updates = 0;
    for (const auto &p : recorder->progresses) {
        if (p.first == 0.0) {
            QCOMPARE(p.second, stepsLeft - 1);
            stepsLeft = p.second;
            last = 0;
            continue;
        }
        QCOMPARE(p.second, stepsLeft);
        QVERIFY2(p.first >= 10.0 && p.first <= 90.0 && p.first > last, qPrintable(QString::number(p.first)));
        last = p.first;
        ++updates;
    }
    QCOMPARE(stepsLeft, 1);
    // 12 and 16 equal ceil(3000/256) and ceil(4000/256), the two body sizes in 256-byte fragments.
    QCOMPARE(updates, 12 + 16);   // one progress line per fragment of 256 bytes
    QCOMPARE(recorder->infos, (QStringList{"1 update test 1", "2 update test 2"}));

    // The store is inspected only after the simulator has been stopped.
    sim.stop();
    // Each stored image must equal its built file without the file's first 64 bytes, and must be
    // marked verified.
    QCOMPARE(wrentest::storedImage(store->path(), 1), files[0].mid(64));
    QCOMPARE(wrentest::storedImage(store->path(), 2), files[1].mid(64));
    QVERIFY(wrentest::isStoredVerified(store->path(), 1));
    QVERIFY(wrentest::isStoredVerified(store->path(), 2));
}

QTEST_GUILESS_MAIN(TestUpdaterWithUploader)
#include "tst_updaterwithuploader.moc"
