// rsp-server: serves a serial port of this machine (or a serial-to-network
// converter) to remote serial port clients over a WebSocket.

#include "rspserver.h"
#include "terminationsignals.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

const int ExitUsage = 1;
const int ExitListen = 2;

int fail(int code, const QString &text)
{
    std::fprintf(stderr, "rsp-server: %s\n", qPrintable(text));
    return code;
}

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
        "to network hosts. Listen on another address only inside a trusted network.\n"
        "Connections from web pages (handshakes with an Origin header) are refused."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listenOption(
        {QStringLiteral("l"), QStringLiteral("listen")},
        QStringLiteral("Address and port to listen on (port 0 picks a free port). "
                       "Default: 127.0.0.1:7678, loopback only."),
        QStringLiteral("ADDR:PORT"), QStringLiteral("127.0.0.1:7678"));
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
    parser.addOptions({listenOption, verboseOption, dropOption, ignoreOption, answerOption});
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(ExitUsage, parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        return fail(ExitUsage, QStringLiteral("unexpected argument \"%1\"")
                                   .arg(parser.positionalArguments().first()));

    RspServer server;
    server.setVerbose(parser.isSet(verboseOption));

    QHostAddress address;
    quint16 port = 0;
    if (!RspServer::parseListenAddress(parser.value(listenOption), &address, &port))
        return fail(ExitUsage, QStringLiteral("invalid --listen value \"%1\", expected ADDR:PORT")
                                   .arg(parser.value(listenOption)));
    QList<int> dropPoints;
    for (const QString &value : parser.values(dropOption)) {
        int messages = 0;
        if (!parseInt(value, &messages) || messages < 1)
            return fail(ExitUsage, QStringLiteral("invalid --drop-after value \"%1\"").arg(value));
        dropPoints << messages;
    }
    server.setDropPoints(dropPoints);
    for (const QString &value : parser.values(ignoreOption)) {
        int command = 0;
        if (!parseInt(value, &command))
            return fail(ExitUsage, QStringLiteral("invalid --ignore-command value \"%1\"").arg(value));
        server.addIgnoredCommand(command);
    }
    for (const QString &value : parser.values(answerOption)) {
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

    if (!server.listen(address, port))
        return fail(ExitListen, QStringLiteral("cannot listen on %1: %2")
                                    .arg(parser.value(listenOption), server.errorString()));
    if (!address.isLoopback())
        std::fprintf(stderr,
                     "rsp-server: warning: listening on a non-loopback address; anyone who "
                     "reaches it can use this machine's serial ports\n");
    std::printf("listening %s\n", qPrintable(server.url().toString()));
    std::fflush(stdout);
    return app.exec();
}
