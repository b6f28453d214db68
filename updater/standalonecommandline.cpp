/*
 * Gives the standalone updater its name and version, builds its command-line parser and reads the
 * parsed values back as a StandaloneUpdaterOptions. The calls must run in a fixed order: set the
 * identity once the application object exists, set up the parser before it processes the command
 * line, and read values only after that processing. Defaults live in the options struct, so an
 * option that is missing or empty leaves the struct's own value in place.
 */
#include "standalonecommandline.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

const char standaloneUpdaterName[] = "lumen9-firmware-standalone-updater";
const char standaloneUpdaterVersion[] = "v1.01.1-0-g822b556";

namespace {

// The long names are also the keys the values are looked up by; "rsps-url" and "extend-timeouts"
// are the same long names the uploader's options use.
const QString optRspsUrl = QStringLiteral("rsps-url");
const QString optInterfaceName = QStringLiteral("interface-name");
const QString optShortenBlocks = QStringLiteral("shorten-blocks");
const QString optExtendTimeouts = QStringLiteral("extend-timeouts");

// The upper end of the multiplier the help text shows as 0..5; a larger number reads as 0, not as
// 5.
const int maxExtraTimeouts = 5;

} // namespace

void setStandaloneUpdaterIdentity()
{
    QCoreApplication::setApplicationName(QString::fromLatin1(standaloneUpdaterName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(standaloneUpdaterVersion));
}

void setUpStandaloneUpdaterParser(QCommandLineParser &parser)
{
    // The exit codes are the engine's fail types.
    parser.setApplicationDescription(QStringList{
        QStringLiteral("Tavrin Lumen-9 Standalone Firmware Updater autonomously updates the radar firmware."),
        QStringLiteral("Return codes:"),
        QStringLiteral("  0 \u2014 succeeded;"),
        QStringLiteral("  1 \u2014 updating has not been started;"),
        QStringLiteral("  2 \u2014 radar did not respond (check connection and interface name);"),
        QStringLiteral("  3 \u2014 updating failed halfway (check log and try again);"),
        QStringLiteral("  4 \u2014 radar does not support autonomous firmware updating."),
    }.join(QLatin1Char('\n')));
    parser.addHelpOption();
    parser.addVersionOption();

    parser.addOption(QCommandLineOption(
        QStringList{QStringLiteral("u"), optRspsUrl},
        QStringLiteral("Websocket URL of an Tavrin Remote Serial Port Server, e.g. \"ws://192.168.1.10:7678/\". "
                       "If omitted, localhost's interface will be used."),
        QStringLiteral("WS-URL")));
    // The interface is one free string; its form (a name, "host:port" or "host:port(port)") is not
    // checked here and is passed on as written.
    parser.addOption(QCommandLineOption(
        QStringList{QStringLiteral("n"), optInterfaceName},
        QStringList{
            QStringLiteral("Serial port (1), TCP socket (2) or UDP socket (3) can be used."),
            QStringLiteral("1. Serial port name, e.g. \"COM2\"."),
            QStringLiteral("2. TCP socket address \"X.X.X.X:YYYY\", e.g. \"192.168.1.20:4001\"."),
            QStringLiteral("3. UDP socket address \"X.X.X.X:YYYY(ZZZZ)\", e.g. \"192.168.1.20:4001(4002)\"."),
            QStringLiteral("XXXX is number of port to send to, YYYY is number of port to bind to."),
            QStringLiteral("If omitted, default serial port (\"COM1\") will be used."),
        }.join(QLatin1Char('\n')),
        QStringLiteral("string")));
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("s"), optShortenBlocks},
                                        QStringLiteral("Shorten data blocks.")));
    parser.addOption(QCommandLineOption(
        QStringList{QStringLiteral("x"), optExtendTimeouts},
        QStringLiteral("Extra timeouts (slow mode) multiplier: 0..5. If omitted or wrong, default value (0) will be used."),
        QStringLiteral("number")));
}

StandaloneUpdaterOptions standaloneUpdaterOptionsFrom(const QCommandLineParser &parser)
{
    StandaloneUpdaterOptions options;
    const QString interfaceName = parser.value(optInterfaceName);
    // An empty value keeps the struct's "COM1", so "-n" given with an empty string still means the
    // default port.
    if (!interfaceName.isEmpty())
        options.interfaceName = interfaceName;
    options.serverUrl = parser.value(optRspsUrl);
    options.shortenBlocks = parser.isSet(optShortenBlocks);
    bool isNumber = false;
    // The text must parse as a decimal number and lie in 0..5: "3" gives 3, while "7" or "fast"
    // give 0, and a missing option (empty text) fails the parse and gives 0.
    const int extraTimeouts = parser.value(optExtendTimeouts).toInt(&isNumber, 10);
    options.extraTimeouts = isNumber && extraTimeouts >= 0 && extraTimeouts <= maxExtraTimeouts ? extraTimeouts : 0;
    return options;
}
