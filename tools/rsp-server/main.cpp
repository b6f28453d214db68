// rsp-server: serves a serial port of this machine (or a serial-to-network
// converter) to remote serial port clients over a WebSocket.

#include "rspserver.h"
#include "terminationsignals.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

// Exit codes are 1 for any bad argument and 2 when the server cannot listen; otherwise main
// returns the event loop's result.
const int ExitUsage = 1;
const int ExitListen = 2;

// Prints the text with the tool's prefix on stderr and hands the code back, so each check can end
// main in a single return statement.
int fail(int code, const QString &text)
{
    std::fprintf(stderr, "rsp-server: %s\n", qPrintable(text));
    return code;
}

// Only base 10 is accepted, so "0x10" is refused. The value is written even when the text is not a
// number, and callers then discard it.
bool parseInt(const QString &text, int *value)
{
    bool isOk = false;
    *value = text.toInt(&isOk, 10);
    return isOk;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("rsp-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RSP_SERVER_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves a serial port of this machine, or a serial-to-network converter\n"
        "(port name host:port for TCP, host:port(localPort) for UDP), to remote\n"
        "serial port clients over a WebSocket. Prints \"listening ws://ADDR:PORT/\"\n"
        "when ready.\n"
        "\n"
        "Security: by default it listens on the loopback address 127.0.0.1 only,\n"
        "so only programs on this machine can reach it. The protocol has neither\n"
        "authentication nor encryption: whoever reaches the listening address can\n"
        "open, configure and write this machine's serial ports and make it connect\n"
        "to network hosts. Listen on another address only inside a trusted network,\n"
        "and name the clients' addresses with --allow. Connections from web pages\n"
        "(handshakes with an Origin header) are refused.\n"
        "\n"
        "Limits: a message (and a frame) of a client may hold 64 KiB; a larger one\n"
        "closes its connection (close code 1009). A connection must complete its\n"
        "WebSocket handshake within --handshake-timeout. Clients beyond --max-clients\n"
        "are refused: the first message of such a client is answered with result -17,\n"
        "then the connection is closed with the reason (close code 1008). A client\n"
        "that has connected may stay silent: a receiving-only client never sends.\n"
        "Every refusal is logged with the peer's address."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listenOption(
        {QStringLiteral("l"), QStringLiteral("listen")},
        QStringLiteral("Address and port to listen on (port 0 picks a free port). "
                       "Default: 127.0.0.1:7678, loopback only."),
        QStringLiteral("ADDR:PORT"), QStringLiteral("127.0.0.1:7678"));
    const QCommandLineOption allowOption(
        QStringLiteral("allow"),
        QStringLiteral("Accept clients only from this address or network (CIDR form, e.g. "
                       "192.168.0.0/24 or fd00::/8). Repeatable. Without it every address that "
                       "reaches the listening address is accepted. Loopback is not implied: "
                       "add 127.0.0.1 for programs on this machine."),
        QStringLiteral("ADDR[/PREFIX]"));
    const QCommandLineOption maxClientsOption(
        QStringLiteral("max-clients"),
        QStringLiteral("Serve at most N clients at once; more are refused. Default: %1.")
            .arg(RspServer::DefaultMaxClients),
        QStringLiteral("N"), QString::number(RspServer::DefaultMaxClients));
    const QCommandLineOption handshakeOption(
        QStringLiteral("handshake-timeout"),
        QStringLiteral("Close a connection that has not completed its WebSocket handshake "
                       "after MS milliseconds. Default: %1.")
            .arg(RspServer::DefaultHandshakeTimeout),
        QStringLiteral("MS"), QString::number(RspServer::DefaultHandshakeTimeout));
    const QCommandLineOption verboseOption(
        QStringLiteral("verbose"),
        QStringLiteral("Log every command, reply and data message, and the port's own "
                       "debug lines, on standard error."));
    const QCommandLineOption dropOption(
        QStringLiteral("drop-after"),
        QStringLiteral("Fault injection: drop a client's connection when its Nth binary "
                       "data message arrives (that message is not written). Repeatable: "
                       "each value drops one connection, in the order given."),
        QStringLiteral("N"));
    const QCommandLineOption ignoreOption(
        QStringLiteral("ignore-command"),
        QStringLiteral("Fault injection: never answer (nor carry out) command N. Repeatable."),
        QStringLiteral("N"));
    const QCommandLineOption answerOption(
        QStringLiteral("answer"),
        QStringLiteral("Fault injection: answer command N with result R and comment COMMENT "
                       "instead of carrying it out. Repeatable."),
        QStringLiteral("N:R:COMMENT"));
    parser.addOptions({listenOption, allowOption, maxClientsOption, handshakeOption, verboseOption,
                       dropOption, ignoreOption, answerOption});
    // parse() is used instead of process() so that a parse error goes through fail() with code 1
    // and this tool's prefix; help and version are then handled here, and each exits the program.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(ExitUsage, parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    // No positional arguments are taken; the first stray one is named in the error.
    if (!parser.positionalArguments().isEmpty())
        return fail(ExitUsage, QStringLiteral("unexpected argument \"%1\"")
                                   .arg(parser.positionalArguments().first()));

    // The server is configured option by option and made to listen only at the end, so the first
    // invalid value ends main with code 1 before anything is opened.
    RspServer server;
    server.setVerbose(parser.isSet(verboseOption));

    QHostAddress address;
    quint16 port = 0;
    // An unparsable --listen value is a usage error, not a listen error, so it exits with 1 rather
    // than 2.
    if (!RspServer::parseListenAddress(parser.value(listenOption), &address, &port))
        return fail(ExitUsage, QStringLiteral("invalid --listen value \"%1\", expected ADDR:PORT")
                                   .arg(parser.value(listenOption)));
    // Each --allow value becomes an address-and-prefix pair; the list stays empty when the option
    // is absent, which also decides the warning printed after listening.
    QList<QPair<QHostAddress, int>> networks;
    for (const QString &value : parser.values(allowOption)) {
        QPair<QHostAddress, int> network;
        if (!RspServer::parseNetwork(value, &network))
            return fail(ExitUsage, QStringLiteral("invalid --allow value \"%1\", expected ADDR or ADDR/PREFIX")
                                       .arg(value));
        networks << network;
    }
    server.setAllowedNetworks(networks);
    int maxClients = 0;
    // A default string is always present, so a failure here comes from the user's value; zero and
    // negative counts are refused.
    if (!parseInt(parser.value(maxClientsOption), &maxClients) || maxClients < 1)
        return fail(ExitUsage, QStringLiteral("invalid --max-clients value \"%1\"")
                                   .arg(parser.value(maxClientsOption)));
    server.setMaxClients(maxClients);
    int handshakeTimeout = 0;
    // The handshake timeout must likewise be at least 1 millisecond.
    if (!parseInt(parser.value(handshakeOption), &handshakeTimeout) || handshakeTimeout < 1)
        return fail(ExitUsage, QStringLiteral("invalid --handshake-timeout value \"%1\"")
                                   .arg(parser.value(handshakeOption)));
    server.setHandshakeTimeout(handshakeTimeout);
    QList<int> dropPoints;
    // The values keep their command-line order, since the help text promises that each one drops
    // one connection in the order given.
    for (const QString &value : parser.values(dropOption)) {
        int messages = 0;
        if (!parseInt(value, &messages) || messages < 1)
            return fail(ExitUsage, QStringLiteral("invalid --drop-after value \"%1\"").arg(value));
        dropPoints << messages;
    }
    server.setDropPoints(dropPoints);
    for (const QString &value : parser.values(ignoreOption)) {
        int command = 0;
        // Any integer is taken as a command number, zero and negative ones included.
        if (!parseInt(value, &command))
            return fail(ExitUsage, QStringLiteral("invalid --ignore-command value \"%1\"").arg(value));
        server.addIgnoredCommand(command);
    }
    for (const QString &value : parser.values(answerOption)) {
        // Splits only at the first two colons, so the comment keeps any further ones:
        // "5:-3:busy:now" gives command 5, result -3 and comment "busy:now". "5:-3" has no second
        // colon and is refused, while "5:-3:" gives an empty comment.
        const int first = value.indexOf(QLatin1Char(':'));
        const int second = first < 0 ? -1 : value.indexOf(QLatin1Char(':'), first + 1);
        int command = 0;
        int result = 0;
        if (second < 0 || !parseInt(value.left(first), &command)
            || !parseInt(value.mid(first + 1, second - first - 1), &result))
            return fail(ExitUsage,
                        QStringLiteral("invalid --answer value \"%1\", expected N:R:COMMENT").arg(value));
        server.addCannedAnswer(command, result, value.mid(second + 1));
    }

    // A termination signal ends the event loop, so the port is closed properly.
    quitOnTerminationSignals();

    // Signals are routed before listening, so a signal that arrives before exec() leaves its byte
    // in the socket and ends the loop as soon as the loop starts.
    if (!server.listen(address, port))
        return fail(ExitListen, QStringLiteral("cannot listen on %1: %2")
                                    .arg(parser.value(listenOption), server.errorString()));
    // This is only a warning: a non-loopback address without --allow is permitted, but any host
    // that reaches it is served.
    if (!address.isLoopback() && networks.isEmpty())
        std::fprintf(stderr,
                     "rsp-server: warning: listening on a non-loopback address without --allow; "
                     "anyone who reaches it can use this machine's serial ports\n");
    // The URL is taken from the server, so with port 0 it shows the port actually picked. The
    // flush sends the line to a reader on a pipe at once, because stdout is buffered when it is
    // not a terminal.
    std::printf("listening %s\n", qPrintable(server.url().toString()));
    std::fflush(stdout);
    // The loop's result becomes the exit code; the server goes out of scope only after the loop
    // has ended.
    return app.exec();
}
