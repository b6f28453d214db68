#pragma once

#include "portsettings.h"
#include "rspprotocol.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QTcpServer>
#include <QWebSocketServer>

class QThread;
class QWebSocket;
class QWebSocketCorsAuthenticator;
class SerialPort;

// Remote serial port server: serves one serial port (or a converter reached by
// TCP or UDP) to WebSocket clients, in the protocol of rspprotocol.h. JSON text commands with replies and
// notifications control the port; binary messages carry its data. One client
// at a time owns the port and may open, close, configure and write it.
class RspServer : public QObject
{
    Q_OBJECT

public:
    explicit RspServer(QObject *parent = nullptr);
    ~RspServer() override;

    bool listen(const QHostAddress &address, quint16 port);
    QString errorString() const;
    QUrl url() const;

    // Hostile or broken peers. At most maxClients clients at once; a client
    // beyond them is refused: its first message is answered with result -17,
    // then the connection is closed with that reason (close code 1008). A TCP
    // connection must complete its WebSocket handshake within
    // handshakeTimeout ms, and at most maxClients may be in their handshake at
    // once. With allowed networks, connections from other addresses are closed
    // at once. Every refusal is logged with the peer's address.
    static constexpr int DefaultMaxClients = 16;
    static constexpr int DefaultHandshakeTimeout = 10000;
    void setMaxClients(int count);
    void setHandshakeTimeout(int ms);
    void setAllowedNetworks(const QList<QPair<QHostAddress, int>> &networks);
    // "ADDR" or "ADDR/PREFIX" (IPv4 or IPv6); false if it is neither.
    static bool parseNetwork(const QString &text, QPair<QHostAddress, int> *network);

    void setVerbose(bool on);
    // Fault injection: drop client connections, one for each drop point in
    // turn, when their Nth binary message arrives; leave a command
    // unanswered; answer a command with a fixed result and comment instead of
    // carrying it out.
    void setDropPoints(const QList<int> &messages);
    void addIgnoredCommand(int command);
    void addCannedAnswer(int command, int result, const QString &comment);

    // "HOST:PORT" or "[IPV6]:PORT"; false if the text is not of that form.
    static bool parseListenAddress(const QString &text, QHostAddress *address, quint16 *port);

signals:
    // To the port worker, which lives in its own thread.
    void stopPort();
    void writePortData(const QByteArray &data);
    void readPortData();

private slots:
    void onOriginAuthenticationRequired(QWebSocketCorsAuthenticator *authenticator);
    void onTcpConnection();
    void onNewConnection();
    void onClientTextReceived(const QString &text);
    void onClientDataReceived(const QByteArray &data);
    void onClientDisconnected();

    void onPortStarted();
    void onPortErrorStarting(const QString &error);
    void onPortFinished();
    void onPortBytesWritten(qlonglong bytes);
    void onPortDataRead(const QByteArray &data);
    void onPortErrorPortNotOpened();
    void onPortErrorTxQueueFull();
    void onPortErrorTxTimeout();
    void onPortErrorRxTimeout();

private:
    enum PortState { PortClosed, PortOpening, PortOpen, PortClosing };

    struct Client
    {
        int usageType = RspProtocol::UsageReceiving;
        int dataMessages = 0;
    };

    struct CannedAnswer
    {
        int result = 0;
        QString comment;
    };

    void handleCommand(QWebSocket *socket, int command, const QJsonObject &message);
    void doServerInfo(QWebSocket *socket);
    void doOpenPort(QWebSocket *socket, const QJsonObject &message);
    void doClosePort(QWebSocket *socket);
    void doPortInfo(QWebSocket *socket);
    void doSetHandlingParameters(QWebSocket *socket, const QJsonObject &message);
    void doGetUsageType(QWebSocket *socket);
    void doSetUsageType(QWebSocket *socket, const QJsonObject &message);

    void startPort(const PortSettings &portSettings);
    void closePort();
    void releaseOwnership(QWebSocket *socket);
    void applyHandlingParameters();
    void shutDownPort();
    bool isFromWorker() const;

    void sendReply(QWebSocket *socket, int command, int result, const QString &comment,
                   const QJsonObject &extra = QJsonObject());
    void notifyOwner(int command, int result, const QString &comment = QString());
    bool isAllowed(const QHostAddress &address) const;
    void refuseClient(QWebSocket *socket);
    QString peerText(QWebSocket *socket) const;
    static QString peerText(const QHostAddress &address, quint16 port);
    void log(const QString &text) const;
    void debug(const QString &text) const;

    QTcpServer tcpServer;
    QWebSocketServer server;
    QSet<QTcpSocket *> handshakes;      // connections still in their WebSocket handshake
    QSet<QWebSocket *> refusedClients;  // beyond the limit, until they are told
    QHash<QWebSocket *, Client> clients;
    QWebSocket *owner = nullptr;
    QWebSocket *opener = nullptr;    // the owner that opened the port

    PortState portState = PortClosed;
    SerialPort *worker = nullptr;
    QThread *workerThread = nullptr;
    PortSettings settings;
    QJsonObject portSettingsObject;  // as the opener sent it
    HandlingParameters handling;
    QPointer<QWebSocket> openRequester;
    QList<QPointer<QWebSocket>> closeRequesters;
    bool isCloseAfterOpen = false;   // a close came while the port was opening
    // An open asked for while the previous port was still closing.
    bool isOpenPending = false;
    PortSettings pendingSettings;
    QJsonObject pendingSettingsObject;

    int maxClients = DefaultMaxClients;
    int handshakeTimeout = DefaultHandshakeTimeout;
    QList<QPair<QHostAddress, int>> allowedNetworks;

    bool isVerbose = false;
    QList<int> dropPoints;
    QSet<int> ignoredCommands;
    QMap<int, CannedAnswer> cannedAnswers;
};
