// The steps of a work as the uploader receives them: which steps a setting
// keeps or drops, the argument vector and working folder of every child, the
// command line the engine logs, and the works that cannot begin.

#include "firmwareupdater.h"
#include "updatertestsupport.h"
#include "workrecorder.h"

#include <QTest>

#include <functional>

using Configure = std::function<void(FirmwareUpdater &)>;
// Declaring the metatype lets a Configure be a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(Configure)

namespace {

const QString port = QStringLiteral("ttyS9");
const QString url = QStringLiteral("ws://10.0.0.5:7678/");
// These are compared verbatim with the -F argument of a free-command restart: the first is
// expected under FreeRTOS variant 0, the second under variant 1.
const QString variant0Restart = QStringLiteral("FFFFFFFFAABACADA04F20800000000810000007FADBDCDDD");
const QString variant1Restart = QStringLiteral("FFFFFFFFAAABACAD03F208000000008100000078DADBDCDD");
// %1 takes the work's name, which is "updating", "getting info" or "restarting" for modes 1, 2 and
// 3 in the rows below.
const QString unableToBeginText = QStringLiteral(
    "Unable to begin %1, please check if there are empty fields. If everything filled correctly, please contact "
    "developers.");

// The front end's settings.
void frontEnd(FirmwareUpdater &u)
{
    // These settings give the common tail "-z 256 -a 8 -l 4 -t 12 -e -g". The "-l 4 -t 12" pair
    // disappears in the get-info row that turns FF padding off, and "-x" appears only when extra
    // timeouts are nonzero.
    u.setConnection(port, false, QString());
    u.setRecipe(5);
    u.setFragmentSize(256);
    u.setFfPaddingEnabled(true);
    u.setExtraTimeouts(0);
    u.setIgnoreErrors(true);
    u.setFs1Uploader(false);
    u.setExternalStepsEnabled(false);
    u.setRestartAfterBootloader(false);
}

Configure with(const Configure &more)
{
    // frontEnd runs first and the row's own setters run after it, so they override it. For
    // example, setRecipe(3) replaces recipe 5, and a row lists only what differs from the front
    // end.
    return [more](FirmwareUpdater &u) {
        frontEnd(u);
        more(u);
    };
}

} // namespace

class TestFirmwareSteps : public QObject
{
    Q_OBJECT

private slots:
    // init runs before every data row, so each row gets a fresh installation, engine and recorder.
    void init();
    void cleanup();
    void arguments_data();
    void arguments();
    void unableToBegin_data();
    void unableToBegin();
    void valuesWithBlanksQuotesAndDashes();
    void hardwareInfoRecord_data();
    void hardwareInfoRecord();
    void firmwareFolderKeptWhenScanFails();
    void fileNameEchoDuringScanIsIgnored();
    void fileNameSetByHand();

private:
    // Runs one work of a fresh engine whose uploader is the stand-in.
    void runWork(const Configure &configure, int mode);

    // Created in init in this order: the recorder is built on the engine's pointer, and the
    // engine's folders come from the installation.
    QScopedPointer<wrentest::UpdaterInstallation> install;
    QScopedPointer<FirmwareUpdater> updater;
    QScopedPointer<wrentest::WorkRecorder> recorder;
};

void TestFirmwareSteps::init()
{
    install.reset(new wrentest::UpdaterInstallation);
    QVERIFY(install->isValid());
    QVERIFY(install->installFakeUploader());
    // A second program named for the fs1 uploader, which the rows that call setFs1Uploader(true)
    // run.
    QVERIFY(install->installFakeUploader(QStringLiteral("wren-uploader-serial-fs1")));
    // One image for every firmware id, the kind-2 ELF included.
    for (const char *name : {"fw0-bootloader.bin", "fw1.bin", "fw2.bin", "fw3.bin", "fw4.bin", "fw5.bin",
                             "fw6.entry", "fw7.entry"})
        QVERIFY(install->writeFile(QString::fromLatin1(name)));
    // The folder is set only after the files exist, so the scan here fills in the file name of
    // each id used by the runs.
    updater.reset(new FirmwareUpdater);
    updater->setApplicationDirectory(install->appDir());
    updater->setFirmwareDirectory(install->filesDir());
    recorder.reset(new wrentest::WorkRecorder(updater.get()));
}

void TestFirmwareSteps::cleanup()
{
    // Reset in reverse of creation, so the recorder goes before the engine it watches and the
    // engine goes before its folders.
    recorder.reset();
    updater.reset();
    install.reset();
}

void TestFirmwareSteps::runWork(const Configure &configure, int mode)
{
    // Settings are applied before start; the modes are 1 update, 2 get info and 3 restart, and
    // mode 5 has no steps.
    configure(*updater);
    updater->start(mode);
    QVERIFY(recorder->waitFinished());
}

void TestFirmwareSteps::arguments_data()
{
    QTest::addColumn<Configure>("configure");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("labels");
    // One row per child: the program's name and its arguments, blank-separated;
    // {files} stands for the firmware folder.
    QTest::addColumn<QStringList>("children");

    // Recipe 5 checks ids 1, 2, 3, 4, 6 and 7, giving six children in id order, one for each of
    // the labels MA, N0, N1, NS, E0 and E1.
    QTest::newRow("update with the front end's settings")
        << Configure(frontEnd) << 1 << "MA N0 N1 NS E0 E1"
        << QStringList{
               "fs2 -n ttyS9 -b 115200 -f {files}/fw1.bin -i 1 -z 256 -a 8 -l 4 -t 12 -e -g",
               "fs2 -n ttyS9 -b 115200 -f {files}/fw2.bin -i 2 -z 256 -a 8 -l 4 -t 12 -e -g",
               "fs2 -n ttyS9 -b 115200 -f {files}/fw3.bin -i 3 -z 256 -a 8 -l 4 -t 12 -e -g",
               "fs2 -n ttyS9 -b 115200 -f {files}/fw4.bin -i 4 -z 256 -a 8 -l 4 -t 12 -e -g",
               "fs2 -n ttyS9 -b 115200 -f {files}/fw6.entry -i 6 -z 256 -a 8 -l 4 -t 12 -e -g",
               "fs2 -n ttyS9 -b 115200 -f {files}/fw7.entry -i 7 -z 256 -a 8 -l 4 -t 12 -e -g"};
    // "-x 2" sits between "-t 12" and "-e".
    QTest::newRow("extra timeouts 2") << with([](FirmwareUpdater &u) { u.setRecipe(3); u.setExtraTimeouts(2); })
                                      << 1 << "MA"
                                      << QStringList{"fs2 -n ttyS9 -b 115200 -f {files}/fw1.bin -i 1 -z 256 -a 8 -l 4 "
                                                     "-t 12 -x 2 -e -g"};
    // "-u" and its URL come before "-n", and "-z" follows the fragment size of 64.
    QTest::newRow("remote server, shortened blocks")
        << with([](FirmwareUpdater &u) { u.setRecipe(3); u.setConnection(port, true, url); u.setFragmentSize(64); })
        << 1 << "MA"
        << QStringList{"fs2 -u ws://10.0.0.5:7678/ -n ttyS9 -b 115200 -f {files}/fw1.bin -i 1 -z 64 -a 8 -l 4 -t 12 "
                       "-e -g"};
    QTest::newRow("a URL without use remote is dropped")
        << with([](FirmwareUpdater &u) { u.setRecipe(3); u.setConnection(port, false, url); }) << 1 << "MA"
        << QStringList{"fs2 -n ttyS9 -b 115200 -f {files}/fw1.bin -i 1 -z 256 -a 8 -l 4 -t 12 -e -g"};
    // Without frontEnd, padding and error ignoring stay at the engine's defaults: there is no
    // "-l", "-t" or "-e", only "-g".
    QTest::newRow("engine defaults: no padding, no ignoring errors")
        << Configure([](FirmwareUpdater &u) { u.setConnection(port, false, QString()); u.setRecipe(3); }) << 1
        << "MA" << QStringList{"fs2 -n ttyS9 -b 115200 -f {files}/fw1.bin -i 1 -z 256 -a 8 -g"};
    // The fs1 program is run, and its arguments end without "-g".
    QTest::newRow("fs1 uploader") << with([](FirmwareUpdater &u) { u.setRecipe(3); u.setFs1Uploader(true); }) << 1
                                  << "MA"
                                  << QStringList{"fs1 -n ttyS9 -b 115200 -f {files}/fw1.bin -i 1 -z 256 -a 8 -l 4 "
                                                 "-t 12 -e"};
    // Recipe 0 adds id 8, whose file .hw_info.bin the engine writes into the firmware folder. The
    // step order is then 8, 5, 0 and then ids 1 to 7, not id order.
    QTest::newRow("recipe 0 writes the hardware record")
        << with([](FirmwareUpdater &u) { u.setRecipe(0); }) << 1 << "HW PL BL MA N0 N1 NS E0 E1"
        << QStringList{
               "fs2 -n ttyS9 -b 115200 -f {files}/.hw_info.bin -i 8 -z 256 -a 8 -l 4 -t 12 -e -g",
               "fs2 -n ttyS9 -b 115200 -f {files}/fw5.bin -i 5 -z 256 -a 8 -l 4 -t 12 -e -g",
               "fs2 -n ttyS9 -b 115200 -f {files}/fw0-bootloader.bin -i 0 -z 256 -a 8 -l 4 -t 12 -e -g",
               "fs2 -n ttyS9 -b 115200 -f {files}/fw1.bin -i 1 -z 256 -a 8 -l 4 -t 12 -e -g",
               "fs2 -n ttyS9 -b 115200 -f {files}/fw2.bin -i 2 -z 256 -a 8 -l 4 -t 12 -e -g",
               "fs2 -n ttyS9 -b 115200 -f {files}/fw3.bin -i 3 -z 256 -a 8 -l 4 -t 12 -e -g",
               "fs2 -n ttyS9 -b 115200 -f {files}/fw4.bin -i 4 -z 256 -a 8 -l 4 -t 12 -e -g",
               "fs2 -n ttyS9 -b 115200 -f {files}/fw6.entry -i 6 -z 256 -a 8 -l 4 -t 12 -e -g",
               "fs2 -n ttyS9 -b 115200 -f {files}/fw7.entry -i 7 -z 256 -a 8 -l 4 -t 12 -e -g"};
    // Recipe 2 is ids 0 and 5; nothing follows the boot loader, so no restart step is added.
    QTest::newRow("restart after the boot loader")
        << with([](FirmwareUpdater &u) { u.setRestartAfterBootloader(true); u.setRecipe(2); }) << 1
        << "PL BL"
        << QStringList{"fs2 -n ttyS9 -b 115200 -f {files}/fw5.bin -i 5 -z 256 -a 8 -l 4 -t 12 -e -g",
                       "fs2 -n ttyS9 -b 115200 -f {files}/fw0-bootloader.bin -i 0 -z 256 -a 8 -l 4 -t 12 -e -g"};
    // Checking id 1 adds an image after the boot loader, so RB is inserted between BL and MA. Its
    // child has no "-f", "-i" or "-z".
    QTest::newRow("restart after the boot loader, images follow")
        << with([](FirmwareUpdater &u) {
               u.setRestartAfterBootloader(true);
               u.setRecipe(2);
               u.setFirmwareChecked(1, true);
           })
        << 1 << "PL BL RB MA"
        << QStringList{"fs2 -n ttyS9 -b 115200 -f {files}/fw5.bin -i 5 -z 256 -a 8 -l 4 -t 12 -e -g",
                       "fs2 -n ttyS9 -b 115200 -f {files}/fw0-bootloader.bin -i 0 -z 256 -a 8 -l 4 -t 12 -e -g",
                       "fs2 -n ttyS9 -b 115200 -a 8 -l 4 -t 12 -R",
                       "fs2 -n ttyS9 -b 115200 -f {files}/fw1.bin -i 1 -z 256 -a 8 -l 4 -t 12 -e -g"};
    // Restart method 1 turns the inserted step into RR, a "-F" command with the variant 0 string
    // and without "-a", "-l" or "-t".
    QTest::newRow("restart after the boot loader by free command")
        << with([](FirmwareUpdater &u) {
               u.setRestartAfterBootloader(true);
               u.setRestartMethod(1);
               u.setRecipe(1);
               u.setFirmwareChecked(7, true);
           })
        << 1 << "BL RR E1"
        << QStringList{"fs2 -n ttyS9 -b 115200 -f {files}/fw0-bootloader.bin -i 0 -z 256 -a 8 -l 4 -t 12 -e -g",
                       "fs2 -n ttyS9 -b 115200 -F " + variant0Restart,
                       "fs2 -n ttyS9 -b 115200 -f {files}/fw7.entry -i 7 -z 256 -a 8 -l 4 -t 12 -e -g"};
    // Recipe 3 has no boot loader, so the restart setting adds nothing.
    QTest::newRow("no restart without the boot loader")
        << with([](FirmwareUpdater &u) { u.setRestartAfterBootloader(true); u.setRecipe(3); }) << 1 << "MA"
        << QStringList{"fs2 -n ttyS9 -b 115200 -f {files}/fw1.bin -i 1 -z 256 -a 8 -l 4 -t 12 -e -g"};

    // Get info ignores the recipe and reads all nine ids in recipe 0's step order, with "-G"
    // instead of "-f" and "-z".
    QTest::newRow("get info reads every id")
        << with([](FirmwareUpdater &u) { u.setRecipe(3); }) << 2 << "HW PL BL MA N0 N1 NS E0 E1"
        << QStringList{"fs2 -n ttyS9 -b 115200 -i 8 -a 8 -l 4 -t 12 -G", "fs2 -n ttyS9 -b 115200 -i 5 -a 8 -l 4 -t 12 -G",
                       "fs2 -n ttyS9 -b 115200 -i 0 -a 8 -l 4 -t 12 -G", "fs2 -n ttyS9 -b 115200 -i 1 -a 8 -l 4 -t 12 -G",
                       "fs2 -n ttyS9 -b 115200 -i 2 -a 8 -l 4 -t 12 -G", "fs2 -n ttyS9 -b 115200 -i 3 -a 8 -l 4 -t 12 -G",
                       "fs2 -n ttyS9 -b 115200 -i 4 -a 8 -l 4 -t 12 -G", "fs2 -n ttyS9 -b 115200 -i 6 -a 8 -l 4 -t 12 -G",
                       "fs2 -n ttyS9 -b 115200 -i 7 -a 8 -l 4 -t 12 -G"};
    // With fs1 and padding off, each child keeps only "-a 8 -x 5" after the id, and fs1 adds no
    // "-G".
    QTest::newRow("get info, fs1, remote, extra timeouts")
        << with([](FirmwareUpdater &u) {
               u.setFs1Uploader(true);
               u.setConnection(port, true, url);
               u.setExtraTimeouts(5);
               u.setFfPaddingEnabled(false);
           })
        << 2 << "HW PL BL MA N0 N1 NS E0 E1"
        << QStringList{"fs1 -u ws://10.0.0.5:7678/ -n ttyS9 -b 115200 -i 8 -a 8 -x 5",
                       "fs1 -u ws://10.0.0.5:7678/ -n ttyS9 -b 115200 -i 5 -a 8 -x 5",
                       "fs1 -u ws://10.0.0.5:7678/ -n ttyS9 -b 115200 -i 0 -a 8 -x 5",
                       "fs1 -u ws://10.0.0.5:7678/ -n ttyS9 -b 115200 -i 1 -a 8 -x 5",
                       "fs1 -u ws://10.0.0.5:7678/ -n ttyS9 -b 115200 -i 2 -a 8 -x 5",
                       "fs1 -u ws://10.0.0.5:7678/ -n ttyS9 -b 115200 -i 3 -a 8 -x 5",
                       "fs1 -u ws://10.0.0.5:7678/ -n ttyS9 -b 115200 -i 4 -a 8 -x 5",
                       "fs1 -u ws://10.0.0.5:7678/ -n ttyS9 -b 115200 -i 6 -a 8 -x 5",
                       "fs1 -u ws://10.0.0.5:7678/ -n ttyS9 -b 115200 -i 7 -a 8 -x 5"};

    QTest::newRow("restart by the boot loader") << Configure(frontEnd) << 3 << "RB"
                                                << QStringList{"fs2 -n ttyS9 -b 115200 -a 8 -l 4 -t 12 -R"};
    QTest::newRow("restart by free command") << with([](FirmwareUpdater &u) { u.setRestartMethod(1); }) << 3 << "RR"
                                             << QStringList{"fs2 -n ttyS9 -b 115200 -F " + variant0Restart};
    // "-x 3" is placed before "-F".
    QTest::newRow("restart by free command, variant 1, extra timeouts")
        << with([](FirmwareUpdater &u) {
               u.setRestartMethod(1);
               u.setFreertosVariant(1);
               u.setExtraTimeouts(3);
           })
        << 3 << "RR" << QStringList{"fs2 -n ttyS9 -b 115200 -x 3 -F " + variant1Restart};
    // The later setRestartMethod(0) replaces method 1, giving the boot-loader restart again.
    QTest::newRow("restart method 0 after 1") << with([](FirmwareUpdater &u) {
        u.setRestartMethod(1);
        u.setRestartMethod(0);
    }) << 3 << "RB" << QStringList{"fs2 -n ttyS9 -b 115200 -a 8 -l 4 -t 12 -R"};
    // Mode 5 runs no child, yet the work still finishes with result 0.
    QTest::newRow("a mode without steps") << Configure(frontEnd) << 5 << "" << QStringList{};
}

void TestFirmwareSteps::arguments()
{
    QFETCH(Configure, configure);
    QFETCH(int, mode);
    QFETCH(QString, labels);
    QFETCH(QStringList, children);

    QFile::remove(QDir(install->filesDir()).filePath(".hw_info.bin"));
    runWork(configure, mode);
    QCOMPARE(recorder->stepLabels, QStringList{labels});

    const QString uploaderDir = install->uploaderDir();
    // The firmware folder's absolute path is swapped for {files}, so the rows do not depend on
    // where the temporary folder lives.
    const QString files = QDir(install->filesDir()).absolutePath();
    QStringList got;
    QStringList expectedLines;
    for (const wrentest::ChildRun &run : install->runs()) {
        // Every child must run in the uploader's folder.
        QCOMPARE(run.workingDirectory, uploaderDir);
        got << run.arguments.join(QLatin1Char(' ')).replace(files, QStringLiteral("{files}"));
    }
    for (const QString &child : children) {
        // The logged command line: the program's path, then the arguments
        // with the port name, the URL and the file path in double quotes.
        QStringList words = child.split(QLatin1Char(' '));
        // The first word names the program; for example, "fs2" becomes the uploader folder plus
        // "/wren-uploader-serial-fs2".
        const QString program = QStringLiteral("%1/wren-uploader-serial-%2").arg(uploaderDir, words.takeFirst());
        // Only words that follow "-n", "-u" or "-f" are quoted, and {files} is expanded inside the
        // quotes. For example, "-f {files}/fw1.bin" becomes -f "<folder>/fw1.bin". The loop starts
        // at 1 because the first argument has no word before it.
        for (int i = 1; i < words.size(); ++i) {
            if (QStringList{"-n", "-u", "-f"}.contains(words.at(i - 1)))
                words[i] = QLatin1Char('"') + QString(words.at(i)).replace(QStringLiteral("{files}"), files) + QLatin1Char('"');
        }
        expectedLines << program + QLatin1Char(' ') + words.join(QLatin1Char(' '));
    }
    QStringList expectedArguments;
    for (const QString &child : children)
        expectedArguments << child.section(QLatin1Char(' '), 1);

    QCOMPARE(got, expectedArguments);
    QCOMPARE(recorder->logTexts(8), expectedLines);
    // Exactly one finish, with result 0.
    QCOMPARE(recorder->finishes.size(), 1);
    QCOMPARE(recorder->finishes.at(0).result, 0);
}

void TestFirmwareSteps::unableToBegin_data()
{
    QTest::addColumn<Configure>("configure");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("labels");   // the steps kept up to the failure
    QTest::addColumn<QString>("modeName");

    // A missing port or URL fails before any step is kept. A missing file fails after the steps
    // are listed, so those rows keep their labels, with UB first once external steps are enabled.
    QTest::newRow("empty port name") << with([](FirmwareUpdater &u) { u.setConnection(QString(), false, QString()); })
                                     << 1 << "" << "updating";
    QTest::newRow("empty port name, get info")
        << with([](FirmwareUpdater &u) { u.setConnection(QString(), false, QString()); }) << 2 << "" << "getting info";
    QTest::newRow("remote without a URL, restart")
        << with([](FirmwareUpdater &u) { u.setConnection(port, true, QString()); }) << 3 << "" << "restarting";
    QTest::newRow("a checked image without a file")
        << with([](FirmwareUpdater &u) { u.setFirmwareFileName(3, QString()); }) << 1 << "MA N0 N1 NS E0 E1"
        << "updating";
    QTest::newRow("external step without a file")
        << with([](FirmwareUpdater &u) { u.setExternalStepsEnabled(true); }) << 1 << "UB MA N0 N1 NS E0 E1"
        << "updating";
}

void TestFirmwareSteps::unableToBegin()
{
    QFETCH(Configure, configure);
    QFETCH(int, mode);
    QFETCH(QString, labels);
    QFETCH(QString, modeName);

    runWork(configure, mode);
    QCOMPARE(recorder->stepLabels, QStringList{labels});
    // A work that cannot begin starts no child at all.
    QCOMPARE(install->runs().size(), 0);
    QCOMPARE(recorder->finishes.at(0).result, 1);
    QCOMPARE(recorder->finishes.at(0).failType, 1);
    QCOMPARE(recorder->finishes.at(0).message, unableToBeginText.arg(modeName));
    QCOMPARE(recorder->logTexts(10), QStringList{unableToBeginText.arg(modeName)});
    // The mode is reported as set and then back to 0, each with progress 0.
    QCOMPARE(recorder->eventsOf({"mode", "progress"}), (QStringList{QStringLiteral("mode %1 0").arg(mode), "mode 0 0"}));
    // The step list is emptied after the failure.
    QVERIFY(updater->stepList().isEmpty());
}

// Whatever a port name, URL or file name holds reaches the uploader as one
// argument, unchanged; only the logged command line shows quotes.
void TestFirmwareSteps::valuesWithBlanksQuotesAndDashes()
{
    const QString oddPort = QStringLiteral("-R \"COM 3\" -G");
    const QString oddUrl = QStringLiteral("ws://10.0.0.5:7678/a b\"c -x");
    const QString oddFolder = QStringLiteral("new \"images\" -e");
    const QString oddFile = QStringLiteral("-fw1 \"v2\" $(id) 'x'.bin");
    // The file name contains "fw1", so the scan of this oddly named folder gives it to id 1, the
    // only image that recipe 3 checks.
    QVERIFY(install->writeFile(oddFolder + QLatin1Char('/') + oddFile));
    updater->setFirmwareDirectory(QDir(install->filesDir()).filePath(oddFolder));
    runWork(with([&](FirmwareUpdater &u) {
                u.setConnection(oddPort, true, oddUrl);
                u.setRecipe(3);
            }),
            1);
    const QString path = QDir(install->filesDir()).absoluteFilePath(oddFolder + QLatin1Char('/') + oddFile);
    const QList<wrentest::ChildRun> runs = install->runs();
    QCOMPARE(runs.size(), 1);
    // Each value reaches the child as one argument, exactly as set; the folder becomes part of the
    // "-f" path.
    QCOMPARE(runs.at(0).arguments,
             (QStringList{"-u", oddUrl, "-n", oddPort, "-b", "115200", "-f", path, "-i", "1", "-z", "256", "-a", "8",
                          "-l", "4", "-t", "12", "-e", "-g"}));
    QCOMPARE(recorder->logTexts(8),
             QStringList{install->uploaderDir() + "/wren-uploader-serial-fs2 -u \"" + oddUrl + "\" -n \"" + oddPort
                         + "\" -b 115200 -f \"" + path + "\" -i 1 -z 256 -a 8 -l 4 -t 12 -e -g"});
}

void TestFirmwareSteps::hardwareInfoRecord_data()
{
    QTest::addColumn<QList<int>>("numbers");
    QTest::addColumn<QByteArray>("record");
    // The record is "Vexor-57." followed by the first number padded to two digits, the next two at
    // two digits each and run together, and the last at six digits. Then zero bytes follow up to
    // 24 bytes: 1, 2, 3, 45 gives "01 0203 000045" and one zero byte.
    QTest::newRow("padded numbers, one zero byte")
        << QList<int>{1, 2, 3, 45} << QByteArray("Vexor-57.01 0203 000045\0", 24);
    // Wider numbers keep all their digits, the record grows to 26 bytes and no zero byte follows.
    QTest::newRow("longer numbers are not cut")
        << QList<int>{123, 4, 567, 1234567} << QByteArray("Vexor-57.123 04567 1234567");
    // Without setHardwareInfo the record is 24 zero bytes.
    QTest::newRow("never set") << QList<int>{} << QByteArray(24, '\0');
}

void TestFirmwareSteps::hardwareInfoRecord()
{
    QFETCH(QList<int>, numbers);
    QFETCH(QByteArray, record);
    // An older, longer record is replaced whole.
    QVERIFY(install->writeFile(QStringLiteral(".hw_info.bin"), QByteArray(64, 'o')));
    if (!numbers.isEmpty())
        updater->setHardwareInfo(numbers.at(0), numbers.at(1), numbers.at(2), numbers.at(3));
    // The record is written only because recipe 0 includes id 8.
    runWork(with([](FirmwareUpdater &u) { u.setRecipe(0); }), 1);
    QFile file(QDir(install->filesDir()).filePath(".hw_info.bin"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), record);
    QCOMPARE(FirmwareUpdater::hardwareInfoPrefix(), QStringLiteral("Vexor-57."));
}

// A scan of a missing folder clears the names but keeps the folder that the
// files are taken from.
void TestFirmwareSteps::firmwareFolderKeptWhenScanFails()
{
    // The folder is missing, so the scan clears the names but the folder set in init stays in use.
    updater->setFirmwareDirectory(QDir(install->filesDir()).filePath("missing"));
    updater->setFirmwareFileName(1, QStringLiteral("fw2.bin"));
    runWork(with([](FirmwareUpdater &u) { u.setRecipe(3); }), 1);
    QCOMPARE(install->runs().size(), 1);
    // Argument 5 is the "-f" value, after "-n", port, "-b" and "115200" and "-f" itself. The
    // hand-set name therefore resolves inside the kept folder.
    QCOMPARE(install->runs().at(0).arguments.at(5), QDir(install->filesDir()).absoluteFilePath("fw2.bin"));
}

void TestFirmwareSteps::fileNameEchoDuringScanIsIgnored()
{
    // Every scan signal is answered by setting its id's name to "echo.bin". The run that follows
    // must still use the scanned fw1.bin.
    connect(updater.get(), &FirmwareUpdater::firmwareFileNameChanged, this,
            [this](int firmware, const QString &) { updater->setFirmwareFileName(firmware, "echo.bin"); });
    updater->setFirmwareDirectory(install->filesDir());
    disconnect(updater.get(), &FirmwareUpdater::firmwareFileNameChanged, this, nullptr);
    runWork(with([](FirmwareUpdater &u) { u.setRecipe(3); }), 1);
    QCOMPARE(install->runs().size(), 1);
    QCOMPARE(install->runs().at(0).arguments.at(5), QDir(install->filesDir()).absoluteFilePath("fw1.bin"));
}

void TestFirmwareSteps::fileNameSetByHand()
{
    // A name set by hand replaces the scanned fw1.bin for id 1.
    updater->setFirmwareFileName(1, QStringLiteral("fw4.bin"));
    updater->setFirmwareFileName(40, QStringLiteral("fw5.bin"));   // no such id: ignored
    runWork(with([](FirmwareUpdater &u) { u.setRecipe(3); }), 1);
    QCOMPARE(install->runs().size(), 1);
    QCOMPARE(install->runs().at(0).arguments.at(5), QDir(install->filesDir()).absoluteFilePath("fw4.bin"));
}

QTEST_GUILESS_MAIN(TestFirmwareSteps)
#include "tst_firmwaresteps.moc"
