// wren-bootloader-sim: plays the device's boot loader for dry runs and tests.

#include "bootloaderdevice.h"
#include "linepacer.h"
#include "radarfactory.h"
#include "ptyfrontend.h"
#include "tcpfrontend.h"
#include "terminationsignals.h"
#include "udpconverterfrontend.h"
#include "udpfrontend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>

#include <cstdio>
#include <memory>

namespace {

// ExitUsage is for a bad command line, and ExitFailed is for a front end or store that cannot
// start, or a store that cannot be written at the end.
enum ExitCode { ExitOk = 0, ExitUsage = 1, ExitFailed = 2 };

// Milliseconds of line silence that end a message on the stream front ends when --silence is not
// given.
const int kDefaultSilence = 10;

void printLine(const QString &line)
{
    // Flushes after every line so that a process reading stdout through a pipe sees each start-up
    // line and each request line at once, not when the buffer fills.
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Exits with ExitUsage at once, so a failed check needs no return path after the call.
[[noreturn]] void usageError(const QString &message)
{
    std::fprintf(stderr, "wren-bootloader-sim: %s\n", qPrintable(message));
    std::fprintf(stderr, "Try 'wren-bootloader-sim --help'.\n");
    std::exit(ExitUsage);
}

[[noreturn]] void startError(const QString &message)
{
    std::fprintf(stderr, "wren-bootloader-sim: %s\n", qPrintable(message));
    std::exit(ExitFailed);
}

// Reads the value as a decimal int and exits with a usage error when it is not a number or lies
// outside [min, max]. For example, --delay 700000 against 0 to 600000 fails.
int intValue(const QCommandLineParser &parser, const QString &name, int min, int max)
{
    bool isNumber = false;
    const int value = parser.value(name).toInt(&isNumber);
    if (!isNumber || value < min || value > max)
        usageError(QStringLiteral("--%1 wants a number from %2 to %3, not '%4'")
                       .arg(name).arg(min).arg(max).arg(parser.value(name)));
    return value;
}

QString endpoint(const QHostAddress &address, quint16 port)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2").arg(address.toString()).arg(port);
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

// "--pty" takes an optional link path, which the parser cannot express:
// "--pty PATH" becomes "--pty-link=PATH" when PATH is not an option.
QStringList normalisedArguments(const QStringList &arguments)
{
    QStringList out;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        // "--pty /dev/x" becomes "--pty-link=/dev/x", while "--pty --udp 0" is left alone because
        // the next word starts with a dash. Any non-dash word after --pty is taken as the link.
        if (arg == QLatin1String("--pty") && i + 1 < arguments.size()
            && !arguments.at(i + 1).startsWith(QLatin1Char('-'))) {
            out << QStringLiteral("--pty-link=") + arguments.at(++i);
        } else if (arg.startsWith(QLatin1String("--pty="))) {
            // mid(6) drops the six characters of "--pty=", so "--pty=x" becomes "--pty-link=x".
            out << QStringLiteral("--pty-link=") + arg.mid(6);
        } else {
            out << arg;
        }
    }
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("wren-bootloader-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PROJECT_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays the device side of the boot loader protocol for dry runs and tests.\n"
        "Network front ends listen on 127.0.0.1 unless --bind says otherwise; any\n"
        "other address exposes the simulator (and whatever it stores) to the network.\n"
        "When ready it prints one line per front end and then \"ready\"; after that one\n"
        "line per request. It runs until SIGTERM or SIGINT."));
    parser.addHelpOption();
    parser.addVersionOption();

    // The hidden option only receives the rewritten link path; the visible --pty carries the help
    // text.
    QCommandLineOption ptyLink(QStringLiteral("pty-link"), QString(), QStringLiteral("LINK"));
    ptyLink.setFlags(QCommandLineOption::HiddenFromHelp);
    const QList<QCommandLineOption> options = {
        {QStringLiteral("udp"), QStringLiteral("A datagram device on UDP <port> (0: any free port)."),
         QStringLiteral("port")},
        {QStringLiteral("tcp"), QStringLiteral("A converter in TCP server mode on <port>, one client at a time."),
         QStringLiteral("port")},
        {QStringLiteral("udp-converter"),
         QStringLiteral("A converter in UDP mode on <port>: datagrams form a byte stream."),
         QStringLiteral("port")},
        {QStringLiteral("pty"),
         QStringLiteral("A serial line on a pseudo-terminal; an optional LINK argument makes a "
                        "symbolic link to it (an existing link is replaced, a file never).")},
        ptyLink,
        {QStringLiteral("bind"), QStringLiteral("Address the network front ends listen on (default 127.0.0.1)."),
         QStringLiteral("addr"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("store"), QStringLiteral("Keep stored images in <dir> across runs."),
         QStringLiteral("dir")},
        {QStringLiteral("info"), QStringLiteral("Get-info text for images without a trailer (default \"wren simulator\")."),
         QStringLiteral("text")},
        {QStringLiteral("drop-every"), QStringLiteral("Drop every <n>th reply."), QStringLiteral("n")},
        {QStringLiteral("corrupt-every"), QStringLiteral("Corrupt the CRC of every <n>th reply."),
         QStringLiteral("n")},
        {QStringLiteral("fault"), QStringLiteral("Answer function <func> with fault <code> (repeatable)."),
         QStringLiteral("func:code")},
        {QStringLiteral("delay"), QStringLiteral("Delay every reply by <ms>."), QStringLiteral("ms")},
        {QStringLiteral("refuse-boot"), QStringLiteral("Never answer enter boot mode.")},
        {QStringLiteral("silent"), QStringLiteral("Never answer anything.")},
        {QStringLiteral("no-tags"), QStringLiteral("Answer firmware tags with a fault.")},
        {QStringLiteral("fault-from-write"),
         QStringLiteral("Answer the <n>th data write and every later one with fault 4 (write failed)."),
         QStringLiteral("n")},
        {QStringLiteral("flip-bit"),
         QStringLiteral("A faulty memory: store the image byte at <offset> with its lowest bit flipped."),
         QStringLiteral("offset")},
        {QStringLiteral("radar"),
         QStringLiteral("Play a whole radar: factory images of firmware 0 to 8 (8: the hardware record "
                        "\"Vexor-57.01 0203 000045\"), protocol requests answered only in boot mode, "
                        "which a restart ends, and its two free restart commands.")},
        {QStringLiteral("baud"),
         QStringLiteral("Stream front ends: a line of <n> baud both ways; replies leave and requests "
                        "arrive at its byte rate, a request counting only once its last byte is in."),
         QStringLiteral("n")},
        {QStringLiteral("frame"),
         QStringLiteral("Stream front ends: the line's frame format, data bits, parity (N, E, O, M, S) "
                        "and stop bits (default 8N1: 10 bits a byte)."),
         QStringLiteral("format"), QStringLiteral("8N1")},
        {QStringLiteral("split"), QStringLiteral("Stream front ends: send replies in pieces of <n> bytes, <gap> ms apart."),
         QStringLiteral("n:gap")},
        {QStringLiteral("leading-zeros"), QStringLiteral("Stream front ends: send <n> zero bytes before each reply."),
         QStringLiteral("n")},
        {QStringLiteral("silence"),
         QStringLiteral("Stream front ends: line silence in ms that ends a message (default 10)."),
         QStringLiteral("ms")},
        {QStringLiteral("quiet"), QStringLiteral("Print only the start-up lines, not one line per request.")},
    };
    parser.addOptions(options);
    // Parses the rewritten list rather than app.arguments(). QCommandLineParser::process prints
    // help or version, or reports an unknown option, and exits.
    parser.process(normalisedArguments(app.arguments()));

    // No positional arguments are accepted; a link path given after --pty has already been folded
    // into --pty-link.
    if (!parser.positionalArguments().isEmpty())
        usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    // Either a bare --pty or a rewritten link path enables the pty front end.
    const bool isPty = parser.isSet(QStringLiteral("pty")) || parser.isSet(ptyLink);
    if (!parser.isSet(QStringLiteral("udp")) && !parser.isSet(QStringLiteral("tcp"))
        && !parser.isSet(QStringLiteral("udp-converter")) && !isPty)
        usageError(QStringLiteral("give at least one of --udp, --tcp, --udp-converter, --pty"));

    const QHostAddress bindAddress(parser.value(QStringLiteral("bind")));
    if (bindAddress.isNull())
        usageError(QStringLiteral("--bind wants an IP address, not '%1'").arg(parser.value(QStringLiteral("bind"))));

    BootloaderDevice::Options device;
    if (parser.isSet(QStringLiteral("drop-every")))
        device.dropEveryReply = intValue(parser, QStringLiteral("drop-every"), 1, 1000000);
    if (parser.isSet(QStringLiteral("corrupt-every")))
        device.corruptEveryReply = intValue(parser, QStringLiteral("corrupt-every"), 1, 1000000);
    if (parser.isSet(QStringLiteral("delay")))
        device.replyDelay = intValue(parser, QStringLiteral("delay"), 0, 600000);
    for (const QString &fault : parser.values(QStringLiteral("fault"))) {
        const QStringList parts = fault.split(QLatin1Char(':'));
        bool isFunction = false;
        bool isCode = false;
        const int function = parts.value(0).toInt(&isFunction);
        // Base 0 also accepts hex and octal codes, so "3:0x04" gives function 3 and code 4. A
        // repeated function keeps the last code, because QMap::insert replaces the earlier one.
        const int code = parts.value(1).toInt(&isCode, 0);
        if (parts.size() != 2 || !isFunction || !isCode || function < 0 || function > 9 || code < 0
            || code > 255)
            usageError(QStringLiteral("--fault wants FUNC:CODE (function 0-9, code 0-255), not '%1'").arg(fault));
        device.faults.insert(function, code);
    }
    device.isBootRefused = parser.isSet(QStringLiteral("refuse-boot"));
    device.isSilent = parser.isSet(QStringLiteral("silent"));
    device.isTagsRefused = parser.isSet(QStringLiteral("no-tags"));
    if (parser.isSet(QStringLiteral("fault-from-write")))
        device.faultFromWrite = intValue(parser, QStringLiteral("fault-from-write"), 1, 100000000);
    if (parser.isSet(QStringLiteral("flip-bit")))
        device.flipBitAt = intValue(parser, QStringLiteral("flip-bit"), 0, 16 * 1024 * 1024);
    device.isRadar = parser.isSet(QStringLiteral("radar"));
    // In radar mode the factory images are placed in the options before the device is built, so
    // they are present from the start.
    if (device.isRadar)
        device.factoryImages = RadarFactory::images();
    if (parser.isSet(QStringLiteral("info")))
        device.infoText = parser.value(QStringLiteral("info"));
    // Left empty when --store is not given.
    device.storeDir = parser.value(QStringLiteral("store"));

    LinePacer::Settings line;
    if (parser.isSet(QStringLiteral("baud")))
        line.baudRate = intValue(parser, QStringLiteral("baud"), 1, 100000000);
    // The frame format always has a value, 8N1 by default. 8N1 gives 1+8+0+1 = 10 bits and 7E2
    // gives 1+7+1+2 = 11; 0 means the format did not parse.
    line.bitsPerByte = LinePacer::bitsPerByte(parser.value(QStringLiteral("frame")));
    if (line.bitsPerByte == 0)
        usageError(QStringLiteral("--frame wants data bits 5-8, parity N, E, O, M or S and stop bits 1 "
                                  "or 2, such as 8N1, not '%1'").arg(parser.value(QStringLiteral("frame"))));
    if (parser.isSet(QStringLiteral("leading-zeros")))
        line.leadingZeros = intValue(parser, QStringLiteral("leading-zeros"), 0, 4096);
    // For example, "8:5" sends replies in 8-byte pieces 5 ms apart; a missing or extra colon part
    // is rejected by the size check.
    if (parser.isSet(QStringLiteral("split"))) {
        const QString split = parser.value(QStringLiteral("split"));
        const QStringList parts = split.split(QLatin1Char(':'));
        bool isSize = false;
        bool isGap = false;
        line.splitSize = parts.value(0).toInt(&isSize);
        line.splitGap = parts.value(1).toInt(&isGap);
        if (parts.size() != 2 || !isSize || !isGap || line.splitSize < 1 || line.splitGap < 0
            || line.splitGap > 600000)
            usageError(QStringLiteral("--split wants N:GAP (bytes >= 1, ms >= 0), not '%1'").arg(split));
    }
    int silence = kDefaultSilence;
    if (parser.isSet(QStringLiteral("silence")))
        silence = intValue(parser, QStringLiteral("silence"), 1, 60000);

    // Ports are checked only for the front ends that were asked for. Port 0 lets the system choose
    // a free port, which the ready line then reports.
    auto portOf = [&](const QString &name) {
        return quint16(intValue(parser, name, 0, 65535));
    };

    // Signals end the event loop, so that clean-up (the link, the store)
    // runs in ordinary code.
    if (!quitOnTerminationSignals())
        startError(QStringLiteral("cannot set up signal handling"));

    const bool isQuiet = parser.isSet(QStringLiteral("quiet"));
    // The device loads its store while it is constructed, so a store problem stops start-up before
    // any front end listens.
    BootloaderDevice bootloader(device);
    if (!bootloader.storeError().isEmpty())
        startError(bootloader.storeError());
    // With --quiet the device still reports requests, but nobody prints them.
    if (!isQuiet)
        QObject::connect(&bootloader, &BootloaderDevice::requestHandled, &printLine);

    // Held by pointer so that they can be destroyed in a chosen order after the event loop ends.
    std::unique_ptr<UdpFrontEnd> udp;
    std::unique_ptr<TcpFrontEnd> tcp;
    std::unique_ptr<UdpConverterFrontEnd> converter;
    std::unique_ptr<PtyFrontEnd> pty;
    QStringList readyLines;

    if (parser.isSet(QStringLiteral("udp"))) {
        udp.reset(new UdpFrontEnd(&bootloader));
        if (!udp->start(bindAddress, portOf(QStringLiteral("udp"))))
            startError(QStringLiteral("udp: %1").arg(udp->errorString()));
        // localPort() reports the port actually bound, which is the useful value when 0 was
        // requested.
        readyLines << QStringLiteral("udp ") + endpoint(udp->localAddress(), udp->localPort());
    }
    if (parser.isSet(QStringLiteral("tcp"))) {
        tcp.reset(new TcpFrontEnd(&bootloader, line, silence));
        if (!tcp->start(bindAddress, portOf(QStringLiteral("tcp"))))
            startError(QStringLiteral("tcp: %1").arg(tcp->errorString()));
        readyLines << QStringLiteral("tcp ") + endpoint(tcp->localAddress(), tcp->localPort());
    }
    if (parser.isSet(QStringLiteral("udp-converter"))) {
        converter.reset(new UdpConverterFrontEnd(&bootloader, line, silence));
        if (!converter->start(bindAddress, portOf(QStringLiteral("udp-converter"))))
            startError(QStringLiteral("udp-converter: %1").arg(converter->errorString()));
        readyLines << QStringLiteral("udp-converter ")
                          + endpoint(converter->localAddress(), converter->localPort());
    }
    if (isPty) {
        pty.reset(new PtyFrontEnd(&bootloader, line, silence));
        // The value is empty for a bare --pty, in which case linkPath() is checked below before a
        // link line is printed.
        if (!pty->start(parser.value(ptyLink)))
            startError(QStringLiteral("pty: %1").arg(pty->errorString()));
        readyLines << QStringLiteral("pty ") + pty->slavePath();
        if (!pty->linkPath().isEmpty())
            readyLines << QStringLiteral("link ") + pty->linkPath();
    }
    // The lines are printed only after every front end has started, so a start-up failure exits
    // before any line appears, and "ready" always comes last.
    for (const QString &ready : qAsConst(readyLines))
        printLine(ready);
    printLine(QStringLiteral("ready"));

    // Returns once a termination signal ends the loop; the exit code comes from the store flush
    // below, not from exec.
    app.exec();

    // Front ends first (the pty removes its link), then the device, whose
    // destruction writes the store.
    pty.reset();
    converter.reset();
    tcp.reset();
    udp.reset();
    // The store is flushed explicitly so that a failed write can set the exit code; account() then
    // lists what the device holds.
    const bool isStored = bootloader.flushStore();
    // What the device holds now, for whoever ran an update against it.
    if (!isQuiet) {
        for (const QString &line : bootloader.account())
            printLine(line);
    }
    // A failed flush makes the whole run exit with ExitFailed, even after a clean shutdown.
    return isStored ? ExitOk : ExitFailed;
}
