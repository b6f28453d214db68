/*
 * Tests the console log formatting and the message handler. The pure functions formatLogLine,
 * takeDateBanner, codecForCodePage and consoleCodec are called directly with fixed times. The
 * handler is tested end to end: runChild starts this same test binary with --log-child and a
 * scenario name, main routes that run to runChildScenario, which installs consoleMessageHandler
 * and logs, and the parent splits the child's standard output and error into lines and checks them
 * once the time stamp is removed. Running in a child keeps the handler's writes to the real
 * streams, and its global switches, away from the test runner's own output.
 */
#include "consolelog.h"
#include "wrentestsupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTextCodec>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// A fixed moment, so formatLine can compare the stamp exactly as 09:41:07.250.
const QDateTime sampleTime(QDate(2024, 3, 5), QTime(9, 41, 7, 250));

// Scenarios run in a child process, so that the real handler writes to real
// standard streams that the test reads through pipes.
int runChildScenario(const QByteArray &scenario)
{
    // Both global switches are cleared first, so each scenario turns on only what it needs.
    logDateBannerEnabled = false;
    logDebugEnabled = false;

    if (scenario == "levels") {
        logDebugEnabled = true;
        qInstallMessageHandler(consoleMessageHandler);
        qDebug("trace");
        qInfo("Done.");
        qWarning("#EBoot failed");
        qWarning("#WRetrying");
        // #x is only two bytes, so it is expected to stay as plain text under Warning.
        qWarning("#x");
        qWarning("#nBoot");
        qWarning("Plain warning");
        qCritical("Wrong port name.");
        return 0;
    }
    if (scenario == "nodebug") {
        qInstallMessageHandler(consoleMessageHandler);
        qDebug("hidden");
        return 0;
    }
    if (scenario == "banner") {
        logDateBannerEnabled = true;
        qInstallMessageHandler(consoleMessageHandler);
        qDebug("hidden");   // suppressed, but its stream still gets the banner
        qInfo("one");
        qInfo("two");
        qWarning("three");
        qCritical("four");
        return 0;
    }
    if (scenario == "threads") {
        qInstallMessageHandler(consoleMessageHandler);
        // go holds both workers until both threads exist, so their loops overlap and each stream
        // gets writes from two threads at once.
        std::atomic<bool> go{false};
        // The 200-byte padding makes every line long, so a handler that split its writes would
        // show up as mixed lines.
        const QByteArray padding(200, 'x');
        auto worker = [&](int id) {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 1000; ++i) {
                qInfo("T%d %d %s", id, i, padding.constData());
                qWarning("#ET%d %d %s", id, i, padding.constData());
            }
        };
        std::thread first(worker, 1);
        std::thread second(worker, 2);
        go = true;
        first.join();
        second.join();
        return 0;
    }
    if (scenario == "utf8") {
        qInstallMessageHandler(consoleMessageHandler);
        // The bytes go through %s unchanged; the parent checks that they come out unchanged under
        // a UTF-8 locale.
        qInfo("%s", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93");
        return 0;
    }
    // An unknown scenario exits with code 2, which runChild reports with a warning.
    return 2;
}

// One child run's output: the raw bytes of each stream and the same bytes split into lines.
struct ChildOutput
{
    QList<QByteArray> out;
    QList<QByteArray> err;
    QByteArray rawOut;
    QByteArray rawErr;
};

// Splits a stream into lines; every line must have been ended by "\n".
QList<QByteArray> linesOf(const QByteArray &data)
{
    QList<QByteArray> lines = data.split('\n');
    // A stream ended by a line feed splits with one trailing empty piece, which is removed; output
    // not ended by a line feed keeps its partial last line, so handlerStreams also checks the raw
    // ending.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Drops the time stamp after checking the line's format, leaving the level
// field and the text.
QByteArray withoutStamp(const QByteArray &line)
{
    wrentest::LogLine parsed;
    // A line that does not parse comes back marked, so the compare that follows fails and shows
    // that line.
    if (!wrentest::parseLogLine(QString::fromUtf8(line), &parsed))
        return "<not a console line> " + line;
    // 13 bytes is the stamp hh:mm:ss.zzz plus its space, e.g. "09:41:07.250 ", leaving the padded
    // level and the text.
    return line.mid(13);
}

} // namespace

class TstConsoleLog : public QObject
{
    Q_OBJECT

private:
    // Reruns this binary as the child. A child still running after 60 s is killed and an empty
    // result comes back, so the caller's size checks fail; a non-zero exit only warns and leaves
    // the judging to the output checks.
    ChildOutput runChild(const QByteArray &scenario, const QProcessEnvironment &env =
                                 QProcessEnvironment::systemEnvironment())
    {
        ChildOutput result;
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--log-child"), QString::fromLatin1(scenario)});
        if (!child.waitForFinished(60000)) {
            child.kill();
            child.waitForFinished();
            qWarning("child %s did not finish", scenario.constData());
            return result;
        }
        if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            qWarning("child %s ended with %d", scenario.constData(), child.exitCode());
        result.rawOut = child.readAllStandardOutput();
        result.rawErr = child.readAllStandardError();
        result.out = linesOf(result.rawOut);
        result.err = linesOf(result.rawErr);
        return result;
    }

private slots:
    void formatLine_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("debugEnabled");
        // An empty level marks a row where nothing may be printed; toStdErr is the stream that
        // formatLogLine should report.
        QTest::addColumn<QByteArray>("level");     // empty: nothing printed
        QTest::addColumn<QByteArray>("printed");
        QTest::addColumn<bool>("toStdErr");

        QTest::newRow("debug off") << int(QtDebugMsg) << QByteArray("trace") << false
                                   << QByteArray() << QByteArray() << false;
        QTest::newRow("debug on") << int(QtDebugMsg) << QByteArray("trace") << true
                                  << QByteArray("Debug") << QByteArray("trace") << false;
        QTest::newRow("info") << int(QtInfoMsg) << QByteArray("Done.") << false
                              << QByteArray("Info") << QByteArray("Done.") << false;
        // The # marker is read only in warnings; info and critical messages keep it as text.
        QTest::newRow("info keeps #E") << int(QtInfoMsg) << QByteArray("#Eboot") << false
                                       << QByteArray("Info") << QByteArray("#Eboot") << false;
        QTest::newRow("warning") << int(QtWarningMsg) << QByteArray("Plain") << false
                                 << QByteArray("Warning") << QByteArray("Plain") << true;
        QTest::newRow("#E") << int(QtWarningMsg) << QByteArray("#EBoot failed") << false
                            << QByteArray("Error") << QByteArray("Boot failed") << true;
        QTest::newRow("#e") << int(QtWarningMsg) << QByteArray("#eBoot failed") << false
                            << QByteArray("Error") << QByteArray("Boot failed") << true;
        QTest::newRow("#W") << int(QtWarningMsg) << QByteArray("#WRetrying") << false
                            << QByteArray("Warning") << QByteArray("Retrying") << true;
        // An unknown letter after # is still removed, leaving a plain Warning with the rest of the
        // text.
        QTest::newRow("#Z") << int(QtWarningMsg) << QByteArray("#Zzz") << false
                            << QByteArray("Warning") << QByteArray("zz") << true;
        // A marker with nothing after it is kept whole: #x, #E and # alone print as written, under
        // Warning.
        QTest::newRow("#x two bytes") << int(QtWarningMsg) << QByteArray("#x") << false
                                      << QByteArray("Warning") << QByteArray("#x") << true;
        QTest::newRow("#E two bytes") << int(QtWarningMsg) << QByteArray("#E") << false
                                      << QByteArray("Warning") << QByteArray("#E") << true;
        QTest::newRow("# alone") << int(QtWarningMsg) << QByteArray("#") << false
                                 << QByteArray("Warning") << QByteArray("#") << true;
        QTest::newRow("empty warning") << int(QtWarningMsg) << QByteArray() << false
                                       << QByteArray("Warning") << QByteArray() << true;
        QTest::newRow("# not first") << int(QtWarningMsg) << QByteArray("x#Eboot") << false
                                     << QByteArray("Warning") << QByteArray("x#Eboot") << true;
        QTest::newRow("#n") << int(QtWarningMsg) << QByteArray("#nBoot") << false
                            << QByteArray("Notice") << QByteArray("Boot") << true;
        QTest::newRow("#N") << int(QtWarningMsg) << QByteArray("#NBoot") << false
                            << QByteArray("Notice") << QByteArray("Boot") << true;
        // A line break inside the text is kept; only one line feed is added at the end.
        QTest::newRow("line break kept") << int(QtWarningMsg) << QByteArray("#Ea\nb") << false
                                         << QByteArray("Error") << QByteArray("a\nb") << true;
        QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("Wrong port name.")
                                  << false << QByteArray("CRITICAL")
                                  << QByteArray("Wrong port name.") << true;
        QTest::newRow("critical keeps #E") << int(QtCriticalMsg) << QByteArray("#Eboom") << false
                                           << QByteArray("CRITICAL") << QByteArray("#Eboom")
                                           << true;
        QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray("boom") << false
                               << QByteArray("FATAL") << QByteArray("boom") << true;
        // Bytes that are not valid text must pass through unchanged.
        QTest::newRow("non-ASCII bytes") << int(QtInfoMsg) << QByteArray("\x8f\xa0\xe0") << false
                                         << QByteArray("Info") << QByteArray("\x8f\xa0\xe0")
                                         << false;
    }

    void formatLine()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, text);
        QFETCH(bool, debugEnabled);
        QFETCH(QByteArray, level);
        QFETCH(QByteArray, printed);
        QFETCH(bool, toStdErr);

        // Starts at the opposite of the expected value, so the compare proves that formatLogLine
        // set it, even for a line that is suppressed.
        bool isStdErr = !toStdErr;
        const QByteArray line =
                formatLogLine(QtMsgType(type), text, sampleTime, debugEnabled, &isStdErr);
        QCOMPARE(isStdErr, toStdErr);
        if (level.isEmpty()) {
            QVERIFY(line.isEmpty());
            return;
        }
        // The first 13 bytes are the stamp of sampleTime and a space.
        QCOMPARE(line.left(13), QByteArray("09:41:07.250 "));
        // The level word fills eight characters; the text starts in column 23.
        QCOMPARE(line.mid(13, 9), level.leftJustified(8, ' ') + ' ');
        // The text follows with exactly one line feed added.
        QCOMPARE(line.mid(22), printed + '\n');
    }

    void timeStamp_data()
    {
        QTest::addColumn<QTime>("time");
        QTest::addColumn<QByteArray>("stamp");
        QTest::newRow("midnight") << QTime(0, 0, 0, 0) << QByteArray("00:00:00.000");
        QTest::newRow("padding") << QTime(9, 5, 3, 7) << QByteArray("09:05:03.007");
        QTest::newRow("afternoon") << QTime(23, 59, 59, 999) << QByteArray("23:59:59.999");
    }

    void timeStamp()
    {
        QFETCH(QTime, time);
        QFETCH(QByteArray, stamp);
        const QByteArray line =
                formatLogLine(QtInfoMsg, "x", QDateTime(QDate(2024, 3, 5), time), false);
        // Stamp, space, Info padded to eight, space and text: once the time is fixed the whole
        // line is known.
        QCOMPARE(line, stamp + " Info     x\n");
    }

    // takeDateBanner returns a banner line only when the date of the given time differs from the
    // one held in its first argument, and then stores the time there; a null QDateTime counts as
    // different.
    void dateBanner()
    {
        QDateTime outBanner;
        QDateTime errBanner;
        const QDateTime morning(QDate(2024, 3, 5), QTime(9, 0));
        const QDateTime evening(QDate(2024, 3, 5), QTime(23, 59, 59, 999));
        const QDateTime nextDay(QDate(2024, 3, 6), QTime(0, 0, 0, 1));

        QCOMPARE(takeDateBanner(outBanner, morning), QByteArray("===== 05.03.2024 =====\n"));
        // The stored value is the time that produced the banner, and a later time on the same day
        // leaves it untouched.
        QCOMPARE(outBanner, morning);
        QCOMPARE(takeDateBanner(outBanner, evening), QByteArray());
        QCOMPARE(outBanner, morning);
        // Each stream has its own banner.
        QCOMPARE(takeDateBanner(errBanner, evening), QByteArray("===== 05.03.2024 =====\n"));
        QCOMPARE(takeDateBanner(outBanner, nextDay), QByteArray("===== 06.03.2024 =====\n"));
        QCOMPARE(takeDateBanner(outBanner, nextDay), QByteArray());
        QCOMPARE(takeDateBanner(errBanner, nextDay), QByteArray("===== 06.03.2024 =====\n"));
    }

    void codecOfCodePage_data()
    {
        QTest::addColumn<uint>("codePage");
        QTest::addColumn<int>("mib");   // 0: the locale's codec
        QTest::newRow("866") << 866u << 2086;
        QTest::newRow("1251") << 1251u << 2251;
        QTest::newRow("unknown") << 99999u << 0;
        QTest::newRow("zero") << 0u << 0;
    }

    void codecOfCodePage()
    {
        QFETCH(uint, codePage);
        QFETCH(int, mib);
        // Known code pages map to a codec with a given MIB number, while an unknown page and 0
        // fall back to the locale codec, so every row expects a non-null codec.
        QTextCodec *codec = codecForCodePage(codePage);
        QVERIFY(codec);
        if (mib == 0)
            QCOMPARE(codec, QTextCodec::codecForLocale());
        else
            QCOMPARE(codec->mibEnum(), mib);
    }

    void consoleCodecIsLocaleCodec()
    {
        QCOMPARE(consoleCodec(), QTextCodec::codecForLocale());
        // Repeated calls are expected to return the same codec pointer.
        QCOMPARE(consoleCodec(), consoleCodec());
    }

    void handlerStreams()
    {
        const ChildOutput child = runChild("levels");
        // Both streams must end in a line feed, so no line is left partial.
        QVERIFY(child.rawOut.endsWith('\n'));
        QVERIFY(child.rawErr.endsWith('\n'));
        // Debug is on in this scenario, so standard output holds exactly the debug and info lines,
        // and every other message reaches standard error in the order it was logged.
        QCOMPARE(child.out.size(), 2);
        QCOMPARE(withoutStamp(child.out.at(0)), QByteArray("Debug    trace"));
        QCOMPARE(withoutStamp(child.out.at(1)), QByteArray("Info     Done."));
        const QList<QByteArray> expectedErr{"Error    Boot failed", "Warning  Retrying",
                                            "Warning  #x",          "Notice   Boot",
                                            "Warning  Plain warning",
                                            "CRITICAL Wrong port name."};
        QCOMPARE(child.err.size(), expectedErr.size());
        for (int i = 0; i < expectedErr.size(); ++i)
            QCOMPARE(withoutStamp(child.err.at(i)), expectedErr.at(i));
    }

    void handlerDebugOffPrintsNothing()
    {
        const ChildOutput child = runChild("nodebug");
        // With debug off, a lone debug message leaves both streams empty; the banner switch is off
        // here too.
        QCOMPARE(child.rawOut, QByteArray());
        QCOMPARE(child.rawErr, QByteArray());
    }

    void handlerDateBannerPerStream()
    {
        const ChildOutput child = runChild("banner");
        const QRegularExpression banner(QStringLiteral("^===== \\d\\d\\.\\d\\d\\.\\d{4} =====$"));
        // Each stream opens with its own banner and then its lines; the suppressed debug message
        // adds no line to the output stream.
        QCOMPARE(child.out.size(), 3);
        QVERIFY2(banner.match(QString::fromLatin1(child.out.at(0))).hasMatch(),
                 child.out.at(0).constData());
        QCOMPARE(withoutStamp(child.out.at(1)), QByteArray("Info     one"));
        QCOMPARE(withoutStamp(child.out.at(2)), QByteArray("Info     two"));
        QCOMPARE(child.err.size(), 3);
        QVERIFY2(banner.match(QString::fromLatin1(child.err.at(0))).hasMatch(),
                 child.err.at(0).constData());
        QCOMPARE(withoutStamp(child.err.at(1)), QByteArray("Warning  three"));
        QCOMPARE(withoutStamp(child.err.at(2)), QByteArray("CRITICAL four"));
    }

    void handlerLinesOfTwoThreadsStayWhole()
    {
        const ChildOutput child = runChild("threads");
        const QString padding(200, QLatin1Char('x'));
        const QRegularExpression outLine(QStringLiteral("^Info     T([12]) (\\d+) %1$").arg(padding));
        const QRegularExpression errLine(QStringLiteral("^Error    T([12]) (\\d+) %1$").arg(padding));
        // Each pair is a stream and the pattern its lines must match; 2000 lines means 1000 from
        // each of the two threads.
        for (const auto &stream : {qMakePair(&child.out, &outLine), qMakePair(&child.err, &errLine)}) {
            QCOMPARE(stream.first->size(), 2000);
            // Indexed by thread id, 1 or 2; slot 0 is unused.
            int next[3] = {0, 0, 0};
            for (const QByteArray &line : *stream.first) {
                const QRegularExpressionMatch match =
                        stream.second->match(QString::fromLatin1(withoutStamp(line)));
                QVERIFY2(match.hasMatch(), line.constData());
                // Each thread's lines keep their order.
                const int thread = match.captured(1).toInt();
                QCOMPARE(match.captured(2).toInt(), next[thread]++);
            }
        }
    }

    void handlerEncodesWithLocaleCodec()
    {
        // LC_ALL=C.UTF-8 makes the child's locale codec UTF-8, so the encoded output should equal
        // the bytes that were logged.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        const ChildOutput child = runChild("utf8", env);
        QCOMPARE(child.out.size(), 1);
        QCOMPARE(withoutStamp(child.out.at(0)),
                 QByteArray("Info     Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93"));
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // A child run is recognised by exactly two arguments and returns its scenario's code before
    // any test runs.
    if (argc == 3 && std::strcmp(argv[1], "--log-child") == 0)
        return runChildScenario(argv[2]);
    TstConsoleLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_consolelog.moc"
