/*
 * Runs the built uploader as a process, with arguments that make it stop before any port is
 * opened, and checks its exit code and the exact bytes on standard output and error. It covers the
 * version line, the help listing, rejected arguments, and port names that the uploader refuses.
 * optionsOf rebuilds the help listing into option names with their joined descriptions, so the
 * help test can compare the order of the options and their text apart from line wrapping. Output
 * is compared whole elsewhere, so any change in the wording or spacing of these messages makes the
 * tests fail.
 */
#include "wrentestsupport.h"

#include <QRegularExpression>
#include <QtTest>

namespace {

using wrentest::RunResult;

// Runs the uploader with arguments that end it before it touches any port.
RunResult runUploader(const QStringList &arguments)
{
    return wrentest::runUploader(arguments, false, 60000);
}

// One option entry of the help listing, as optionsOf rebuilds it.
struct OptionHelp
{
    QString names;         // "-U, --udp-url <UDP-URL>"
    QString description;   // wrapped lines joined by single spaces
};

// Rebuilds the option entries of the help listing.
QList<OptionHelp> optionsOf(const QByteArray &help)
{
    QList<OptionHelp> options;
    const QStringList lines = QString::fromUtf8(help).split(QLatin1Char('\n'));
    // Entries start after the Options: line and run up to the first empty line; with no such line
    // the result is empty.
    const int start = lines.indexOf(QStringLiteral("Options:"));
    if (start < 0)
        return options;
    // An entry line has two spaces, names starting with -, a gap of at least two spaces and the
    // description; a wrapped line is indented by three or more spaces.
    const QRegularExpression entry(QStringLiteral("^  (-\\S.*?)  +(\\S.*)$"));
    const QRegularExpression continuation(QStringLiteral("^ {3,}(\\S.*)$"));
    for (int i = start + 1; i < lines.size() && !lines.at(i).isEmpty(); ++i) {
        // The entry pattern is tried first, because a continuation line also starts with spaces.
        const QRegularExpressionMatch head = entry.match(lines.at(i));
        if (head.hasMatch()) {
            options.append({head.captured(1), head.captured(2)});
            continue;
        }
        const QRegularExpressionMatch more = continuation.match(lines.at(i));
        if (more.hasMatch() && !options.isEmpty())
            options.last().description += QLatin1Char(' ') + more.captured(1);
        else
            options.append({QStringLiteral("<unexpected line>"), lines.at(i)});
    }
    return options;
}

} // namespace

class TstUploaderCli : public QObject
{
    Q_OBJECT

private slots:
    void version()
    {
        const RunResult run = runUploader({QStringLiteral("--version")});
        QVERIFY(run.finished);
        // The version line is compared byte for byte, line feed included, and nothing may reach
        // standard error.
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, QByteArray("wren-uploader-serial-fs2 v1.21.1-0-g7e0fe60 (function set fs2)\n"));
        QCOMPARE(run.err, QByteArray());
    }

    void help_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("--help") << QStringList{"--help"};
        QTest::newRow("-h") << QStringList{"-h"};
        QTest::newRow("-?") << QStringList{"-?"};
        // Help is expected even when -? sits among other options or inside a short-option cluster.
        QTest::newRow("-? among other options") << QStringList{"-n", "COM3", "-?", "-g"};
        QTest::newRow("-? compacted") << QStringList{"-g?"};
    }

    void help()
    {
        QFETCH(QStringList, arguments);
        const RunResult run = runUploader(arguments);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QByteArray());
        const QList<QByteArray> lines = run.out.split('\n');
        QVERIFY(lines.size() > 2);
        QVERIFY2(lines.at(0).startsWith("Usage: ") && lines.at(0).endsWith(" [options]"),
                 lines.at(0).constData());
        QCOMPARE(lines.at(1), QByteArray("This utility uploads firmware image to a device using "
                                         "Tavrin WrenProtocol via serial interface."));
        // These exact lines fix the column where descriptions start and where the first wrap
        // falls.
        QVERIFY(lines.contains("  -D, --print-debug                  Print debug information."));
        QVERIFY(lines.contains("  -u, --rsps-url <WS-URL>            Websocket URL of an Tavrin Remote Serial"));
        QVERIFY(lines.contains("  -n, --port-name <name>             Serial port's name, e.g. \"COM2\". If"));

        const QList<QPair<QString, QString>> expected{
            {"-h, --help", "Displays help on commandline options."},
            {"--help-all", "Displays help including Qt specific options."},
            {"-v, --version", "Displays version information."},
            {"-U, --udp-url <UDP-URL>", "URL of a UDP socket, e.g. \"192.168.0.100:8899\". If omitted, serial port will be used. If set, all options related to serial port will be ignored."},
            {"-u, --rsps-url <WS-URL>", "Websocket URL of an Tavrin Remote Serial Port Server, e.g. \"ws://192.168.0.100:7678/\". If omitted, localhost's serial port will be used."},
            {"-n, --port-name <name>", "Serial port's name, e.g. \"COM2\". If omitted, default serial port (\"COM1\") will be used."},
            {"-b, --baud-rate <number>", "Serial port's baud rate. Only values 1200, 2400, 4800, 9600, 19200, 38400, 57600 and 115200 are supported. If omitted or wrong, default value (9600) will be used."},
            {"-d, --data-bits <number>", "Serial port's data byte size, bits. Only values 5, 6, 7 and 8 are supported. If omitted or wrong, default value (8) will be used."},
            {"-p, --parity <letter>", "Serial port's parity. Only values \"N\" (none), \"E\" (even) and \"O\" (odd) are supported. If omitted or wrong, default value (\"N\") will be used."},
            {"-s, --stop-bits <number>", "Serial port's count of stop bits. Only values 1 and 2 are supported. If omitted or wrong, default value (1) will be used."},
            {"-c, --flow-control <letter>", "Serial port's flow control. Only values \"N\" (no), \"H\" (hardware) and \"S\" (software) are supported. If omitted or wrong, default value (\"N\") will be used."},
            {"-F, --free-command <hex-string>", "Free command to send instead of any protocol actions, hex-encoded. If set, all options related to WrenProtocol will be ignored."},
            {"-f, --file <path>", "Firmware image file, e.g. \"file.bin\". If omitted, default value (\"firmware.bin\") will be used."},
            {"-i, --firmware-id <number>", "Firmware id: 0..255. Please refer to device's Manual. If omitted or wrong, default value (0) will be used."},
            {"-z, --fragment-size <number>", "Count of firmware bytes to be transmitted per single message: 1..256. If omitted or wrong, default value (32) will be used."},
            {"-a, --alignment <number>", "Count of bytes to align messages to. Only values 1, 2, 4, 8, 16, 32, 64 and 128 are supported. If omitted or wrong, default value (1) will be used."},
            {"-l, --leading-ff <number>", "Count of leading FF bytes (prior to each message): 0..32. If omitted or wrong, default value (0) will be used."},
            {"-t, --trailing-ff <number>", "Count of trailing FF bytes (after each message): 0..32. If omitted or wrong, default value (0) will be used."},
            {"-x, --extend-timeouts <number>", "Extra timeouts (slow mode) multiplier: 0..5. If omitted or wrong, default value (0) will be used."},
            {"-e, --ignore-errors", "Ignore errors and retry to upload firmware (via Remote Serial Port Server only)."},
            {"-o, --resume-from-offset <number>", "Resume uploading firmware from designated offset: 0..{firmware size - 1}. If omitted or wrong, default value (0) will be used."},
            {"-g, --get-info", "Get firmware info after successful uploading firmware."},
            {"-G, --get-info-only", "Do not upload anything, only get info about firmware."},
            {"-r, --restart", "Restart device after successful uploading firmware."},
            {"-R, --restart-only", "Do not upload anything, only restart device."},
            {"-D, --print-debug", "Print debug information."},
        };
        const QList<OptionHelp> options = optionsOf(run.out);
        QStringList names;
        for (const OptionHelp &option : options)
            names << option.names;
        QStringList expectedNames;
        for (const auto &option : expected)
            expectedNames << option.first;
        // The names are compared as one list first, so a missing, extra or reordered option shows
        // up before the descriptions are compared by position.
        QCOMPARE(names, expectedNames);
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(options.at(i).description, expected.at(i).second);
    }

    void rejected_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("unknown long") << QStringList{"--bogus"}
                                      << QByteArray("wren-uploader-serial-fs2: Unknown option 'bogus'.\n");
        QTest::newRow("unknown short") << QStringList{"-Q"}
                                       << QByteArray("wren-uploader-serial-fs2: Unknown option 'Q'.\n");
        // -n comes last, with no value after it.
        QTest::newRow("missing value") << QStringList{"-f", "a.bin", "-n"}
                                       << QByteArray("wren-uploader-serial-fs2: Missing value after '-n'.\n");
        // An unknown option wins over help: the run ends with exit code 1 instead of printing the
        // listing.
        QTest::newRow("help and an unknown option") << QStringList{"-?", "--bogus"}
                                                    << QByteArray("wren-uploader-serial-fs2: Unknown option 'bogus'.\n");
        // A switch given a value with = is rejected.
        QTest::newRow("value on a switch") << QStringList{"--print-debug=1"}
                                           << QByteArray("wren-uploader-serial-fs2: Unexpected value after '--print-debug'.\n");
    }

    void rejected()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        const RunResult run = runUploader(arguments);
        QVERIFY(run.finished);
        // Rejected arguments end with exit code 1, nothing on standard output and the one message
        // line on standard error.
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.out, QByteArray());
        QCOMPARE(run.err, message);
    }

    void wrongPortName_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // Each of these names parses as arguments and is refused only by the port-name check.
        QTest::newRow("port 0") << QStringList{"-n", "127.0.0.1:0"};
        QTest::newRow("no port") << QStringList{"--port-name", "127.0.0.1:"};
        QTest::newRow("port abc") << QStringList{"-n", "127.0.0.1:abc"};
        QTest::newRow("local port 0") << QStringList{"-n", "127.0.0.1:4001(0)"};
        // 65536 is refused because its low 16 bits are 0.
        QTest::newRow("port 65536") << QStringList{"-n", "[::1]:65536"};
        // -D and the serial, file and info options must add no output before the port check ends
        // the run.
        QTest::newRow("with debug and serial options")
                << QStringList{"-D", "-n", "localhost:0", "-b", "115200", "-f", "none.bin", "-g"};
    }

    void wrongPortName()
    {
        QFETCH(QStringList, arguments);
        const RunResult run = runUploader(arguments);
        QVERIFY(run.finished);
        // Exit code 6 marks a refused port name.
        QCOMPARE(run.exitCode, 6);
        QCOMPARE(run.out, QByteArray());
        // One console line on the error stream, ended by its line feed.
        QVERIFY2(run.err.endsWith('\n') && run.err.count('\n') == 1, run.err.constData());
        wrentest::LogLine line;
        // chopped(1) removes the final line feed before the line is parsed.
        QVERIFY2(wrentest::parseLogLine(QString::fromUtf8(run.err.chopped(1)), &line), run.err.constData());
        QCOMPARE(line.level, QStringLiteral("CRITICAL"));
        QCOMPARE(line.text, QStringLiteral("Wrong port name."));
    }
};

QTEST_GUILESS_MAIN(TstUploaderCli)

#include "tst_uploadercli.moc"
