/*
 * Runs a WebSocket server on loopback that records every text and binary message from a connected
 * client and hands each one to a replaceable handler. Each new connection becomes peer and clears
 * isPeerGone, and its disconnect stores the close code and sets isPeerGone, so a test can wait on
 * that flag. Text frames are stored in texts before onCommand runs, and commands() parses them
 * again later.
 */
#pragma once

// A remote serial port server played by the test: a WebSocket server on
// loopback whose answers each test scripts itself.

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>

namespace wrentest {

class ScriptedServer : public QObject
{
public:
    // Called for every text message; the default answers with result 0.
    std::function<void(QWebSocket *, const QJsonObject &)> onCommand;
    // Called with the raw bytes of every binary message after they are added to binaries.
    std::function<void(QWebSocket *, const QByteArray &)> onBinary;

    QWebSocket *peer = nullptr;
    QStringList texts;
    QList<QByteArray> binaries;
    int closeCode = -1;
    bool isPeerGone = false;
    bool isListening = false;

    ScriptedServer() : server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode)
    {
        // The reply copies the incoming "command" value, so {"command":5} gets
        // {"command":5,"result":0}.
        onCommand = [](QWebSocket *socket, const QJsonObject &command) {
            reply(socket, {{"command", command.value("command")}, {"result", 0}});
        };
        connect(&server, &QWebSocketServer::newConnection, this, [this] { onNewConnection(); });
        // Port 0 lets the system pick a free port; url() reads back the port actually bound.
        isListening = server.listen(QHostAddress::LocalHost, 0);
    }

    QUrl url() const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort()));
    }

    static QString compact(const QJsonObject &object)
    {
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

    static void reply(QWebSocket *socket, const QJsonObject &object)
    {
        socket->sendTextMessage(compact(object));
    }

    // The commands received so far, in order, by their numbers.
    QList<int> commands() const
    {
        QList<int> numbers;
        for (const QString &text : texts)
            numbers << QJsonDocument::fromJson(text.toUtf8()).object().value("command").toInt(-1);
        return numbers;
    }

private:
    void onNewConnection()
    {
        QWebSocket *socket = server.nextPendingConnection();
        // Parenting ties each socket's lifetime to this server; a later connection replaces peer,
        // but earlier sockets stay alive and keep recording.
        socket->setParent(this);
        peer = socket;
        isPeerGone = false;
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) {
            texts.append(text);
            if (onCommand)
                onCommand(socket, QJsonDocument::fromJson(text.toUtf8()).object());
        });
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, socket](const QByteArray &data) {
                    binaries.append(data);
                    if (onBinary)
                        onBinary(socket, data);
                });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            // Whichever socket disconnects last sets closeCode and isPeerGone, even if it is no
            // longer peer.
            closeCode = socket->closeCode();
            isPeerGone = true;
        });
    }

    QWebSocketServer server;
};

} // namespace wrentest
