// Whatever a server sends: the remote client's handling of incoming text and
// binary messages, with nothing awaited and while a command waits for its
// reply. With nothing awaited every message has exactly the outcome the
// protocol gives it; a binary message always yields its data behind a
// 12-byte time stamp.
//
// Input: one mode byte (bit 0: wrap the messages in a waiting command, the
// next bits pick it), then the messages of fuzzmessages.h. The client is
// connected once, to a WebSocket server in this process that ignores it; the
// messages reach the client's slots directly.

#include "fuzzmessages.h"
#include "remoteserialportclient.h"
#include "rspprotocol.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdlib>

using namespace RspProtocol;

namespace {

struct Outcome
{
    QList<qlonglong> written;
    QList<QPair<QByteArray, QByteArray>> data;
    QList<int> errors;
};

QCoreApplication *app;
QWebSocketServer *server;
RemoteSerialPortClient *client;
Outcome outcome;

void setUp()
{
    static int argc = 1;
    static char name[] = "fuzz_rsp_client";
    static char *argv[] = {name, nullptr};
    app = new QCoreApplication(argc, argv);
    server = new QWebSocketServer(QStringLiteral("fuzz"), QWebSocketServer::NonSecureMode);
    if (!server->listen(QHostAddress::LocalHost, 0))
        std::abort();
    QObject::connect(server, &QWebSocketServer::newConnection, [] {
        while (QWebSocket *socket = server->nextPendingConnection())
            socket->setParent(server);
    });
    client = new RemoteSerialPortClient;
    QObject::connect(client, &RemoteSerialPortClient::bytesWritten,
                     [](qlonglong bytes) { outcome.written << bytes; });
    QObject::connect(client, &RemoteSerialPortClient::dataReceived,
                     [](const QByteArray &stamp, const QByteArray &data) { outcome.data << qMakePair(stamp, data); });
    QObject::connect(client, &RemoteSerialPortClient::errorOccured, [](int error) { outcome.errors << error; });
    int error = 0;
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1/").arg(server->serverPort()));
    if (!client->connectToServer(url, &error, 10000))
        std::abort();
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkData(const QByteArray &message, const QPair<QByteArray, QByteArray> &got)
{
    check(got.first.size() == StampSize && got.first.startsWith(StampTag));
    if (message.size() >= StampSize && message.startsWith(StampTag)) {
        check(got.first == message.left(StampSize));
        check(got.second == message.mid(StampSize));
    } else {
        check(got.second == message);
    }
}

// With nothing awaited: what a text message must give.
void checkText(const QByteArray &text, const Outcome &got)
{
    const QJsonDocument document = QJsonDocument::fromJson(text);
    const QJsonObject object = document.object();
    check(got.data.isEmpty());
    if (!document.isObject() || !object.contains(KeyCommand) || !object.contains(KeyResult)
        || !isNotification(object.value(KeyCommand).toInt(0))) {
        check(got.written.isEmpty() && got.errors == QList<int>{ResultWrongResponse});
        check(client->lastMessage() == RemoteSerialPortClient::errorText(ResultWrongResponse));
        return;
    }
    const int result = object.value(KeyResult).toInt(0);
    if (result >= 1) {
        check(got.written == QList<qlonglong>{result} && got.errors.isEmpty());
        return;
    }
    check(got.written.isEmpty());
    check(got.errors == (result == 0 ? QList<int>() : QList<int>{result}));
    check(client->lastMessage() == object.value(KeyComment).toString());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!app)
        setUp();
    if (size < 1)
        return 0;
    const QList<FuzzMessage> messages = fuzzMessages(data + 1, size - 1);

    if ((data[0] & 1) == 0) {
        for (const FuzzMessage &message : messages) {
            outcome = Outcome();
            if (message.isBinary) {
                QMetaObject::invokeMethod(client, "onRsPortDataReceived", Qt::DirectConnection,
                                          Q_ARG(QByteArray, message.bytes));
                check(outcome.data.size() == 1 && outcome.written.isEmpty() && outcome.errors.isEmpty());
                checkData(message.bytes, outcome.data.first());
            } else {
                QMetaObject::invokeMethod(client, "onRsPortTextReceived", Qt::DirectConnection,
                                          Q_ARG(QString, QString::fromUtf8(message.bytes)));
                checkText(QString::fromUtf8(message.bytes).toUtf8(), outcome);
            }
        }
        return 0;
    }

    // A command waits while the messages come in; they are its events.
    outcome = Outcome();
    for (const FuzzMessage &message : messages) {
        if (message.isBinary)
            QMetaObject::invokeMethod(client, "onRsPortDataReceived", Qt::QueuedConnection,
                                      Q_ARG(QByteArray, message.bytes));
        else
            QMetaObject::invokeMethod(client, "onRsPortTextReceived", Qt::QueuedConnection,
                                      Q_ARG(QString, QString::fromUtf8(message.bytes)));
    }
    int error = 0;
    QJsonObject reply;
    int usageType = 0;
    bool isOk = false;
    switch ((data[0] >> 1) % 7) {
    case 0: isOk = client->getServerInfo(&reply, &error, 1); break;
    case 1: isOk = client->openPort(QJsonObject{{KeyPortName, "ttyS0"}}, &error, 1); break;
    case 2: isOk = client->closePort(&error, 1); break;
    case 3: isOk = client->getPortInfo(&reply, &error, 1); break;
    case 4: isOk = client->setHandlingParameters(QJsonObject(), &error, 1); break;
    case 5: isOk = client->getUsageType(&usageType, &error, 1); break;
    default: isOk = client->setUsageType(UsagePortOwner, &error, 1); break;
    }
    check(isOk == (error == 0));
    // Whatever the wait left undelivered (it may end before its first pass).
    QCoreApplication::sendPostedEvents(client, QEvent::MetaCall);
    // Every binary message came through, whatever the command made of the text.
    int binaries = 0;
    for (const FuzzMessage &message : messages) {
        if (message.isBinary) {
            check(binaries < outcome.data.size());
            checkData(message.bytes, outcome.data.at(binaries++));
        }
    }
    check(binaries == outcome.data.size());
    return 0;
}
