// Whatever a client sends: rsp-server's handling of client commands and data,
// through one real WebSocket connection. After the input's messages the
// server must still answer a command, every text message it sends must be a
// JSON object with an integer command and result, and every data message
// must start with its time stamp.
//
// Input: the messages of fuzzmessages.h. A port name in a command is replaced
// by a port of this harness, so that nothing but its own pseudo-terminal and
// loopback converters is ever opened: a device path by the pseudo-terminal,
// which echoes what is written to it, a TCP converter name by a loopback
// listener of the harness, a UDP one by a loopback port.

#include "fuzzmessages.h"
#include "rspprotocol.h"
#include "rspserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QWebSocket>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace RspProtocol;

namespace {

QCoreApplication *app;
RspServer *server;
QWebSocket *client;
QTcpServer *converter;
QUdpSocket *udpConverter;
int master = -1;
QString ptyName;
QList<QJsonObject> replies;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void connectClient()
{
    delete client;
    client = new QWebSocket;
    QObject::connect(client, &QWebSocket::textMessageReceived, [](const QString &text) {
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
        const QJsonObject reply = document.object();
        check(document.isObject() && reply.value(KeyCommand).isDouble() && reply.value(KeyResult).isDouble());
        replies << reply;
    });
    QObject::connect(client, &QWebSocket::binaryMessageReceived, [](const QByteArray &data) {
        check(data.size() >= StampSize && data.startsWith(StampTag));
    });
    client->open(server->url());
    QElapsedTimer clock;
    clock.start();
    while (client->state() != QAbstractSocket::ConnectedState && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    check(client->state() == QAbstractSocket::ConnectedState);
}

void setUp()
{
    static int argc = 1;
    static char name[] = "fuzz_rsp_server";
    static char *argv[] = {name, nullptr};
    app = new QCoreApplication(argc, argv);

    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    check(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0);
    ptyName = QString::fromLocal8Bit(::ptsname(master));
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // The device echoes.
    auto *notifier = new QSocketNotifier(master, QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0)
            (void)::write(master, buffer, size_t(n));
    });

    converter = new QTcpServer;
    check(converter->listen(QHostAddress::LocalHost, 0));
    QObject::connect(converter, &QTcpServer::newConnection, [] {
        while (QTcpSocket *socket = converter->nextPendingConnection()) {
            socket->setParent(converter);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
        }
    });
    udpConverter = new QUdpSocket;
    check(udpConverter->bind(QHostAddress(QHostAddress::LocalHost), 0));

    server = new RspServer;
    check(server->listen(QHostAddress::LocalHost, 0));
    connectClient();
}

QByteArray withHarmlessPort(const QByteArray &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    QJsonObject object = document.object();
    if (error.error != QJsonParseError::NoError || !object.value(KeyPortName).isString())
        return text;
    QString name = object.value(KeyPortName).toString();
    QString host;
    quint16 port = 0;
    quint16 localPort = 0;
    switch (parsePortName(name, host, port, localPort)) {
    case PortKind::Tcp:
        name = QStringLiteral("127.0.0.1:%1").arg(converter->serverPort());
        break;
    case PortKind::Udp:
        name = QStringLiteral("127.0.0.1:%1(%2)").arg(udpConverter->localPort()).arg(localPort % 2 ? 0 : 47123);
        break;
    case PortKind::Serial:
        name = ptyName;
        break;
    }
    object.insert(KeyPortName, name);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Sends a command and waits for its reply: the server is still serving.
void expectAnswer(const QJsonObject &command)
{
    const int before = replies.size();
    client->sendTextMessage(QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact)));
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(20000);
    const auto isAnswered = [before, &command] {
        for (int i = before; i < replies.size(); ++i) {
            if (replies.at(i).value(KeyCommand) == command.value(KeyCommand))
                return true;
        }
        return false;
    };
    while (!isAnswered() && client->state() == QAbstractSocket::ConnectedState && limit.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    check(isAnswered());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!app)
        setUp();
    replies.clear();
    for (const FuzzMessage &message : fuzzMessages(data, size)) {
        if (message.isBinary)
            client->sendBinaryMessage(message.bytes);
        else
            client->sendTextMessage(QString::fromUtf8(withHarmlessPort(QString::fromUtf8(message.bytes).toUtf8())));
    }
    expectAnswer(QJsonObject{{KeyCommand, CommandGetUsageType}});
    // Back to a plain client: the port is given back and closed.
    expectAnswer(QJsonObject{{KeyCommand, CommandSetUsageType}, {KeyUsageType, UsageReceiving}});
    return 0;
}
