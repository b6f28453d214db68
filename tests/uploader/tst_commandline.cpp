/*
 * Checks the uploader's option parsing without running the program. Each test builds a parser with
 * setUpUploaderParser, parses an argument list and turns the parser into an UploaderOptions
 * through uploaderOptionsFrom, then compares fields against a data table. The value rows go
 * through valueOf, which picks one numeric field by name, so each row only names its arguments, a
 * field and the number expected. The rows pin down the fallbacks: an out-of-range or unreadable
 * value gives the field's default rather than a parse failure, and parsing is expected to succeed
 * in every row. The port-name rows cover the serial, host:port and host:port(local) forms and show
 * how the network forms reset the serial settings.
 */
#include "commandline.h"

#include <QCommandLineParser>
#include <QtTest>

namespace {

// Addresses below are text only: nothing is opened or sent.
UploaderOptions optionsFor(const QStringList &arguments, bool *isParsed = nullptr)
{
    // A fresh parser on each call, so options set by one row never reach the next.
    QCommandLineParser parser;
    setUpUploaderParser(parser);
    // QCommandLineParser::parse treats the first list element as the program name, so a fixed name
    // goes in front; without it the first real argument would be taken as the program name and
    // ignored.
    const bool parsed = parser.parse(QStringList{QStringLiteral("wren-uploader-serial-fs2")}
                                     + arguments);
    // isParsed is optional, and a null pointer skips the report; the options below are built even
    // when parsing failed.
    if (isParsed)
        *isParsed = parsed;
    return uploaderOptionsFrom(parser);
}

// Maps a field name from a data row to that field's value, widened to qint64 so one column can
// hold anything from a quint8 up to the largest quint32, 4294967295.
qint64 valueOf(const UploaderOptions &o, const QString &name)
{
    if (name == "baudRate") return o.portSettings.baudRate;
    if (name == "dataBits") return o.portSettings.dataBits;
    if (name == "parity") return o.portSettings.parity;
    if (name == "stopBits") return o.portSettings.stopBits;
    if (name == "flowControl") return o.portSettings.flowControl;
    if (name == "firmwareId") return o.firmwareId;
    if (name == "fragmentSize") return o.fragmentSize;
    if (name == "alignment") return o.alignment;
    if (name == "leadingFf") return o.leadingFf;
    if (name == "trailingFf") return o.trailingFf;
    if (name == "extendTimeouts") return o.extendTimeouts;
    if (name == "resumeOffset") return o.resumeOffset;
    // qFatal aborts the run and names the unknown field, so a misspelt field in a data row cannot
    // pass silently; the return after it only satisfies the return type.
    qFatal("unknown field %s", qPrintable(name));
    return -1;
}

} // namespace

// Each data slot fills a table and the slot of the same name without _data runs once per row,
// reading the columns through QFETCH or QTEST.
class TstCommandLine : public QObject
{
    Q_OBJECT

private slots:
    // With no arguments every field must hold its default: the default serial name COM1 counts as
    // a valid port name, and the UDP, URL and network fields stay empty or zero.
    void defaults()
    {
        bool parsed = false;
        const UploaderOptions o = optionsFor({}, &parsed);
        QVERIFY(parsed);
        QCOMPARE(o.printDebug, false);
        QCOMPARE(o.udpHost, QString());
        QCOMPARE(o.udpPort, quint16(0));
        QCOMPARE(o.rspsUrl, QString());
        QVERIFY(o.isPortNameValid);
        QCOMPARE(o.portSettings.kind, PortKind::Serial);
        QCOMPARE(o.portSettings.name, QStringLiteral("COM1"));
        QCOMPARE(o.portSettings.baudRate, 9600);
        QCOMPARE(o.portSettings.dataBits, 8);
        QCOMPARE(o.portSettings.parity, 0);
        QCOMPARE(o.portSettings.stopBits, 1);
        QCOMPARE(o.portSettings.flowControl, 0);
        QCOMPARE(o.portSettings.host, QString());
        QCOMPARE(o.portSettings.port, quint16(0));
        QCOMPARE(o.portSettings.localPort, quint16(0));
        // 10000 ms is the connect timeout for the serial kind; the portSettings rows expect 5000
        // only for the host:port kind.
        QCOMPARE(o.portSettings.connectTimeout, 10000);
        QCOMPARE(o.portSettings.autoReconnect, false);
        QCOMPARE(o.freeCommand, QString());
        QCOMPARE(o.fileName, QStringLiteral("firmware.bin"));
        QCOMPARE(o.firmwareId, quint8(0));
        QCOMPARE(o.fragmentSize, quint16(32));
        QCOMPARE(o.alignment, quint8(1));
        QCOMPARE(o.leadingFf, quint8(0));
        QCOMPARE(o.trailingFf, quint8(0));
        QCOMPARE(o.extendTimeouts, 0);
        QCOMPARE(o.ignoreErrors, false);
        QCOMPARE(o.getInfo, false);
        QCOMPARE(o.getInfoOnly, false);
        QCOMPARE(o.restart, false);
        QCOMPARE(o.restartOnly, false);
        QCOMPARE(o.resumeOffset, quint32(0));
    }

    void values_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("field");
        QTest::addColumn<qint64>("expected");

        // Wraps newRow so each row reads name, arguments, field, expected; the field must be one
        // that valueOf knows, or the whole run aborts.
        auto row = [](const char *name, QStringList args, const char *field, qint64 expected) {
            QTest::newRow(name) << args << QString::fromLatin1(field) << expected;
        };
        // 14400 is not in the supported list 1200 to 115200, so the default 9600 comes back, as it
        // does for text and for zero below.
        row("baud 14400", {"-b", "14400"}, "baudRate", 9600);
        row("baud 115200", {"--baud-rate", "115200"}, "baudRate", 115200);
        // The --name=value form must give the same result as a separate value.
        row("baud 1200", {"--baud-rate=1200"}, "baudRate", 1200);
        row("baud 57600", {"-b", "57600"}, "baudRate", 57600);
        row("baud abc", {"-b", "abc"}, "baudRate", 9600);
        row("baud 0", {"-b", "0"}, "baudRate", 9600);
        // Only 5 to 8 data bits are kept; 9 and 4 fall back to 8.
        row("data bits 9", {"-d", "9"}, "dataBits", 8);
        row("data bits 5", {"-d", "5"}, "dataBits", 5);
        row("data bits 7", {"--data-bits", "7"}, "dataBits", 7);
        row("data bits 4", {"-d", "4"}, "dataBits", 8);
        // Parity takes a letter or a word in either case: E, e and even give 2, O and odd give 3,
        // while N, an unknown letter, an empty value and a character outside Latin-1 all give 0.
        row("parity even", {"-p", "even"}, "parity", 2);
        row("parity E", {"-p", "E"}, "parity", 2);
        row("parity e", {"--parity", "e"}, "parity", 2);
        row("parity O", {"-p", "O"}, "parity", 3);
        row("parity odd", {"-p", "odd"}, "parity", 3);
        row("parity N", {"-p", "N"}, "parity", 0);
        row("parity x", {"-p", "x"}, "parity", 0);
        row("parity empty", {"-p", ""}, "parity", 0);
        row("parity non-Latin-1", {"-p", QString(QChar(0x0415))}, "parity", 0);
        // Only 1 and 2 stop bits are kept; 3 and 0 give 1.
        row("stop bits 3", {"-s", "3"}, "stopBits", 1);
        row("stop bits 2", {"--stop-bits", "2"}, "stopBits", 2);
        row("stop bits 0", {"-s", "0"}, "stopBits", 1);
        // Flow control also takes letters or words: H or hard give 1, S, s or Software give 2, and
        // anything else gives 0.
        row("flow hard", {"-c", "hard"}, "flowControl", 1);
        row("flow H", {"--flow-control", "H"}, "flowControl", 1);
        row("flow s", {"-c", "s"}, "flowControl", 2);
        row("flow Software", {"-c", "Software"}, "flowControl", 2);
        row("flow x", {"-c", "x"}, "flowControl", 0);
        row("flow N", {"-c", "N"}, "flowControl", 0);
        // The firmware id must fit 0..255; 256, -1 and text all give the default 0, while 255 and
        // 32 are kept.
        row("firmware id 256", {"-i", "256"}, "firmwareId", 0);
        row("firmware id -1", {"-i", "-1"}, "firmwareId", 0);
        row("firmware id abc", {"-i", "abc"}, "firmwareId", 0);
        row("firmware id 255", {"--firmware-id", "255"}, "firmwareId", 255);
        row("firmware id 32", {"-i", "32"}, "firmwareId", 32);
        // The fragment size must be 1..256; 0, 257 and -4 give the default 32, while both ends, 1
        // and 256, are kept.
        row("fragment size 0", {"-z", "0"}, "fragmentSize", 32);
        row("fragment size 257", {"-z", "257"}, "fragmentSize", 32);
        row("fragment size 256", {"-z", "256"}, "fragmentSize", 256);
        row("fragment size 1", {"--fragment-size", "1"}, "fragmentSize", 1);
        row("fragment size -4", {"-z", "-4"}, "fragmentSize", 32);
        // The alignment must be one of 1, 2, 4, 8, 16, 32, 64 or 128; 3 is not in the list and 256
        // is past it, so both give 1, as 0 does.
        row("alignment 3", {"-a", "3"}, "alignment", 1);
        row("alignment 8", {"-a", "8"}, "alignment", 8);
        row("alignment 128", {"--alignment", "128"}, "alignment", 128);
        row("alignment 256", {"-a", "256"}, "alignment", 1);
        row("alignment 0", {"-a", "0"}, "alignment", 1);
        // The leading and trailing FF counts must be 0..32; 33 and -1 give 0.
        row("leading FF 33", {"-l", "33"}, "leadingFf", 0);
        row("leading FF 32", {"-l", "32"}, "leadingFf", 32);
        row("leading FF 4", {"--leading-ff", "4"}, "leadingFf", 4);
        row("leading FF -1", {"-l", "-1"}, "leadingFf", 0);
        row("trailing FF 33", {"-t", "33"}, "trailingFf", 0);
        row("trailing FF 12", {"--trailing-ff", "12"}, "trailingFf", 12);
        // The timeout multiplier must be 0..5; 6 and -1 give 0.
        row("extend 6", {"-x", "6"}, "extendTimeouts", 0);
        row("extend 5", {"--extend-timeouts", "5"}, "extendTimeouts", 5);
        row("extend -1", {"-x", "-1"}, "extendTimeouts", 0);
        row("resume 4096", {"-o", "4096"}, "resumeOffset", 4096);
        // 4294967295 is 2^32 - 1, the largest quint32, and is kept; 4294967296 cannot fit and
        // gives 0, as do a negative number, text and an empty value.
        row("resume max", {"--resume-from-offset", "4294967295"}, "resumeOffset", 4294967295LL);
        row("resume too big", {"-o", "4294967296"}, "resumeOffset", 0);
        row("resume -1", {"-o", "-1"}, "resumeOffset", 0);
        row("resume abc", {"-o", "abc"}, "resumeOffset", 0);
        row("resume empty", {"-o", ""}, "resumeOffset", 0);
    }

    void values()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, field);
        QFETCH(qint64, expected);
        bool parsed = false;
        const UploaderOptions o = optionsFor(arguments, &parsed);
        // Every row must still parse: wrong values are corrected by uploaderOptionsFrom, not
        // rejected by the parser.
        QVERIFY(parsed);
        QCOMPARE(valueOf(o, field), expected);
    }

    void switches_data()
    {
        // Six boolean columns, each compared by QTEST with the UploaderOptions field of the same
        // name.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("getInfo");
        QTest::addColumn<bool>("getInfoOnly");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<bool>("restartOnly");
        QTest::addColumn<bool>("ignoreErrors");
        QTest::addColumn<bool>("printDebug");

        QTest::newRow("none") << QStringList() << false << false << false << false << false << false;
        QTest::newRow("get-info") << QStringList{"-g"} << true << false << false << false << false << false;
        // --get-info-only also turns on getInfo, and giving both switches yields the same result.
        QTest::newRow("get-info-only") << QStringList{"--get-info-only"} << true << true << false << false << false << false;
        QTest::newRow("both get-info") << QStringList{"-g", "-G"} << true << true << false << false << false << false;
        QTest::newRow("restart") << QStringList{"--restart"} << false << false << true << false << false << false;
        // -R also sets restart along with restartOnly.
        QTest::newRow("restart-only") << QStringList{"-R"} << false << false << true << true << false << false;
        QTest::newRow("both restart") << QStringList{"-r", "-R"} << false << false << true << true << false << false;
        QTest::newRow("ignore errors") << QStringList{"-e"} << false << false << false << false << true << false;
        QTest::newRow("print debug") << QStringList{"--print-debug"} << false << false << false << false << false << true;
        // The cluster -egrD is expected to act as -e, -g, -r and -D given separately.
        QTest::newRow("compacted -egrD") << QStringList{"-egrD"} << true << false << true << false << true << true;
    }

    void switches()
    {
        QFETCH(QStringList, arguments);
        bool parsed = false;
        const UploaderOptions o = optionsFor(arguments, &parsed);
        QVERIFY(parsed);
        QTEST(o.getInfo, "getInfo");
        QTEST(o.getInfoOnly, "getInfoOnly");
        QTEST(o.restart, "restart");
        QTEST(o.restartOnly, "restartOnly");
        QTEST(o.ignoreErrors, "ignoreErrors");
        QTEST(o.printDebug, "printDebug");
    }

    void texts_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("rspsUrl");
        QTest::addColumn<QString>("freeCommand");
        QTest::addColumn<QString>("fileName");

        QTest::newRow("given") << QStringList{"-u", "ws://127.0.0.1:7678/", "-F", "0102ff", "-f", "my image.bin"}
                               << "ws://127.0.0.1:7678/" << "0102ff" << "my image.bin";
        QTest::newRow("long names") << QStringList{"--rsps-url=ws://[::1]:1/", "--free-command", "AB", "--file", "a.bin"}
                                    << "ws://[::1]:1/" << "AB" << "a.bin";
        // An empty file value falls back to firmware.bin, while the URL and the command stay empty
        // when not given.
        QTest::newRow("empty file") << QStringList{"-f", ""} << "" << "" << "firmware.bin";
    }

    void texts()
    {
        QFETCH(QStringList, arguments);
        bool parsed = false;
        const UploaderOptions o = optionsFor(arguments, &parsed);
        QVERIFY(parsed);
        QTEST(o.rspsUrl, "rspsUrl");
        QTEST(o.freeCommand, "freeCommand");
        QTEST(o.fileName, "fileName");
    }

    void portSettings_data()
    {
        // The kind column is compared as an int: 0 is the serial kind checked in defaults, and the
        // rows give 1 to host:port names and 2 to host:port(local) names.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("isValid");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("localPort");
        QTest::addColumn<int>("connectTimeout");
        QTest::addColumn<QList<int>>("serial");   // baud, data bits, parity, stop bits, flow

        // These serial options are appended to some rows; givenSerial is what they should produce
        // when kept, and fixedSerial is the defaults.
        const QStringList serialOptions{"-b", "115200", "-d", "7", "-p", "E", "-s", "2", "-c", "H"};
        const QList<int> fixedSerial{9600, 8, 0, 1, 0};
        const QList<int> givenSerial{115200, 7, 2, 2, 1};

        QTest::newRow("absent") << QStringList() << true << 0 << "COM1" << "" << 0 << 0 << 10000 << fixedSerial;
        // An empty name is treated as if absent and gives COM1.
        QTest::newRow("empty") << QStringList{"-n", ""} << true << 0 << "COM1" << "" << 0 << 0 << 10000 << fixedSerial;
        QTest::newRow("COM3") << (QStringList{"-n", "COM3"} + serialOptions) << true << 0 << "COM3" << "" << 0 << 0 << 10000 << givenSerial;
        QTest::newRow("/dev/ttyUSB0") << (QStringList{"--port-name", "/dev/ttyUSB0"} + serialOptions) << true << 0 << "/dev/ttyUSB0" << "" << 0 << 0 << 10000 << givenSerial;
        // Path names are expected to stay serial even when they contain colons, or when they look
        // like host:port(local) as in the next row.
        QTest::newRow("by-path name with colons") << (QStringList{"-n", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"} + serialOptions) << true << 0 << "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0" << "" << 0 << 0 << 10000 << givenSerial;
        QTest::newRow("path in the UDP form") << QStringList{"-n", "/tmp/a:4001(5000)"} << true << 0 << "/tmp/a:4001(5000)" << "" << 0 << 0 << 10000 << fixedSerial;
        // A host:port name gives kind 1 with a 5000 ms connect timeout, and the serial options
        // given with it come back as defaults.
        QTest::newRow("tcp") << (QStringList{"-n", "10.0.0.5:4001"} + serialOptions) << true << 1 << "10.0.0.5:4001" << "10.0.0.5" << 4001 << 0 << 5000 << fixedSerial;
        // Brackets around an IPv6 host are removed, both in host and in the rebuilt name.
        QTest::newRow("tcp ipv6") << QStringList{"-n", "[fe80::1]:4001"} << true << 1 << "fe80::1:4001" << "fe80::1" << 4001 << 0 << 5000 << fixedSerial;
        // The name is rebuilt from the parsed port, so 04001 is stored as 4001.
        QTest::newRow("tcp leading zeros") << QStringList{"-n", "10.0.0.5:04001"} << true << 1 << "10.0.0.5:4001" << "10.0.0.5" << 4001 << 0 << 5000 << fixedSerial;
        // The port keeps its low 16 bits: 70000 - 65536 = 4464, and since that is not 0 the name
        // stays valid.
        QTest::newRow("tcp 70000") << QStringList{"-n", "host:70000"} << true << 1 << "host:4464" << "host" << 4464 << 0 << 5000 << fixedSerial;
        // host:port(local) gives kind 2, takes localPort from inside the parentheses and keeps the
        // 10000 ms timeout.
        QTest::newRow("udp") << (QStringList{"-n", "10.0.0.5:4001(5000)"} + serialOptions) << true << 2 << "10.0.0.5:4001(5000)" << "10.0.0.5" << 4001 << 5000 << 10000 << fixedSerial;
        QTest::newRow("udp ipv6") << QStringList{"-n", "[::1]:4001(5000)"} << true << 2 << "::1:4001(5000)" << "::1" << 4001 << 5000 << 10000 << fixedSerial;
        // Without the closing parenthesis the suffix is dropped and the name is read as host:port.
        QTest::newRow("no closing paren") << QStringList{"-n", "10.0.0.5:4001(5000"} << true << 1 << "10.0.0.5:4001" << "10.0.0.5" << 4001 << 0 << 5000 << fixedSerial;
        // An invalid name still fills the settings: isPortNameValid is false, the port becomes 0
        // and the name is rebuilt as host:0, which also covers host:, host:abc and host:65536,
        // whose low 16 bits are 0.
        QTest::newRow("host:0") << QStringList{"-n", "host:0"} << false << 1 << "host:0" << "host" << 0 << 0 << 5000 << fixedSerial;
        QTest::newRow("host:") << QStringList{"-n", "host:"} << false << 1 << "host:0" << "host" << 0 << 0 << 5000 << fixedSerial;
        QTest::newRow("host:abc") << QStringList{"-n", "host:abc"} << false << 1 << "host:0" << "host" << 0 << 0 << 5000 << fixedSerial;
        QTest::newRow("host:65536") << QStringList{"-n", "host:65536"} << false << 1 << "host:0" << "host" << 0 << 0 << 5000 << fixedSerial;
        // In the parenthesised form a local port that is 0 or empty, or a remote port of 0, makes
        // the name invalid while the kind stays 2.
        QTest::newRow("host:4001(0)") << QStringList{"-n", "host:4001(0)"} << false << 2 << "host:4001(0)" << "host" << 4001 << 0 << 10000 << fixedSerial;
        QTest::newRow("host:4001()") << QStringList{"-n", "host:4001()"} << false << 2 << "host:4001(0)" << "host" << 4001 << 0 << 10000 << fixedSerial;
        QTest::newRow("host:0(5000)") << QStringList{"-n", "host:0(5000)"} << false << 2 << "host:0(5000)" << "host" << 0 << 5000 << 10000 << fixedSerial;
    }

    void portSettings()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QList<int>, serial);
        bool parsed = false;
        const UploaderOptions o = optionsFor(arguments, &parsed);
        QVERIFY(parsed);
        const PortSettings &s = o.portSettings;
        QTEST(o.isPortNameValid, "isValid");
        QTEST(int(s.kind), "kind");
        QTEST(s.name, "name");
        QTEST(s.host, "host");
        QTEST(int(s.port), "port");
        QTEST(int(s.localPort), "localPort");
        QTEST(s.connectTimeout, "connectTimeout");
        // No argument form is expected to turn on autoReconnect.
        QCOMPARE(s.autoReconnect, false);
        // The extra parentheses keep the braces' commas from splitting the macro arguments.
        QCOMPARE((QList<int>{s.baudRate, s.dataBits, s.parity, s.stopBits, s.flowControl}), serial);
    }

    void udpUrl_data()
    {
        // The UDP URL is expected to split on colons, drop empty pieces and need exactly two
        // pieces, host then port; anything else leaves the host empty and the port 0.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");

        QTest::newRow("absent") << QStringList() << "" << 0;
        QTest::newRow("host and port") << QStringList{"-U", "10.0.0.7:5000"} << "10.0.0.7" << 5000;
        QTest::newRow("host alone") << QStringList{"--udp-url", "10.0.0.7"} << "" << 0;
        QTest::newRow("three pieces") << QStringList{"-U", "a:b:c"} << "" << 0;
        // Brackets are not understood here: [::1]:5000 splits into three pieces and is refused.
        QTest::newRow("bracketed ipv6") << QStringList{"-U", "[::1]:5000"} << "" << 0;
        // The doubled and trailing colons only make empty pieces, which are dropped, leaving host
        // and port.
        QTest::newRow("empty pieces dropped") << QStringList{"-U", "10.0.0.7::5000:"} << "10.0.0.7" << 5000;
        QTest::newRow("port alone") << QStringList{"-U", ":5000"} << "" << 0;
        // The port keeps its low 16 bits, so 70000 gives 4464.
        QTest::newRow("low 16 bits") << QStringList{"-U", "10.0.0.7:70000"} << "10.0.0.7" << 4464;
        // A port that is not a number gives 0 while the host is still kept.
        QTest::newRow("port not a number") << QStringList{"-U", "10.0.0.7:abc"} << "10.0.0.7" << 0;
    }

    void udpUrl()
    {
        QFETCH(QStringList, arguments);
        bool parsed = false;
        const UploaderOptions o = optionsFor(arguments, &parsed);
        QVERIFY(parsed);
        QTEST(o.udpHost, "host");
        QTEST(int(o.udpPort), "port");
    }
};

// Runs the tests under a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(TstCommandLine)

#include "tst_commandline.moc"
