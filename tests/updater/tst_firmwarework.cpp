// The life of a work with the uploader as a scripted child: the order of the
// engine's signals, every way a child can end, aborting, a work started from
// the end of another, and the resume point carried into the next update.

#include "firmwareupdater.h"
#include "updatertestsupport.h"
#include "workrecorder.h"

#include <QTest>

#include <csignal>
#include <sys/types.h>

namespace {

// The port every configured work passes to its children; it reappears quoted after -n in the
// expected command lines, as -n "ttyS9".
const QString port = QStringLiteral("ttyS9");

// A console line of the uploader, as its script writes it.
QString line(const QString &level, const QString &text)
{
    // A negative field width left-justifies the level in eight columns, so "Info" gets four blanks
    // before the text. The line ends in a backslash and an n, not a newline. The recorded log
    // shows the timestamp replaced by "| ", as in "| Info     Sending data...".
    return QStringLiteral("12:00:00.000 %1 %2\\n").arg(level, -8).arg(text);
}

QString progressLine(quint32 offset, double percent)
{
    // Pads the offset to eight hex digits and the percent to five characters with two decimals:
    // progressLine(0x300, 37.5) gives "0x00000300h" and "(37.50%)", and progressLine(0, 0) gives
    // "( 0.00%)".
    return line(QStringLiteral("Info"), QStringLiteral("Sending data from address 0x%1h, 256 bytes (%2%), attempt 1...")
                                             .arg(offset, 8, 16, QLatin1Char('0'))
                                             .arg(percent, 5, 'f', 2));
}

// Makes one "out" command of the child's script, ended by a real newline; scripts are several of
// these concatenated, optionally followed by an exit, crash or hang command.
QString out(const QString &text) { return QStringLiteral("out ") + text + QLatin1Char('\n'); }

// Progress at offset 0x300, which is 768, the resume point that the resume rows expect to see as
// "-o 768".
const QString progressScript = out(progressLine(0x300, 37.5));
// A device information line; the updater turns it into the event "info 1 main 2.1" and still logs
// the line itself.
const QString infoScript =
    out(line(QStringLiteral("Info"), QStringLiteral("DEVICE REPORTS: firmware id 1 info main 2.1.")));

bool isAlive(qint64 pid)
{
    // Signal 0 only tests that the process exists and may be signalled. The pid > 0 guard keeps 0
    // or a negative value, which kill would take as a process group, from counting as alive.
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

} // namespace

class TestFirmwareWork : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void signalOrderOfWholeWork();
    void signalOrderOfFailedWork();
    void stepListWhileRunning();
    void endings_data();
    void endings();
    void programMissing();
    void externalStepHasNoProgram();
    void abortWhileChildRuns_data();
    void abortWhileChildRuns();
    void abortWhileIdle();
    void childEndingWellAfterAbort();
    void startIgnoredWhileWorking();
    void startFromWorkingFinished();
    void emptyWorks();
    void destructionKillsChild();
    void resume_data();
    void resume();

private:
    void configure(int recipe = 3);
    void runWork(int mode, int works = 1);

    // The temporary installation with the fake uploader and the firmware files; init rebuilds it
    // for each test function.
    QScopedPointer<wrentest::UpdaterInstallation> install;
    QScopedPointer<FirmwareUpdater> updater;
    // Turns the updater's signals into text events such as "state 1 2", "mode 1 2" or "log 9 ...",
    // which the tests compare in order.
    QScopedPointer<wrentest::WorkRecorder> recorder;
};

void TestFirmwareWork::init()
{
    install.reset(new wrentest::UpdaterInstallation);
    QVERIFY(install->isValid());
    QVERIFY(install->installFakeUploader());
    // One image per firmware id 0 to 7 plus the boot loader ELF, so every step of recipes 3 and 5
    // finds a file; fw1.bin and fw2.bin reappear after -f in the expected command lines.
    for (const char *name : {"fw0.bin", "fw1.bin", "fw2.bin", "fw3.bin", "fw4.bin", "fw5.bin", "fw6.entry",
                             "fw7.entry", "bootloader.elf"})
        QVERIFY(install->writeFile(QString::fromLatin1(name)));
    updater.reset(new FirmwareUpdater);
    updater->setApplicationDirectory(install->appDir());
    updater->setFirmwareDirectory(install->filesDir());
    recorder.reset(new wrentest::WorkRecorder(updater.get()));
}

void TestFirmwareWork::cleanup()
{
    // The recorder is built on the updater, so it is released before it. Destroying the updater
    // ends any child still running, as destructionKillsChild shows, and the installation goes
    // last.
    recorder.reset();
    updater.reset();
    install.reset();
}

// configure: with recipe 3, only firmware 1 is checked unless a test changes it; emptyWorks
// unchecks it and then no child runs. The image children in these tests end their arguments with
// -e -g, which the resume rows rely on.
void TestFirmwareWork::configure(int recipe)
{
    updater->setConnection(port, false, QString());
    updater->setRecipe(recipe);
    updater->setFfPaddingEnabled(true);
    updater->setIgnoreErrors(true);
}

void TestFirmwareWork::runWork(int mode, int works)
{
    // waitFinished takes the total number of finished works seen so far, not the number for this
    // call; that is why resume passes i + 1 and startFromWorkingFinished passes 2.
    updater->start(mode);
    QVERIFY(recorder->waitFinished(works));
}

void TestFirmwareWork::signalOrderOfWholeWork()
{
    configure();
    updater->setFirmwareChecked(2, true);
    // The script goes to the first child only. The second child, for fw2.bin, prints nothing and
    // ends with exit code 0.
    QVERIFY(install->setScript(progressScript + infoScript, 0));
    runWork(1);
    const QString program = install->uploaderDir() + QStringLiteral("/wren-uploader-serial-fs2");
    const QString files = QDir(install->filesDir()).absolutePath();
    // Firmwares 0 to 8 and 32 are first reset to -1; then the log is cleared and mode reports the
    // work with its step count, 1 and 2. Each step goes 0, 1 while its child runs, then 2. The
    // second number of each progress event counts the steps left: 2, then 1.
    const QStringList expected = {
        "state 0 -1", "state 1 -1", "state 2 -1", "state 3 -1", "state 4 -1", "state 5 -1", "state 6 -1",
        "state 7 -1", "state 8 -1", "state 32 -1", "clear", "mode 1 2", "state 1 0", "state 2 0",
        "progress 0 2", "state 1 1",
        "log 8 " + program + " -n \"ttyS9\" -b 115200 -f \"" + files + "/fw1.bin\" -i 1 -z 256 -a 8 -l 4 -t 12 -e -g",
        "log 7 Process started.",
        "progress 40 2", "log 11 | Info     Sending data from address 0x00000300h, 256 bytes (37.50%), attempt 1...",
        "info 1 main 2.1", "log 7 | Info     DEVICE REPORTS: firmware id 1 info main 2.1.",
        "stash 11", "stash 0", "stash 1", "stash 2", "stash 3", "log 7 Process output clipped out.",
        "log 9 Process finished. Exit status: normal, exit code: 0.", "state 1 2",
        "progress 0 1", "state 2 1",
        "log 8 " + program + " -n \"ttyS9\" -b 115200 -f \"" + files + "/fw2.bin\" -i 2 -z 256 -a 8 -l 4 -t 12 -e -g",
        "log 7 Process started.",
        "stash 11", "stash 0", "stash 1", "stash 2", "stash 3", "log 7 Process output clipped out.",
        "log 9 Process finished. Exit status: normal, exit code: 0.", "state 2 2",
        "log 9 Updating successfully finished.", "finished 0 0 Updating successfully finished.", "mode 0 0"};
    QCOMPARE(recorder->events, expected);
}

void TestFirmwareWork::signalOrderOfFailedWork()
{
    configure();
    updater->setFirmwareChecked(2, true);
    updater->setFirmwareChecked(3, true);
    // Firmware 1 fails at once with exit code 5, so firmwares 2 and 3 never run even with
    // setIgnoreErrors(true). Their states go from 0 back to -1, while "mode 1 3" had counted all
    // three steps.
    QVERIFY(install->setScript(out(line("Error", "Boot failed.")) + "exit 5\n", 0));
    runWork(1);
    // Log type 4 carries the child's Error line; 9 and 10 carry the closing lines of success and
    // failure.
    QCOMPARE(recorder->eventsOf({"state", "mode", "finished", "log 9", "log 10", "log 4"}),
             (QStringList{"state 0 -1", "state 1 -1", "state 2 -1", "state 3 -1", "state 4 -1", "state 5 -1",
                          "state 6 -1", "state 7 -1", "state 8 -1", "state 32 -1", "mode 1 3", "state 1 0",
                          "state 2 0", "state 3 0", "state 1 1", "log 4 | Error    Boot failed.",
                          "log 10 Process finished. Exit status: normal, exit code: 5.", "state 1 7", "state 2 -1",
                          "state 3 -1", "log 10 Updating failed. See log for details.",
                          "finished 3 2 Updating failed. See log for details.", "mode 0 0"}));
    // A failed step leaves no stash events, unlike each successful step of signalOrderOfWholeWork.
    QVERIFY(recorder->eventsOf({"stash"}).isEmpty());
    QCOMPARE(install->runs().size(), 1);
}

// While a step runs, the step list holds the steps not yet started.
void TestFirmwareWork::stepListWhileRunning()
{
    // Recipe 5 gives six steps, MA N0 N1 NS E0 E1, one child each, all ending with exit code 0
    // since no script is set.
    configure(5);
    QStringList seen;
    // Runs at each command-line log, before the child reports "Process started.", and snapshots
    // the step list as label:number pairs.
    connect(updater.get(), &FirmwareUpdater::logMessage, this, [&](const QString &, int type) {
        if (type != FirmwareUpdater::LogCommandLine)
            return;
        QStringList labels;
        for (const auto &step : updater->stepList())
            labels << QStringLiteral("%1:%2").arg(step.first).arg(step.second);
        seen << labels.join(QLatin1Char(' '));
    });
    runWork(1);
    QCOMPARE(recorder->stepLabels, QStringList{"MA N0 N1 NS E0 E1"});
    // Each snapshot already lacks the step being started: the first has no MA, and the sixth,
    // taken at E1's command line, is empty.
    QCOMPARE(seen, (QStringList{"N0:5 N1:5 NS:2 E0:1 E1:1", "N1:5 NS:2 E0:1 E1:1", "NS:2 E0:1 E1:1", "E0:1 E1:1",
                                "E1:1", ""}));
    QVERIFY(updater->stepList().isEmpty());
}

void TestFirmwareWork::endings_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("failType");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("finishLog");

    const QString updateFailed = QStringLiteral("Updating failed. See log for details.");
    const QString normal = QStringLiteral("Process finished. Exit status: normal, exit code: %1.");
    QTest::newRow("success") << 1 << "exit 0\n" << 0 << 0 << "Updating successfully finished." << normal.arg(0);
    // failType is 2 when the child ends before any progress, and 3 once a progress or device
    // information line was seen. A warning or the image's own FIRMWARE INFO line does not count.
    QTest::newRow("exit 1 before progress") << 1 << "exit 1\n" << 3 << 2 << updateFailed << normal.arg(1);
    QTest::newRow("exit 1 after progress") << 1 << progressScript + "exit 1\n" << 3 << 3 << updateFailed
                                           << normal.arg(1);
    QTest::newRow("exit 5 after information") << 1 << infoScript + "exit 5\n" << 3 << 3 << updateFailed
                                              << normal.arg(5);
    QTest::newRow("exit 5 after the image's own information")
        << 1 << out(line("Info", "FIRMWARE INFO:  id 1, size 100 bytes.")) + "exit 5\n" << 3 << 2 << updateFailed
        << normal.arg(5);
    QTest::newRow("exit 5 after a warning") << 1 << out(line("Warning", "Rx timed out.")) + "exit 5\n" << 3 << 2
                                            << updateFailed << normal.arg(5);
    // For updating, exit code 135 gives failType 4 and the OPERATION NOT SUPPORTED message whether
    // or not progress was seen; the restart row with 135 keeps its plain failure message.
    QTest::newRow("exit 135 before progress")
        << 1 << "exit 135\n" << 3 << 4 << "Updating failed. OPERATION NOT SUPPORTED. See log for details."
        << normal.arg(135);
    QTest::newRow("exit 135 after progress")
        << 1 << progressScript + "exit 135\n" << 3 << 4
        << "Updating failed. OPERATION NOT SUPPORTED. See log for details." << normal.arg(135);
    // The crash command makes the child end as crashed with code 9; without progress this is
    // failType 2, like an ordinary failure.
    QTest::newRow("crash") << 1 << "crash\n" << 3 << 2 << updateFailed
                           << "Process finished. Exit status: crashed, exit code: 9.";
    QTest::newRow("crash after progress") << 1 << progressScript + "crash\n" << 3 << 3 << updateFailed
                                          << "Process finished. Exit status: crashed, exit code: 9.";
    // Mode 2 reads information and mode 3 restarts; their closing messages start with "Getting
    // info" and "Restarting" instead of "Updating".
    QTest::newRow("get info fails") << 2 << "exit 1\n" << 3 << 2 << "Getting info failed. See log for details."
                                    << normal.arg(1);
    QTest::newRow("get info succeeds") << 2 << "exit 0\n" << 0 << 0 << "Getting info successfully finished."
                                       << normal.arg(0);
    QTest::newRow("restart not supported") << 3 << "exit 135\n" << 3 << 4
                                           << "Restarting failed. See log for details." << normal.arg(135);
    QTest::newRow("restart succeeds") << 3 << "exit 0\n" << 0 << 0 << "Restarting successfully finished."
                                      << normal.arg(0);
}

void TestFirmwareWork::endings()
{
    QFETCH(int, mode);
    QFETCH(QString, script);
    QFETCH(int, result);
    QFETCH(int, failType);
    QFETCH(QString, message);
    QFETCH(QString, finishLog);

    configure();
    QVERIFY(install->setScript(script));
    runWork(mode);
    QCOMPARE(recorder->finishes.size(), 1);
    QCOMPARE(recorder->finishes.at(0).result, result);
    QCOMPARE(recorder->finishes.at(0).failType, failType);
    QCOMPARE(recorder->finishes.at(0).message, message);
    // Success closes with a log of type 9 and failure with type 10. The child's own finish line
    // must be among the events, and the work's message must be the last log of that type.
    QVERIFY2(recorder->events.contains(QStringLiteral("log %1 %2").arg(result == 0 ? 9 : 10).arg(finishLog)),
             qPrintable(recorder->events.join('\n')));
    QCOMPARE(recorder->logTexts(result == 0 ? 9 : 10).last(), message);
    // Covers both crash rows, the one whose script starts with crash and the one that ends with
    // it.
    if (script.startsWith(QLatin1String("crash")) || script.endsWith(QLatin1String("crash\n")))
        QVERIFY(recorder->logTexts(10).contains("Process error: process terminated unexpectedly."));

    // The step's own end state: done, information read, or failed; restart
    // steps report theirs as firmware -1.
    const int firmware = mode == 3 ? -1 : mode == 2 ? 8 : 1;
    // For mode 2 the step reported is firmware 8 with 4 on success; for mode 1 it is firmware 1
    // with 2; any failure shows 7.
    const int done = mode == 1 ? 2 : mode == 2 ? 4 : -1;
    QVERIFY(recorder->events.contains(QStringLiteral("state %1 %2").arg(firmware).arg(result == 0 ? done : 7)));
    // A successful get-info work runs nine children, one per firmware id. Every other row runs
    // one: a restart or an update of firmware 1 alone has one step, and a failed get-info work
    // stops at its first child.
    QCOMPARE(install->runs().size(), result == 0 && mode == 2 ? 9 : 1);
}

void TestFirmwareWork::programMissing()
{
    // With the uploader binary gone the start itself fails: failType 1, no "Process started." log,
    // and the step still ends at 7.
    QVERIFY(QFile::remove(QDir(install->uploaderDir()).filePath("wren-uploader-serial-fs2")));
    configure();
    runWork(1);
    QCOMPARE(recorder->eventsOf({"state 1", "log 10", "finished"}),
             (QStringList{"state 1 -1", "state 1 0", "state 1 1",
                          "log 10 Process error: unable to start, an executable is probably missing.", "state 1 7",
                          "log 10 Updating failed. See log for details.",
                          "finished 3 1 Updating failed. See log for details."}));
    QVERIFY(!recorder->logTexts(7).contains("Process started."));
}

// The boot loader's ELF step names a file but no program to run it.
void TestFirmwareWork::externalStepHasNoProgram()
{
    configure();
    updater->setExternalStepsEnabled(true);
    runWork(1);
    const QString elf = QDir(install->filesDir()).absoluteFilePath("bootloader.elf");
    QCOMPARE(recorder->stepLabels, QStringList{"UB MA"});
    // The command line logged for the ELF step has an empty program, so it begins with a blank
    // before the quoted file. No child runs, and the work fails as unable to start with failType
    // 1; firmware 1's step returns to -1.
    QCOMPARE(recorder->eventsOf({"state 32", "state 1 ", "log 8", "log 10", "finished"}),
             (QStringList{"state 1 -1", "state 32 -1", "state 32 0", "state 1 0", "state 32 5",
                          "log 8  \"" + elf + "\"",
                          "log 10 Process error: unable to start, an executable is probably missing.", "state 32 7",
                          "state 1 -1", "log 10 Updating failed. See log for details.",
                          "finished 3 1 Updating failed. See log for details."}));
    QCOMPARE(install->runs().size(), 0);
}

void TestFirmwareWork::abortWhileChildRuns_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("failType");
    // hang keeps the child running until it is killed. Whether progress was seen before the abort
    // decides failType, 2 or 3.
    QTest::newRow("before progress") << out(line("Info", "Entering boot mode...")) + "hang\n" << 2;
    QTest::newRow("after progress") << progressScript + "hang\n" << 3;
}

void TestFirmwareWork::abortWhileChildRuns()
{
    QFETCH(QString, script);
    QFETCH(int, failType);
    // Recipe 5 gives a six-step work, so the abort must also keep the five later steps from
    // starting.
    configure(5);
    QVERIFY(install->setScript(script));
    updater->start(1);
    // Once the child has spoken, it is surely running.
    QTRY_VERIFY_WITH_TIMEOUT(recorder->logs.size() >= 3, 30000);
    const qint64 pid = install->pid(0);
    QVERIFY(isAlive(pid));
    updater->abort();
    QVERIFY(recorder->waitFinished());
    // Result 2 marks an aborted work, whose message differs from the failure message.
    QCOMPARE(recorder->finishes.at(0).result, 2);
    QCOMPARE(recorder->finishes.at(0).failType, failType);
    QCOMPARE(recorder->finishes.at(0).message, QStringLiteral("Updating aborted at user's request."));
    // The first six events are the -1 and 0 reports of firmwares 1, 2 and 7. After them only the
    // running step goes to 7, the others return to -1, and no second child starts.
    QCOMPARE(recorder->eventsOf({"state 1 ", "state 2 ", "state 7 "}).mid(6),
             (QStringList{"state 1 1", "state 1 7", "state 2 -1", "state 7 -1"}));
    QCOMPARE(install->runs().size(), 1);
    // The abort must end the child process; the poll gives it time to disappear.
    QTRY_VERIFY_WITH_TIMEOUT(!isAlive(pid), 30000);
}

void TestFirmwareWork::abortWhileIdle()
{
    configure();
    // Aborting while idle still emits killProcess once, records no event, and does not stop the
    // next work from succeeding.
    QSignalSpy kills(updater.get(), &FirmwareUpdater::killProcess);
    updater->abort();
    QCOMPARE(kills.size(), 1);
    QVERIFY(recorder->events.isEmpty());
    runWork(1);
    QCOMPARE(recorder->finishes.at(0).result, 0);
}

// A child that ends well after the user aborted still ends the work as aborted.
void TestFirmwareWork::childEndingWellAfterAbort()
{
    configure();
    QVERIFY(install->setScript(progressScript + "exit 0\n"));
    // Aborts at the first positive progress, the 37.50% line. The child then exits 0, yet the work
    // ends aborted with failType 3 because progress was seen, and no stash events follow.
    connect(updater.get(), &FirmwareUpdater::workingProgress, this, [this](double progress, int) {
        if (progress > 0)
            updater->abort();
    });
    runWork(1);
    QCOMPARE(recorder->finishes.at(0).result, 2);
    QCOMPARE(recorder->finishes.at(0).failType, 3);
    QVERIFY(recorder->events.contains("state 1 7"));
    QVERIFY(recorder->eventsOf({"stash"}).isEmpty());
}

void TestFirmwareWork::startIgnoredWhileWorking()
{
    configure();
    QVERIFY(install->setScript("hang\n"));
    // Mode 0 starts nothing: no event is recorded.
    updater->start(0);
    QVERIFY(recorder->events.isEmpty());
    updater->start(3);
    // Waits until the restart child has run, so the following starts meet a running work.
    QTRY_VERIFY_WITH_TIMEOUT(install->hasRun(0), 30000);
    const int events = recorder->events.size();
    // Starts in another mode, and start with its default argument, are ignored while a work runs.
    // The event count stays put, the restart alone runs, and its abort message names restarting.
    updater->start(2);
    updater->start();
    QCOMPARE(recorder->events.size(), events);
    updater->abort();
    QVERIFY(recorder->waitFinished());
    QCOMPARE(recorder->finishes.at(0).message, QStringLiteral("Restarting aborted at user's request."));
    QCOMPARE(install->runs().size(), 1);
}

// The mode is idle again when workingFinished is emitted, so a receiver can
// start the next work at once; the old work's closing mode report follows.
void TestFirmwareWork::startFromWorkingFinished()
{
    configure();
    // Guarded by the finish count so only the first finish starts another work; otherwise each
    // restart's finish would start one more.
    connect(updater.get(), &FirmwareUpdater::workingFinished, this, [this] {
        if (recorder->finishes.size() == 1)
            updater->start(3);
    });
    runWork(1, 2);
    QCOMPARE(recorder->eventsOf({"mode", "finished"}),
             (QStringList{"mode 1 1", "finished 0 0 Updating successfully finished.", "mode 3 1", "mode 0 0",
                          "finished 0 0 Restarting successfully finished.", "mode 0 0"}));
    QCOMPARE(install->runs().size(), 2);
    // The second child is the restart, whose arguments end with -R.
    QCOMPARE(install->runs().at(1).arguments.last(), QStringLiteral("-R"));
}

void TestFirmwareWork::emptyWorks()
{
    configure();
    // With firmware 1 unchecked, recipe 3 has no steps: mode reports a count of 0, and the work
    // finishes successfully without any child.
    updater->setFirmwareChecked(1, false);
    runWork(1);
    // Mode 5 also finishes at once with no child, but its message and its type 9 log line are
    // empty.
    updater->start(5);
    QVERIFY(recorder->waitFinished(2));
    QCOMPARE(recorder->eventsOf({"mode", "finished", "progress", "log"}),
             (QStringList{"mode 1 0", "log 9 Updating successfully finished.",
                          "finished 0 0 Updating successfully finished.", "mode 0 0", "mode 5 0", "log 9 ",
                          "finished 0 0 ", "mode 0 0"}));
    QCOMPARE(install->runs().size(), 0);
}

void TestFirmwareWork::destructionKillsChild()
{
    configure();
    QVERIFY(install->setScript("hang\n"));
    updater->start(1);
    QTRY_VERIFY_WITH_TIMEOUT(install->hasRun(0), 30000);
    const qint64 pid = install->pid(0);
    QVERIFY(isAlive(pid));
    // The recorder goes first, as in cleanup. Destroying the updater must end the hanging child,
    // which the poll then confirms.
    recorder.reset();
    updater.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!isAlive(pid), 30000);
}

void TestFirmwareWork::resume_data()
{
    QTest::addColumn<QStringList>("works");    // mode:script of each work's first child
    QTest::addColumn<bool>("isResumeEnabled");
    QTest::addColumn<QString>("lastArguments"); // the end of the last child's arguments

    // Progress at 0x300, then exit 1, so the work fails with a resume point of 768.
    const QString halfway = "1:" + progressScript + "exit 1\n";
    // The next update's child gets the point as "-o 768" after -e -g.
    QTest::newRow("carried into the next update") << QStringList{halfway, "1:exit 0\n"} << true << "-e -g -o 768";
    // The offset is also read with an upper-case 0X and from another wording of the line: 0xABCD
    // is 43981.
    QTest::newRow("upper-case offset") << QStringList{"1:" + out(line("Info", "to 0X0000ABCDh (9.5 %)")) + "exit 1\n",
                                                      "1:exit 0\n"}
                                       << true << "-e -g -o 43981";
    QTest::newRow("resume off") << QStringList{halfway, "1:exit 0\n"} << false << "-e -g";
    // A restart or a get-info work between the two updates drops the point, even when that
    // get-info work fails.
    QTest::newRow("a restart in between forgets it")
        << QStringList{halfway, "3:exit 0\n", "1:exit 0\n"} << true << "-e -g";
    QTest::newRow("a get-info work in between forgets it")
        << QStringList{halfway, "2:exit 1\n", "1:exit 0\n"} << true << "-e -g";
    // The step ends well after its progress line, so the next update gets no -o.
    QTest::newRow("a step that ends well forgets it")
        << QStringList{"1:" + progressScript + "exit 0\n", "1:exit 0\n"} << true << "-e -g";
    // Offset 0 yields no -o argument.
    QTest::newRow("offset 0 is no resume point")
        << QStringList{"1:" + out(progressLine(0, 0)) + "exit 1\n", "1:exit 0\n"} << true << "-e -g";
    // 0x1FFFFFFFF does not fit in 32 bits; it reads as 0, so no -o follows.
    QTest::newRow("an offset too large reads as 0")
        << QStringList{"1:" + out(line("Info", "at 0x1FFFFFFFFh (50.00%)")) + "exit 1\n", "1:exit 0\n"} << true
        << "-e -g";
    // Of two progress lines the later one counts: 0x500, which is 1280, wins over 0x300.
    QTest::newRow("the last offset counts")
        << QStringList{"1:" + progressScript + out(progressLine(0x500, 62.5)) + "exit 1\n", "1:exit 0\n"} << true
        << "-e -g -o 1280";
}

void TestFirmwareWork::resume()
{
    QFETCH(QStringList, works);
    QFETCH(bool, isResumeEnabled);
    QFETCH(QString, lastArguments);
    configure();
    updater->setResumeEnabled(isResumeEnabled);
    int run = 0;
    for (int i = 0; i < works.size(); ++i) {
        // section with a single start index keeps everything after the first colon, so the colons
        // of the timestamp 12:00:00.000 stay in the script.
        const int mode = works.at(i).section(QLatin1Char(':'), 0, 0).toInt();
        // run is the number of children started by the earlier works, so each script goes to the
        // first child of its own work.
        QVERIFY(install->setScript(works.at(i).section(QLatin1Char(':'), 1), run));
        runWork(mode, i + 1);
        run = install->runs().size();
    }
    const QStringList arguments = install->runs().last().arguments;
    // Only the tail of the last child's arguments is checked, preceded by a blank so that "-o 768"
    // cannot match inside a longer value.
    QVERIFY2(arguments.join(' ').endsWith(" " + lastArguments), qPrintable(arguments.join(' ')));
}

QTEST_GUILESS_MAIN(TestFirmwareWork)
#include "tst_firmwarework.moc"
