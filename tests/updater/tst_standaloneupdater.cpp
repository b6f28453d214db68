// The standalone updater as a user meets it, with the scripted stand-in as its
// uploader: what every child gets on its command line and in which folder,
// the help and version texts, parser errors, and the rows and the closing
// report that scripted uploader output gives.

#include "standaloneupdatertestsupport.h"
#include "updatertestsupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace wrentest;

namespace {

// The value every first child gets after -F; it also ends the first command line in the failure
// stashes.
const QString restartCommand = QStringLiteral("FFFFFFFFAABACADA04F20800000000810000007FADBDCDDD");

// One uploader console line as the uploader writes it.
QString uploaderLine(const QString &level, const QString &text)
{
    // leftJustified pads the level to eight columns. The two-argument arg fills both placeholders
    // in one pass, so a percent sign in the text is not substituted again. The line starts with
    // the script's out command and ends in a backslash and an n, so callers append the newline
    // that ends the command.
    return QStringLiteral("out 12:00:00.000 %1 %2\\n").arg(level.leftJustified(8), text);
}

QString progressLine(const QString &percent)
{
    // The percent is passed as text so callers can give the five-character form the uploader
    // prints, such as " 0.50".
    return uploaderLine(QStringLiteral("Info"),
                        QStringLiteral("Sending data from address 0x00000000h, 256 bytes (%1%), attempt 1...").arg(percent));
}

// The updater installed with the stand-in and a firmware file for each step
// of the update, with decoys in the folders of the other variants.
struct Installation
{
    Installation()
    {
        // The first six files are the ones recipe 5 should take; the rest sit in other variants'
        // folders or at the top level and must never appear on a command line.
        const QStringList files = {"freertos-tavrin/freertos-main.bin", "nmc-new/core0.bin", "nmc-new/core1.bin",
                                   "loaders-any/initnm.bin",            "core0.entry",       "nmc-new/core1.entry",
                                   // never to be taken
                                   "freertos-velk/freertos.bin", "nmc-old/core0.bin", "nmc-old/core1.entry",
                                   "core0.bin", "readme.txt"};
        for (const QString &file : files)
            isValid = isValid && inst.writeFile(file);
        isValid = isValid && workDir.isValid() && inst.installFakeUploader();
        // An empty path marks a failed install and is checked on the next line.
        program = inst.installUpdater();
        isValid = isValid && !program.isEmpty();
    }

    // Runs the updater from the user's folder; childCommandLines checks that the children still
    // run in the uploader's folder.
    UpdaterRun run(const QStringList &args) { return runStandaloneUpdater(program, args, workDir.path()); }
    QString file(const QString &relativePath) const { return QDir(inst.filesDir()).filePath(relativePath); }

    UpdaterInstallation inst;
    QTemporaryDir workDir;   // the user's folder, unrelated to the installation
    QString program;
    bool isValid = true;
};

} // namespace

class TestStandaloneUpdater : public QObject
{
    Q_OBJECT

private slots:
    void childCommandLines_data();
    void childCommandLines();
    void help();
    void version();
    void parserErrors_data();
    void parserErrors();
    void repeatedRowsAndLongRadarInfo();
    void logStashKeepsLastProgressLine();
    void missingUploaderIsNotStarted();
};

void TestStandaloneUpdater::childCommandLines_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("connection");   // what every child gets first
    QTest::addColumn<QString>("fragmentSize");
    QTest::addColumn<QStringList>("extraTimeouts");

    // The default connection, used when -n is absent or empty: COM1 with -b 115200.
    const QStringList com1 = {"-n", "COM1", "-b", "115200"};
    QTest::newRow("defaults") << QStringList() << com1 << "256" << QStringList();
    // An empty -n value, like the empty server URL below, falls back to the default.
    QTest::newRow("empty interface name") << QStringList{"-n", ""} << com1 << "256" << QStringList();
    QTest::newRow("serial port") << QStringList{"--interface-name", "/dev/ttyUSB1"}
                                 << QStringList{"-n", "/dev/ttyUSB1", "-b", "115200"} << "256" << QStringList();
    QTest::newRow("remote server")
        << QStringList{"-u", "ws://127.0.0.1:7678/", "-n", "/dev/ttyS2"}
        << QStringList{"-u", "ws://127.0.0.1:7678/", "-n", "/dev/ttyS2", "-b", "115200"} << "256" << QStringList();
    QTest::newRow("empty server URL") << QStringList{"--rsps-url", ""} << com1 << "256" << QStringList();
    // The UDP form with its bind port in parentheses is passed through as written.
    QTest::newRow("UDP converter") << QStringList{"-n", "127.0.0.1:4001(4002)"}
                                   << QStringList{"-n", "127.0.0.1:4001(4002)", "-b", "115200"} << "256" << QStringList();
    // -s lowers the value after -z from 256 to 64.
    QTest::newRow("shorten blocks") << QStringList{"-s"} << com1 << "64" << QStringList();
    // -x is forwarded to every child as given. Values outside 0..5, or ones that are not numbers,
    // leave it off every command line while the run still succeeds.
    QTest::newRow("extend timeouts 5") << QStringList{"-x", "5"} << com1 << "256" << QStringList{"-x", "5"};
    QTest::newRow("extend timeouts 1, long") << QStringList{"--extend-timeouts", "1", "--shorten-blocks"} << com1
                                             << "64" << QStringList{"-x", "1"};
    QTest::newRow("extend timeouts 6") << QStringList{"-x", "6"} << com1 << "256" << QStringList();
    QTest::newRow("extend timeouts -1") << QStringList{"-x", "-1"} << com1 << "256" << QStringList();
    QTest::newRow("extend timeouts a word") << QStringList{"-x", "slow"} << com1 << "256" << QStringList();
}

void TestStandaloneUpdater::childCommandLines()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, connection);
    QFETCH(QString, fragmentSize);
    QFETCH(QStringList, extraTimeouts);

    Installation installation;
    QVERIFY(installation.isValid);
    const UpdaterRun run = installation.run(args);
    QVERIFY(run.isFinished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.lines.constLast(), updaterSucceeded);
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    // The stand-in reports no hardware record: the RADAR row ends as a full bar.
    QVERIFY(run.lines.contains(barRow("RADAR", 50)));

    const QList<ChildRun> children = installation.inst.runs();
    // Seventeen children: the first restart, nine information reads, six images of recipe 5 and
    // the boot loader's restart.
    QCOMPARE(children.size(), 1 + 9 + 6 + 1);
    // Each child runs in the uploader's folder, not in the user's working folder given to the
    // updater.
    for (const ChildRun &child : children)
        QCOMPARE(child.workingDirectory, installation.inst.uploaderDir());

    // The first restart child gets no framing arguments, and its extra timeouts follow the
    // connection directly; every other child takes them after the framing.
    const QStringList framing = {"-a", "8", "-l", "4", "-t", "12"};
    // Restart by the running firmware's free command first.
    QCOMPARE(children.at(0).arguments, connection + extraTimeouts + QStringList({"-F", restartCommand}));
    // Information on all nine firmware ids, the hardware record first.
    const QStringList infoIds = {"8", "5", "0", "1", "2", "3", "4", "6", "7"};
    for (int i = 0; i < infoIds.size(); ++i)
        QCOMPARE(children.at(1 + i).arguments,
                 connection + QStringList({"-i", infoIds.at(i)}) + framing + extraTimeouts + QStringList({"-G"}));
    // The images of recipe 5, from the folders of FreeRTOS variant 0 and the
    // new core variant before the others.
    const QList<QPair<QString, QString>> images = {
        {"1", "freertos-tavrin/freertos-main.bin"}, {"2", "nmc-new/core0.bin"}, {"3", "nmc-new/core1.bin"},
        {"4", "loaders-any/initnm.bin"},            {"6", "core0.entry"},       {"7", "nmc-new/core1.entry"}};
    // Children 10 to 15 take the images in id order. The decoys in freertos-velk and nmc-old, and
    // the top-level core0.bin, are never picked.
    for (int i = 0; i < images.size(); ++i)
        QCOMPARE(children.at(10 + i).arguments,
                 connection
                     + QStringList({"-f", installation.file(images.at(i).second), "-i", images.at(i).first, "-z",
                                    fragmentSize})
                     + framing + extraTimeouts + QStringList({"-e", "-g"}));
    // And the boot loader's restart last.
    QCOMPARE(children.at(16).arguments, connection + framing + extraTimeouts + QStringList({"-R"}));
}

void TestStandaloneUpdater::help()
{
    Installation installation;
    QVERIFY(installation.isValid);
    // Both spellings must print the same help, exit 0 and start no child.
    for (const QString &option : {QStringLiteral("-h"), QStringLiteral("--help")}) {
        const UpdaterRun run = installation.run({option});
        QCOMPARE(run.exitCode, 0);
        QVERIFY(!installation.inst.hasRun(0));
        const QStringList description = {
            "Tavrin Lumen-9 Standalone Firmware Updater autonomously updates the radar firmware.",
            "Return codes:",
            "  0 \u2014 succeeded;",
            "  1 \u2014 updating has not been started;",
            "  2 \u2014 radar did not respond (check connection and interface name);",
            "  3 \u2014 updating failed halfway (check log and try again);",
            "  4 \u2014 radar does not support autonomous firmware updating.",
        };
        // The description is checked from the second output line on, so the first line is not
        // compared.
        QCOMPARE(run.lines.mid(1, description.size()), description);

        // The parser wraps the descriptions; their words and order stay.
        const QString options = run.lines.mid(1 + description.size()).join(' ').simplified();
        const QStringList expected = {
            "-u, --rsps-url <WS-URL> Websocket URL of an Tavrin Remote Serial Port Server, e.g. "
            "\"ws://192.168.1.10:7678/\". If omitted, localhost's interface will be used.",
            "-n, --interface-name <string> Serial port (1), TCP socket (2) or UDP socket (3) can be used. "
            "1. Serial port name, e.g. \"COM2\". "
            "2. TCP socket address \"X.X.X.X:YYYY\", e.g. \"192.168.1.20:4001\". "
            "3. UDP socket address \"X.X.X.X:YYYY(ZZZZ)\", e.g. \"192.168.1.20:4001(4002)\". "
            "XXXX is number of port to send to, YYYY is number of port to bind to. "
            "If omitted, default serial port (\"COM1\") will be used.",
            "-s, --shorten-blocks Shorten data blocks.",
            "-x, --extend-timeouts <number> Extra timeouts (slow mode) multiplier: 0..5. "
            "If omitted or wrong, default value (0) will be used.",
        };
        int at = 0;
        for (const QString &text : expected) {
            // Searching from the end of the previous match requires the texts in this order, not
            // just their presence.
            const int found = options.indexOf(text, at);
            QVERIFY2(found >= 0, qPrintable(text + "\nin: " + options));
            at = found + text.size();
        }
        // The help and version options are listed before the updater's own options.
        QVERIFY(options.indexOf("-h, --help") < options.indexOf("-u, --rsps-url"));
        QVERIFY(options.indexOf("-v, --version") < options.indexOf("-u, --rsps-url"));
    }
}

void TestStandaloneUpdater::version()
{
    Installation installation;
    QVERIFY(installation.isValid);
    for (const QString &option : {QStringLiteral("-v"), QStringLiteral("--version")}) {
        const UpdaterRun run = installation.run({option});
        QCOMPARE(run.exitCode, 0);
        // The version text is the only output line, and no child starts.
        QCOMPARE(run.lines, QStringList{"lumen9-firmware-standalone-updater v1.01.1-0-g822b556"});
        QVERIFY(!installation.inst.hasRun(0));
    }
}

void TestStandaloneUpdater::parserErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown option") << QStringList{"-q"} << "Unknown option 'q'.";
    QTest::newRow("unknown long option") << QStringList{"--port-name", "COM2"} << "Unknown option 'port-name'.";
    QTest::newRow("missing value") << QStringList{"-n"} << "Missing value after '-n'.";
}

void TestStandaloneUpdater::parserErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);

    Installation installation;
    QVERIFY(installation.isValid);
    const UpdaterRun run = installation.run(args);
    QCOMPARE(run.exitCode, 1);
    // On a parser error nothing goes to standard output; the message is on standard error, the
    // exit code is 1 and no child runs.
    QVERIFY(run.lines.isEmpty());
    QVERIFY2(QString::fromUtf8(run.err).contains(message), run.err.constData());
    QVERIFY(!installation.inst.hasRun(0));
}

void TestStandaloneUpdater::repeatedRowsAndLongRadarInfo()
{
    Installation installation;
    QVERIFY(installation.isValid);
    const QString info = QStringLiteral("Vexor-57.01 0203 000045, calibrated 2026-11-30 at the Delta bench");
    // The text is longer than the 50-character field, so the RADAR row shows it whole, as
    // progressRowText does for long texts.
    QVERIFY(info.size() > 50);
    // Run 1 reads the hardware record; run 10 uploads firmware 1.
    QVERIFY(installation.inst.setScript(
        uploaderLine("Info", "DEVICE REPORTS: firmware id 8 size 24 bytes.") + "\n"
            + uploaderLine("Info", "DEVICE REPORTS: firmware id 8 info " + info + ".") + "\n",
        1));
    QVERIFY(installation.inst.setScript(progressLine(" 0.00") + "\n" + progressLine(" 0.50") + "\n"
                                            + progressLine("50.00") + "\n" + progressLine(" 0.00") + "\n",
                                        10));
    const UpdaterRun run = installation.run({});
    QCOMPARE(run.exitCode, 0);

    // The first restart, the rows up to the radar information, MA's scripted progress rows, each
    // other image with a start and a done row, and the final restart.
    QStringList expected = {updaterBanner, resetWorkingRow, resetDoneRow};
    expected << radarProgressRows() << "RADAR [" + info + "]";
    // 0.50 % gives the same row as 0.00 % and is not printed; after 50 % the
    // row of 0 % is new again.
    expected << barRow("[*]MA", 0) << barRow("[*]MA", 5) << barRow("[*]MA", 25) << barRow("[*]MA", 5)
             << barRow("[V]MA", 50);
    // The unscripted image children print no progress, so each step shows only its row at bar 0
    // and its done row.
    for (const char *label : {"N0", "N1", "NS", "E0", "E1"})
        expected << barRow(QStringLiteral("[*]") + label, 0) << barRow(QStringLiteral("[V]") + label, 50);
    expected << resetWorkingRow << resetDoneRow << updaterSucceeded;
    QCOMPARE(run.lines, expected);
}

void TestStandaloneUpdater::logStashKeepsLastProgressLine()
{
    Installation installation;
    QVERIFY(installation.isValid);
    QVERIFY(installation.inst.setScript(progressLine(" 0.00") + "\n" + progressLine("25.00") + "\n"
                                            + progressLine("50.00") + "\n"
                                            + uploaderLine("Error", "Device reported a fault, code = 7.") + "\n"
                                            + "exit 5\n",
                                        0));
    const UpdaterRun run = installation.run({});
    // Progress had been seen: failed halfway; nothing after the first work.
    QCOMPARE(run.exitCode, 3);
    // Exit code 3 even though the failing work is the first restart, and the update never begins.
    QCOMPARE(installation.inst.runs().size(), 1);
    // The stash shows the uploader's path in the platform's separators, so the expected path is
    // converted too.
    const QString uploader = QDir::toNativeSeparators(installation.inst.uploaderDir() + "/wren-uploader-serial-fs2");
    // Of the three progress lines only the 50.00% one stays in the stash, which is why the count
    // is 6 and not 8.
    QCOMPARE(run.lines,
             (QStringList{updaterBanner, resetWorkingRow, resetFailedRow,
                          "Firmware updating failed. Last 6 log messages:",
                          uploader + " -n \"COM1\" -b 115200 -F " + restartCommand, "Process started.",
                          "| Info     Sending data from address 0x00000000h, 256 bytes (50.00%), attempt 1...",
                          "| Error    Device reported a fault, code = 7.",
                          "Process finished. Exit status: normal, exit code: 5.",
                          "Restarting failed. See log for details."}));
}

void TestStandaloneUpdater::missingUploaderIsNotStarted()
{
    // No fake uploader is installed here, unlike Installation, so the first child cannot start.
    // The updater exits 1 with three messages: the command line, the start error and the
    // restarting failure.
    UpdaterInstallation inst;
    QTemporaryDir workDir;
    QVERIFY(inst.isValid() && workDir.isValid());
    const QString program = inst.installUpdater();
    QVERIFY(!program.isEmpty());
    const UpdaterRun run = runStandaloneUpdater(program, {}, workDir.path());
    QCOMPARE(run.exitCode, 1);
    const QString uploader = QDir::toNativeSeparators(inst.uploaderDir() + "/wren-uploader-serial-fs2");
    QCOMPARE(run.lines, (QStringList{updaterBanner, resetWorkingRow, resetFailedRow,
                                     "Firmware updating failed. Last 3 log messages:",
                                     uploader + " -n \"COM1\" -b 115200 -F " + restartCommand,
                                     "Process error: unable to start, an executable is probably missing.",
                                     "Restarting failed. See log for details."}));
}

QTEST_GUILESS_MAIN(TestStandaloneUpdater)
#include "tst_standaloneupdater.moc"
