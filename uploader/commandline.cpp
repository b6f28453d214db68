/*
 * Describes the uploader's command line and turns it into one UploaderOptions value.
 * setUpUploaderParser registers the options, processUploaderCommandLine parses them and ends the
 * process for help, version and errors, and uploaderOptionsFrom then reads each option back. It
 * maps missing, malformed or out-of-range text to a default through rangedValue, oneOf and
 * firstLetter. The port name goes through portSettingsFrom, which uses the kind returned by
 * parsePortName to choose between filling serial line settings and filling a network address. No
 * value is rejected here; the only validity result is isPortNameValid.
 */
#include "commandline.h"

#include "wrentimelimits.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <initializer_list>

const char uploaderApplicationName[] = "wren-uploader-serial-fs2";
const char uploaderApplicationVersion[] = "v1.21.1-0-g7e0fe60 (function set fs2)";
const char uploaderApplicationDescription[] =
        "This utility uploads firmware image to a device using Tavrin WrenProtocol via serial "
        "interface.";

namespace {

// The option names are read by the standalone updater's argument templates.
const QString optUdpUrl = QStringLiteral("udp-url");
const QString optRspsUrl = QStringLiteral("rsps-url");
const QString optPortName = QStringLiteral("port-name");
const QString optBaudRate = QStringLiteral("baud-rate");
const QString optDataBits = QStringLiteral("data-bits");
const QString optParity = QStringLiteral("parity");
const QString optStopBits = QStringLiteral("stop-bits");
const QString optFlowControl = QStringLiteral("flow-control");
const QString optFreeCommand = QStringLiteral("free-command");
const QString optFile = QStringLiteral("file");
const QString optFirmwareId = QStringLiteral("firmware-id");
const QString optFragmentSize = QStringLiteral("fragment-size");
const QString optAlignment = QStringLiteral("alignment");
const QString optLeadingFf = QStringLiteral("leading-ff");
const QString optTrailingFf = QStringLiteral("trailing-ff");
const QString optExtendTimeouts = QStringLiteral("extend-timeouts");
const QString optIgnoreErrors = QStringLiteral("ignore-errors");
const QString optResumeFromOffset = QStringLiteral("resume-from-offset");
const QString optGetInfo = QStringLiteral("get-info");
const QString optGetInfoOnly = QStringLiteral("get-info-only");
const QString optRestart = QStringLiteral("restart");
const QString optRestartOnly = QStringLiteral("restart-only");
const QString optPrintDebug = QStringLiteral("print-debug");
// The help option's short name "?" besides "h". Qt gives it to the help
// option on Windows only; elsewhere it is a hidden alias of its own.
const QString optHelpQuestionMark = QStringLiteral("?");

// valueOption and switchOption pair a one-letter short name with a long name; a value option takes
// an argument whose name appears in the help, and a switch is only tested with isSet.
QCommandLineOption valueOption(const char *shortName, const QString &longName,
                               const char *description, const char *valueName)
{
    return QCommandLineOption(QStringList{QLatin1String(shortName), longName},
                              QString::fromLatin1(description), QString::fromLatin1(valueName));
}

QCommandLineOption switchOption(const char *shortName, const QString &longName,
                                const char *description)
{
    return QCommandLineOption(QStringList{QLatin1String(shortName), longName},
                              QString::fromLatin1(description));
}

// A decimal value inside [low, high], otherwise the default. Text that is not
// a number counts as 0 and goes through the same test.
int rangedValue(const QString &text, int low, int high, int fallback)
{
    // toInt without an ok flag gives 0 for non-numeric text, so "-z abc" gives 0, which is outside
    // 1..256 and falls back to 32, while "-i abc" gives 0, which is inside 0..255 and is kept.
    const int value = text.toInt(nullptr, 10);
    return value >= low && value <= high ? value : fallback;
}

// Accepts only a listed value: "-b 19200" keeps 19200, and "-b 19201" or "-b fast" fall back to
// 9600. The fallback need not be in the list, which is how data bits accept 8.
int oneOf(const QString &text, std::initializer_list<int> allowed, int fallback)
{
    const int value = text.toInt(nullptr, 10);
    for (int candidate : allowed) {
        if (value == candidate)
            return value;
    }
    return fallback;
}

// First Latin-1 byte of the value, lower-cased ("n" when the value is empty).
char firstLetter(const QString &text)
{
    // An empty value is treated as "N", so parity and flow control land in their default case;
    // characters outside Latin-1 become '?' in toLatin1 and reach the default branch too.
    const QByteArray bytes = (text.isEmpty() ? QStringLiteral("N") : text).toLatin1().toLower();
    return bytes.isEmpty() ? 'n' : bytes.at(0);
}

} // namespace

void setUploaderApplicationIdentity()
{
    QCoreApplication::setApplicationName(QString::fromLatin1(uploaderApplicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(uploaderApplicationVersion));
}

void setUpUploaderParser(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QString::fromLatin1(uploaderApplicationDescription));
    parser.addHelpOption();
#ifndef Q_OS_WIN
    // Registered only so the parser accepts "-?" instead of reporting an unknown option;
    // processUploaderCommandLine turns it into help.
    QCommandLineOption questionMark(optHelpQuestionMark);
    questionMark.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(questionMark);
#endif
    parser.addVersionOption();
    // Options are added in the order the help lists them. Short names are case-sensitive, so "-u"
    // and "-U", "-f" and "-F", "-g" and "-G", and "-r" and "-R" are distinct options.
    parser.addOptions({
        valueOption("U", optUdpUrl,
                    "URL of a UDP socket, e.g. \"192.168.0.100:8899\". If omitted, serial port "
                    "will be used. If set, all options related to serial port will be ignored.",
                    "UDP-URL"),
        valueOption("u", optRspsUrl,
                    "Websocket URL of an Tavrin Remote Serial Port Server, e.g. "
                    "\"ws://192.168.0.100:7678/\". If omitted, localhost's serial port will be "
                    "used.",
                    "WS-URL"),
        valueOption("n", optPortName,
                    "Serial port's name, e.g. \"COM2\". If omitted, default serial port "
                    "(\"COM1\") will be used.",
                    "name"),
        valueOption("b", optBaudRate,
                    "Serial port's baud rate. Only values 1200, 2400, 4800, 9600, 19200, 38400, "
                    "57600 and 115200 are supported. If omitted or wrong, default value (9600) "
                    "will be used.",
                    "number"),
        valueOption("d", optDataBits,
                    "Serial port's data byte size, bits. Only values 5, 6, 7 and 8 are "
                    "supported. If omitted or wrong, default value (8) will be used.",
                    "number"),
        valueOption("p", optParity,
                    "Serial port's parity. Only values \"N\" (none), \"E\" (even) and \"O\" "
                    "(odd) are supported. If omitted or wrong, default value (\"N\") will be "
                    "used.",
                    "letter"),
        valueOption("s", optStopBits,
                    "Serial port's count of stop bits. Only values 1 and 2 are supported. If "
                    "omitted or wrong, default value (1) will be used.",
                    "number"),
        valueOption("c", optFlowControl,
                    "Serial port's flow control. Only values \"N\" (no), \"H\" (hardware) and "
                    "\"S\" (software) are supported. If omitted or wrong, default value (\"N\") "
                    "will be used.",
                    "letter"),
        valueOption("F", optFreeCommand,
                    "Free command to send instead of any protocol actions, hex-encoded. If set, "
                    "all options related to WrenProtocol will be ignored.",
                    "hex-string"),
        valueOption("f", optFile,
                    "Firmware image file, e.g. \"file.bin\". If omitted, default value "
                    "(\"firmware.bin\") will be used.",
                    "path"),
        valueOption("i", optFirmwareId,
                    "Firmware id: 0..255. Please refer to device's Manual. If omitted or wrong, "
                    "default value (0) will be used.",
                    "number"),
        valueOption("z", optFragmentSize,
                    "Count of firmware bytes to be transmitted per single message: 1..256. If "
                    "omitted or wrong, default value (32) will be used.",
                    "number"),
        valueOption("a", optAlignment,
                    "Count of bytes to align messages to. Only values 1, 2, 4, 8, 16, 32, 64 and "
                    "128 are supported. If omitted or wrong, default value (1) will be used.",
                    "number"),
        valueOption("l", optLeadingFf,
                    "Count of leading FF bytes (prior to each message): 0..32. If omitted or "
                    "wrong, default value (0) will be used.",
                    "number"),
        valueOption("t", optTrailingFf,
                    "Count of trailing FF bytes (after each message): 0..32. If omitted or "
                    "wrong, default value (0) will be used.",
                    "number"),
        valueOption("x", optExtendTimeouts,
                    "Extra timeouts (slow mode) multiplier: 0..5. If omitted or wrong, default "
                    "value (0) will be used.",
                    "number"),
        switchOption("e", optIgnoreErrors,
                     "Ignore errors and retry to upload firmware (via Remote Serial Port Server "
                     "only)."),
        valueOption("o", optResumeFromOffset,
                    "Resume uploading firmware from designated offset: 0..{firmware size - 1}. "
                    "If omitted or wrong, default value (0) will be used.",
                    "number"),
        switchOption("g", optGetInfo, "Get firmware info after successful uploading firmware."),
        switchOption("G", optGetInfoOnly, "Do not upload anything, only get info about firmware."),
        switchOption("r", optRestart, "Restart device after successful uploading firmware."),
        switchOption("R", optRestartOnly, "Do not upload anything, only restart device."),
        switchOption("D", optPrintDebug, "Print debug information."),
    });
}

void processUploaderCommandLine(QCommandLineParser &parser, const QCoreApplication &app)
{
    parser.process(app);
#ifndef Q_OS_WIN
    // After the parser's own checks, so that errors and the version option
    // come first as they do for "-h".
    if (parser.isSet(optHelpQuestionMark))
        parser.showHelp(0);
#endif
}

void parseUdpUrl(const QString &url, QString &host, quint16 &port)
{
    host.clear();
    port = 0;
    // Empty pieces are dropped before counting, so "host:" or ":8899" leave one piece and give an
    // empty host with port 0, and text with more than one colon is refused in the same way.
    const QStringList pieces = url.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        return;
    host = pieces.at(0);
    port = static_cast<quint16>(pieces.at(1).toInt(nullptr, 10));
}

PortSettings portSettingsFrom(const QString &portName, const QString &baudRate,
                              const QString &dataBits, const QString &parity,
                              const QString &stopBits, const QString &flowControl,
                              bool *isValid)
{
    // The serial connect timeout comes from a default-constructed WrenTimeLimits; the TCP branch
    // below replaces it with the TCP limit.
    const WrenTimeLimits limits;
    PortSettings settings;
    // An empty name becomes "COM1" before the kind is decided, so an absent -n is parsed as
    // "COM1".
    settings.name = portName.isEmpty() ? QStringLiteral("COM1") : portName;
    settings.host.clear();
    settings.port = 0;
    settings.localPort = 0;
    settings.connectTimeout = limits.connectTimeout;
    settings.autoReconnect = false;

    QString host;
    quint16 port = 0;
    quint16 localPort = 0;
    // The returned kind decides which branch below fills the settings; host, port and localPort
    // are read only in the network branch.
    settings.kind = parsePortName(settings.name, host, port, localPort);

    bool valid = true;
    if (settings.kind == PortKind::Serial) {
        settings.baudRate = oneOf(baudRate, {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200},
                                  9600);
        // Eight is the fallback rather than a list entry, so "8", "9" and an empty value all give
        // 8.
        settings.dataBits = oneOf(dataBits, {5, 6, 7}, 8);
        // Only the first letter counts: "even" or "E" give 2, "odd" gives 3, and anything else,
        // empty included, gives 0.
        switch (firstLetter(parity)) {
        case 'e': settings.parity = 2; break;
        case 'o': settings.parity = 3; break;
        default: settings.parity = 0; break;
        }
        // Only the number 2 selects two stop bits; "1", "3" and malformed text all give 1.
        settings.stopBits = stopBits.toInt(nullptr, 10) == 2 ? 2 : 1;
        // The same first-letter rule applies: "hardware" gives 1, "soft" gives 2, and anything
        // else gives 0.
        switch (firstLetter(flowControl)) {
        case 'h': settings.flowControl = 1; break;
        case 's': settings.flowControl = 2; break;
        default: settings.flowControl = 0; break;
        }
    } else {
        // A converter on the network has its own line settings.
        settings.baudRate = 9600;
        settings.dataBits = 8;
        settings.parity = 0;
        settings.stopBits = 1;
        settings.flowControl = 0;
        settings.host = host;
        settings.port = port;
        if (settings.kind == PortKind::Tcp) {
            // A TCP peer needs a non-zero port, and its name is rebuilt from the parsed host and
            // port rather than kept as typed.
            valid = port != 0;
            settings.name = QStringLiteral("%1:%2").arg(host).arg(port);
            settings.connectTimeout = limits.tcpConnectTimeout;
        } else {
            valid = port != 0 && localPort != 0;
            settings.localPort = localPort;
            settings.name = QStringLiteral("%1:%2(%3)").arg(host).arg(port).arg(localPort);
        }
    }
    // The settings are returned even when invalid; isValid may be null for a caller that does not
    // want the flag.
    if (isValid)
        *isValid = valid;
    return settings;
}

UploaderOptions uploaderOptionsFrom(const QCommandLineParser &parser)
{
    UploaderOptions options;
    options.printDebug = parser.isSet(optPrintDebug);
    // A missing -U leaves udpHost empty and udpPort 0.
    parseUdpUrl(parser.value(optUdpUrl), options.udpHost, options.udpPort);
    options.rspsUrl = parser.value(optRspsUrl);
    options.portSettings = portSettingsFrom(parser.value(optPortName), parser.value(optBaudRate),
                                            parser.value(optDataBits), parser.value(optParity),
                                            parser.value(optStopBits),
                                            parser.value(optFlowControl),
                                            &options.isPortNameValid);
    options.freeCommand = parser.value(optFreeCommand);
    options.fileName = parser.value(optFile);
    if (options.fileName.isEmpty())
        options.fileName = QStringLiteral("firmware.bin");
    // rangedValue has already bounded each value, so the narrowing casts cannot wrap: 0..255 and
    // 0..32 fit quint8, and 1..256 fits quint16.
    options.firmwareId = static_cast<quint8>(rangedValue(parser.value(optFirmwareId), 0, 255, 0));
    options.fragmentSize =
            static_cast<quint16>(rangedValue(parser.value(optFragmentSize), 1, 256, 32));
    // The largest listed alignment, 128, still fits quint8.
    options.alignment = static_cast<quint8>(
            oneOf(parser.value(optAlignment), {1, 2, 4, 8, 16, 32, 64, 128}, 1));
    options.leadingFf = static_cast<quint8>(rangedValue(parser.value(optLeadingFf), 0, 32, 0));
    options.trailingFf = static_cast<quint8>(rangedValue(parser.value(optTrailingFf), 0, 32, 0));
    options.extendTimeouts = rangedValue(parser.value(optExtendTimeouts), 0, 5, 0);
    options.ignoreErrors = parser.isSet(optIgnoreErrors);
    options.getInfoOnly = parser.isSet(optGetInfoOnly);
    // The "only" switches imply their plain forms, so code that reads getInfo or restart also sees
    // -G and -R.
    options.getInfo = parser.isSet(optGetInfo) || options.getInfoOnly;
    options.restartOnly = parser.isSet(optRestartOnly);
    options.restart = parser.isSet(optRestart) || options.restartOnly;
    bool ok = false;
    // Unlike the other numbers, the offset is parsed with an ok flag: a missing, negative or
    // malformed value gives 0, and no upper bound is applied here.
    const uint offset = parser.value(optResumeFromOffset).toUInt(&ok, 10);
    options.resumeOffset = ok ? offset : 0;
    return options;
}
