// How the engine reads what its child prints: level words and the level
// column, banners, firmware information, progress and the resume offset,
// and lines that reach it in pieces.

#include "firmwareupdater.h"
#include "updatertestsupport.h"
#include "workrecorder.h"

#include <QTextCodec>
#include <QTest>

namespace {

// A console line of the uploader as its script writes it (escaped for the script).
QString line(const QString &level, const QString &text)
{
    // Formats a console line: the fixed time stamp, the level left-aligned and padded to 8
    // characters, then the text. The line feed is written as backslash-n for the script to expand,
    // so line("Info", "x") gives "12:00:00.000 Info     x\\n".
    return QStringLiteral("12:00:00.000 %1 %2\\n").arg(level, -8).arg(text);
}

// out and err produce one script command each, writing the text to the child's standard output or
// standard error. lines_data sends the first two level words through out and the rest through err.
QString out(const QString &text) { return QStringLiteral("out ") + text + QLatin1Char('\n'); }
QString err(const QString &text) { return QStringLiteral("err ") + text + QLatin1Char('\n'); }
const QString pause = QStringLiteral("pause 60\n");

// The same text written in pieces, cut before the given positions, with a
// pause between them so that each piece arrives in its own read.
QString inPieces(const QString &text, const QList<int> &cuts, bool isError = false)
{
    // Positions count in the escaped script text, where each "\\n" takes two characters. The
    // text's size is appended as a last cut, so cuts {3} on a 10-character text gives the pieces
    // [0,3) and [3,10), each followed by a pause.
    QString script;
    int from = 0;
    for (int cut : cuts + QList<int>{int(text.size())}) {
        script += (isError ? err(text.mid(from, cut - from)) : out(text.mid(from, cut - from))) + pause;
        from = cut;
    }
    return script;
}

// Address 0x1F4 is 500, the resume offset resumeOffsetFromProgress expects. The 12.50% is reported
// as progress 20 in the rows below.
const QString sending = QStringLiteral("Sending data from address 0x000001F4h, 256 bytes (12.50%), attempt 1...");
// Equals line("Info", sending) without its escaped line feed, so cut positions can be taken from
// it.
const QString sendingLine = QStringLiteral("12:00:00.000 Info     ") + sending;

} // namespace

class TestUploaderOutput : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void lines_data();
    void lines();
    void lastLineWithoutLineFeed();
    void resumeOffsetFromProgress();
    void splitMultiByteCharacter();
    void endlessLineIsHandedOnInPieces();

private:
    // Firmware 1 stays checked only when it is the one updated. Waiting for one finish more than
    // already recorded lets a test call this repeatedly on the same recorder.
    void runUpdate(int firmware, const QString &script);
    // The child's lines as logged: "type|text".
    QStringList childLines() const;

    QScopedPointer<wrentest::UpdaterInstallation> install;
    QScopedPointer<FirmwareUpdater> updater;
    QScopedPointer<wrentest::WorkRecorder> recorder;
};

void TestUploaderOutput::init()
{
    install.reset(new wrentest::UpdaterInstallation);
    QVERIFY(install->isValid());
    QVERIFY(install->installFakeUploader());
    for (const char *name : {"fw1.bin", "fw5.bin"})
        QVERIFY(install->writeFile(QString::fromLatin1(name)));
    updater.reset(new FirmwareUpdater);
    updater->setApplicationDirectory(install->appDir());
    updater->setFirmwareDirectory(install->filesDir());
    updater->setConnection(QStringLiteral("ttyS9"), false, QString());
    updater->setResumeEnabled(true);
    recorder.reset(new wrentest::WorkRecorder(updater.get()));
}

void TestUploaderOutput::cleanup()
{
    recorder.reset();
    updater.reset();
    install.reset();
}

void TestUploaderOutput::runUpdate(int firmware, const QString &script)
{
    updater->setRecipe(3);
    updater->setFirmwareChecked(1, firmware == 1);
    updater->setFirmwareChecked(firmware, true);
    QVERIFY(install->setScript(script));
    updater->start(1);
    QVERIFY(recorder->waitFinished(recorder->finishes.size() + 1));
}

// Keeps the log entries with a type up to LogFatal, progress entries, and notes whose text starts
// with "| ", i.e. the child's own lines. A child line "| Info     a" of type 0 becomes "0|| Info
// a".
QStringList TestUploaderOutput::childLines() const
{
    QStringList lines;
    for (const auto &log : recorder->logs) {
        if (log.second <= FirmwareUpdater::LogFatal || log.second == FirmwareUpdater::LogProgress
            || (log.second == FirmwareUpdater::LogNote && log.first.startsWith(QLatin1String("| "))))
            lines << QStringLiteral("%1|%2").arg(log.second).arg(log.first);
    }
    return lines;
}

void TestUploaderOutput::lines_data()
{
    QTest::addColumn<int>("firmware");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("logs");       // "type|text"
    QTest::addColumn<QStringList>("progress");   // "progress stepsLeft", step starts left out
    QTest::addColumn<QStringList>("infos");      // "firmware info"

    // The index of each word is the type expected in the log. Info and Debug go to standard
    // output, the rest to standard error, and the logged text keeps the word padded to 8.
    const QStringList words = {"Info", "Debug", "Notice", "Warning", "Error", "CRITICAL", "FATAL"};
    for (int type = 0; type < words.size(); ++type) {
        const bool isStdOut = type < 2;
        const QString text = line(words.at(type), "Entering boot mode...");
        QTest::addRow("level %s", qPrintable(words.at(type)))
            << 1 << (isStdOut ? out(text) : err(text))
            << QStringList{QStringLiteral("%1|| %2 Entering boot mode...").arg(type).arg(words.at(type), -8)}
            << QStringList{} << QStringList{};
    }
    // Only "Warning" decides the type (3); the later "Info" and "Error" stay plain text.
    QTest::newRow("the first of two level words counts")
        << 1 << err(line("Warning", "Info Error text")) << QStringList{"3|| Warning  Info Error text"} << QStringList{}
        << QStringList{};
    // Without a time stamp, the text before the level word is dropped: "device said Error Info 3"
    // is logged as type 4 with "Error Info 3".
    QTest::newRow("a level word inside a line without time stamp")
        << 1 << out("device said Error Info 3\\n") << QStringList{"4|| Error Info 3"} << QStringList{}
        << QStringList{};
    // "Information" does not count as the word "Info". Both lines are logged whole as type 0.
    QTest::newRow("no level word: the whole line as information")
        << 1 << out("plain words\\nInformation: x\\n") << QStringList{"0|| plain words", "0|| Information: x"}
        << QStringList{} << QStringList{};
    // The date banner is dropped on both channels.
    QTest::newRow("the date banner is dropped")
        << 1 << out("===== 15.12.2026 =====\\n") + err("===== 15.12.2026 =====\\n") << QStringList{} << QStringList{}
        << QStringList{};
    // With a level word present, the leading "===" is dropped and the rest is logged as type 0.
    QTest::newRow("a banner-like line with a level word is not")
        << 1 << out("=== Info x\\n") << QStringList{"0|| Info x"} << QStringList{} << QStringList{};
    // The image's own information is logged as type 7 but adds nothing to the infos.
    QTest::newRow("the image's own information")
        << 1 << out(line("Info", "FIRMWARE INFO:  \\\"main\\\" id 1, size 300 bytes, ansi-crc16 0x1234h."))
        << QStringList{"7|| Info     FIRMWARE INFO:  \"main\" id 1, size 300 bytes, ansi-crc16 0x1234h."}
        << QStringList{} << QStringList{};
    // Only the checked firmware's report becomes an info: its text after "info", without the
    // closing period. The "(12.50%)" inside it yields no progress.
    QTest::newRow("the device's information of this firmware")
        << 5 << out(line("Info", "DEVICE REPORTS: firmware id 5 info PL 1.2 (12.50%) build 7."))
        << QStringList{"7|| Info     DEVICE REPORTS: firmware id 5 info PL 1.2 (12.50%) build 7."} << QStringList{}
        << QStringList{"5 PL 1.2 (12.50%) build 7"};
    QTest::newRow("the device's information of another firmware")
        << 5 << out(line("Info", "DEVICE REPORTS: firmware id 4 info NS 1.0."))
        << QStringList{"7|| Info     DEVICE REPORTS: firmware id 4 info NS 1.0."} << QStringList{} << QStringList{};
    QTest::newRow("the device's other reports")
        << 1 << out(line("Info", "DEVICE REPORTS: firmware id 1 size 300 bytes."))
        << QStringList{"7|| Info     DEVICE REPORTS: firmware id 1 size 300 bytes."} << QStringList{}
        << QStringList{};
    // Progress maps a percentage p to 10 + 0.8 × p: 12.50% gives 20, 0.00% gives 10 and 150.0%
    // gives 130. The "1" is the number of steps left.
    QTest::newRow("progress") << 1 << out(line("Info", sending)) << QStringList{"11|| Info     " + sending}
                              << QStringList{"20 1"} << QStringList{};
    QTest::newRow("progress with a blank before the sign")
        << 1 << out(line("Info", "Sending data from address 0x00000000h, 256 bytes ( 0.00 %), attempt 1..."))
        << QStringList{"11|| Info     Sending data from address 0x00000000h, 256 bytes ( 0.00 %), attempt 1..."}
        << QStringList{"10 1"} << QStringList{};
    QTest::newRow("progress beyond 100") << 1 << out(line("Info", "(150.0%)")) << QStringList{"11|| Info     (150.0%)"}
                                         << QStringList{"130 1"} << QStringList{};
    // Without decimals the percentage stays a plain type 0 line.
    QTest::newRow("a percentage without decimals is no progress")
        << 1 << out(line("Info", "(50%)")) << QStringList{"0|| Info     (50%)"} << QStringList{} << QStringList{};
    // At warning level the same sending line is only a warning (type 3) and reports no progress.
    QTest::newRow("progress at warning level is a warning")
        << 1 << err(line("Warning", sending)) << QStringList{"3|| Warning  " + sending} << QStringList{}
        << QStringList{};
    // Carriage returns and empty lines produce no entries, and the "\\r\\n" ending is stripped
    // from "Done.".
    QTest::newRow("carriage returns and empty lines")
        << 1 << out("\\r\\r\\n\\n\\r\\n" + line("Info", "Done.").replace("\\n", "\\r\\n") + "\\n\\n")
        << QStringList{"0|| Info     Done."} << QStringList{} << QStringList{};
    QTest::newRow("several lines in one read")
        << 1 << out(line("Info", "a") + line("Info", sending) + line("Info", "b"))
        << QStringList{"0|| Info     a", "11|| Info     " + sending, "0|| Info     b"} << QStringList{"20 1"}
        << QStringList{};

    const QString full = sendingLine + QStringLiteral("\\n");
    // Cut sets: inside the time stamp, inside the padded level, three adjacent cuts, inside
    // "12.50", inside the address and right before the percent sign, and just before the escaped
    // line feed. Each must still give one progress line.
    const QList<QList<int>> cuts = {{5}, {16}, {13, 14, 15}, {int(sendingLine.indexOf("12.5")) + 3},
                                    {int(sendingLine.indexOf("0x")) + 1, int(sendingLine.indexOf('%'))},
                                    {int(sendingLine.size())}};
    for (const QList<int> &at : cuts) {
        QStringList where;
        for (int cut : at)
            where << QString::number(cut);
        QTest::addRow("a line cut at %s", qPrintable(where.join(',')))
            << 1 << inPieces(full, at) << QStringList{"11|| Info     " + sending} << QStringList{"20 1"}
            << QStringList{};
    }
    QTest::newRow("information cut in the key")
        << 5 << inPieces(line("Info", "DEVICE REPORTS: firmware id 5 info PL 1.2."), {30, 50})
        << QStringList{"7|| Info     DEVICE REPORTS: firmware id 5 info PL 1.2."} << QStringList{}
        << QStringList{"5 PL 1.2"};
    // A standard-error line arriving between two pieces of a standard-output line is logged first,
    // and the output pieces are still joined into one line.
    QTest::newRow("a line on the other channel between the pieces")
        << 1 << out(sendingLine.left(40)) + pause + err(line("Warning", "Rx timed out.")) + pause
                    + out(sendingLine.mid(40) + "\\n")
        << QStringList{"3|| Warning  Rx timed out.", "11|| Info     " + sending} << QStringList{"20 1"}
        << QStringList{};
    QTest::newRow("a line cut before its carriage return")
        << 1 << out(line("Info", "Done.").replace("\\n", "")) + pause + out("\\r\\n")
        << QStringList{"0|| Info     Done."} << QStringList{} << QStringList{};
}

void TestUploaderOutput::lines()
{
    QFETCH(int, firmware);
    QFETCH(QString, script);
    QFETCH(QStringList, logs);
    QFETCH(QStringList, progress);
    QFETCH(QStringList, infos);

    // The first run exits with 0; step-start progress values of 0 are left out of the comparison.
    runUpdate(firmware, script + "exit 0\n");
    QCOMPARE(childLines(), logs);
    QStringList reported;
    for (const auto &p : recorder->progresses) {
        if (p.first != 0.0)
            reported << QStringLiteral("%1 %2").arg(p.first).arg(p.second);
    }
    QCOMPARE(reported, progress);
    QCOMPARE(recorder->infos, infos);
    // Information counts as a response of the device; the image's own does not.
    updater->setFirmwareChecked(firmware, true);
    QVERIFY(install->setScript(script + "exit 1\n"));
    updater->start(1);
    QVERIFY(recorder->waitFinished(2));
    // Failure type 2 is expected when the run gave neither progress nor information, and 3
    // otherwise.
    QCOMPARE(recorder->finishes.at(1).failType, progress.isEmpty() && infos.isEmpty() ? 2 : 3);
}

// What a child writes last without a line feed is its last line, handled
// before the engine reports the child's end.
void TestUploaderOutput::lastLineWithoutLineFeed()
{
    // Neither channel ends with a line feed, and standard error stops mid-word at "Clo". The last
    // five log events must show both lines, then the "clipped out" note, and only then the child's
    // end and the final message.
    runUpdate(1, out(line("Info", "Firmware successfully uploaded.").replace("\\n", "")) + err("12:00:00.000 Error    Clo"));
    const QStringList texts = recorder->eventsOf({"log"});
    QCOMPARE(texts.mid(texts.size() - 5),
             (QStringList{"log 0 | Info     Firmware successfully uploaded.", "log 4 | Error    Clo",
                          "log 7 Process output clipped out.",
                          "log 9 Process finished. Exit status: normal, exit code: 0.",
                          "log 9 Updating successfully finished."}));
}

void TestUploaderOutput::resumeOffsetFromProgress()
{
    // The offset is taken whatever the line's cut; the next update of the
    // same firmware resumes there.
    runUpdate(1, inPieces(sendingLine + "\\n", {int(sendingLine.indexOf("0x")) + 4}) + "exit 1\n");
    runUpdate(1, QStringLiteral("exit 0\n"));
    QCOMPARE(install->runs().size(), 2);
    QCOMPARE(install->runs().at(1).arguments.mid(install->runs().at(1).arguments.size() - 2),
             (QStringList{"-o", "500"}));
}

void TestUploaderOutput::splitMultiByteCharacter()
{
    // "Prüfung" in UTF-8, cut inside the two bytes of the "ü".
    runUpdate(1, out("12:00:00.000 Info     Pr\\xC3") + pause + out("\\xBCfung\\n"));
    // The string literal is split after "\xBC" so that "f" is not read as part of the hex escape.
    // The expected text is decoded with the locale's codec, and mid(13) drops the 13-character
    // time stamp with its blank.
    const QString expected = QTextCodec::codecForLocale()->toUnicode("12:00:00.000 Info     Pr\xC3\xBC" "fung").mid(13);
    QCOMPARE(childLines(), QStringList{"0|| " + expected});
}

void TestUploaderOutput::endlessLineIsHandedOnInPieces()
{
    // 200 KiB without a line feed: handed on in pieces instead of held.
    const QString chunk(1024, QLatin1Char('a'));
    // 200 chunks of 1024 "a" without a line feed; the final out("\\n") ends the line.
    QString script;
    for (int i = 0; i < 200; ++i)
        script += out(chunk);
    runUpdate(1, script + out("\\n"));
    int total = 0;
    // Each logged piece is "0|| " followed by the "a" characters, so subtracting 4 counts only
    // those. The total must be exactly 204800, with nothing lost or repeated, spread over at least
    // two pieces.
    for (const QString &logged : childLines()) {
        QVERIFY(logged.startsWith(QLatin1String("0|| a")));
        total += logged.size() - 4;
    }
    QCOMPARE(total, 200 * 1024);
    QVERIFY(childLines().size() >= 2);
}

QTEST_GUILESS_MAIN(TestUploaderOutput)
#include "tst_uploaderoutput.moc"
