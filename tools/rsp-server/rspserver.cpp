/*
 * Runs a WebSocket server through which network clients share one serial port, or one
 * serial-to-network converter, driven by a SerialPort worker on its own thread. Connections arrive
 * on the class's own QTcpServer, are filtered by allowed networks and a handshake cap, and are
 * then handed to the QWebSocketServer; each finished WebSocket becomes a client, or a refused one
 * when too many are connected. Clients send JSON text commands that handleCommand dispatches; one
 * client at a time may own the port, and only the owner may open, close, tune or write it. The
 * port state runs closed, opening, open, closing, closed, and onPortFinished, reached through the
 * thread's destruction, answers close requests and starts any deferred open. Bytes read from the
 * port go, time-stamped, to the owner and to every receiving client.
 */
#include "rspserver.h"

#include "serialport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonValue>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>

#include <climits>
#include <cstdio>

using namespace RspProtocol;

namespace {

// The comment shared by every refusal of an owner-only command to a client that does not own the
// port.
const QString NotOwnerText = QStringLiteral("Only the port owner may do this.");
const int NoCommand = INT_MIN;   // a refusal that answers no command

// True only for a JSON number that round-trips through toInt(), so 3 passes while 3.5, "3" or true
// fail.
bool isInteger(const QJsonValue &value)
{
    return value.isDouble() && value.toDouble() == double(value.toInt());
}

// Indexes the table directly, so state must lie in 0..3, in the order closed, opening, open,
// closing.
QString portStateName(int state)
{
    static const char *const names[] = {"closed", "opening", "open", "closing"};
    return QString::fromLatin1(names[state]);
}

// Reads an optional integer key; false (with a comment) if present but unusable.
bool readInteger(const QJsonObject &object, const QString &key, int minimum, int maximum,
                 int *value, QString *comment)
{
    const QJsonValue v = object.value(key);
    // An absent key leaves *value untouched, so the caller's default stands.
    if (v.isUndefined())
        return true;
    // The range is inclusive: with 5..8 for data bits, 8 passes and 9 fails.
    if (!isInteger(v) || v.toInt() < minimum || v.toInt() > maximum) {
        *comment = QStringLiteral("Invalid value of \"%1\".").arg(key);
        return false;
    }
    *value = v.toInt();
    return true;
}

// Like readInteger for booleans: an absent key keeps the default, and only JSON true or false is
// accepted, so 1 or "true" fails.
bool readBool(const QJsonObject &object, const QString &key, bool *value, QString *comment)
{
    const QJsonValue v = object.value(key);
    if (v.isUndefined())
        return true;
    if (!v.isBool()) {
        *comment = QStringLiteral("Invalid value of \"%1\".").arg(key);
        return false;
    }
    *value = v.toBool();
    return true;
}

// Builds the worker's settings from a port settings object; a name with ":"
// is a serial-to-network converter reached by TCP or UDP.
bool portSettingsFrom(const QJsonObject &object, PortSettings *settings, QString *comment)
{
    // The name is the only required key; every other key falls back to the PortSettings default.
    const QJsonValue name = object.value(KeyPortName);
    if (!name.isString() || name.toString().isEmpty()) {
        *comment = QStringLiteral("Invalid value of \"%1\".").arg(KeyPortName);
        return false;
    }
    PortSettings s;
    s.name = name.toString();
    // The chain stops at the first bad key, whose comment is the one reported; *settings is
    // written only at the end, so it is unchanged on any failure.
    if (!readInteger(object, KeyBaudRate, 1, INT_MAX, &s.baudRate, comment)
        || !readInteger(object, KeyDataBits, 5, 8, &s.dataBits, comment)
        || !readInteger(object, KeyParity, 0, 5, &s.parity, comment)
        || !readInteger(object, KeyStopBits, 1, 3, &s.stopBits, comment)
        || !readInteger(object, KeyFlowControl, 0, 2, &s.flowControl, comment))
        return false;
    // Parity 1 is refused even though it lies within the 0..5 range accepted above.
    if (s.parity == 1) {
        *comment = QStringLiteral("Invalid value of \"%1\".").arg(KeyParity);
        return false;
    }
    // parsePortName fills host, port and localPort; a network kind needs a host and a non-zero
    // port, and UDP also needs a non-zero local port.
    s.kind = parsePortName(s.name, s.host, s.port, s.localPort);
    if (s.kind != PortKind::Serial
        && (s.host.isEmpty() || s.port == 0 || (s.kind == PortKind::Udp && s.localPort == 0))) {
        *comment = QStringLiteral("Wrong port name.");
        return false;
    }
    // TCP gets 5000 ms to connect; every other kind gets 10000 ms.
    s.connectTimeout = s.kind == PortKind::Tcp ? 5000 : 10000;
    s.autoReconnect = false;
    *settings = s;
    return true;
}

} // namespace

RspServer::RspServer(QObject *parent)
    : QObject(parent), server(QStringLiteral("rsp-server"), QWebSocketServer::NonSecureMode)
{
    // Only the origin check and new-connection signals are hooked here; port signals are connected
    // per worker in startPort.
    connect(&server, &QWebSocketServer::originAuthenticationRequired, this,
            &RspServer::onOriginAuthenticationRequired);
    connect(&server, &QWebSocketServer::newConnection, this, &RspServer::onNewConnection);
    connect(&tcpServer, &QTcpServer::newConnection, this, &RspServer::onTcpConnection);
    // The handshake time-out is ours, so that it is logged.
    server.setHandshakeTimeout(-1);
}

// Stops both listeners first so no new socket arrives, then aborts sockets still in their
// handshake, then clients and refused clients. Each socket is disconnected from this object before
// its abort, so its disconnected and destroyed handlers cannot touch the containers being emptied.
// The port thread is waited for last.
RspServer::~RspServer()
{
    tcpServer.close();
    server.close();
    // The set is copied and cleared before the loop, so nothing iterates it while sockets are
    // deleted.
    const QList<QTcpSocket *> connections = handshakes.values();
    handshakes.clear();
    for (QTcpSocket *socket : connections) {
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        delete socket;
    }
    // Both lists are merged into one copy, then both containers are cleared before any socket is
    // deleted.
    const QList<QWebSocket *> sockets = clients.keys() + refusedClients.values();
    clients.clear();
    refusedClients.clear();
    for (QWebSocket *socket : sockets) {
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        delete socket;
    }
    shutDownPort();
}

bool RspServer::listen(const QHostAddress &address, quint16 port)
{
    // The TCP side is ours, so its sockets can be tuned before the WebSocket
    // handshake takes them over.
    return tcpServer.listen(address, port);
}

// Errors come from the TCP listener, as it is the only one that listens.
QString RspServer::errorString() const
{
    return tcpServer.errorString();
}

// Built from the TCP listener's address and port, so it only describes a listener after listen()
// has succeeded.
QUrl RspServer::url() const
{
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(tcpServer.serverAddress().toString());
    url.setPort(tcpServer.serverPort());
    url.setPath(QStringLiteral("/"));
    return url;
}

// The count caps connected clients and, separately, connections that are in their handshake or
// refused.
void RspServer::setMaxClients(int count)
{
    maxClients = count;
}

// Also the time a refused client is given to send a message before it is closed without a reply.
void RspServer::setHandshakeTimeout(int ms)
{
    handshakeTimeout = ms;
}

// An empty list allows every peer, as isAllowed shows.
void RspServer::setAllowedNetworks(const QList<QPair<QHostAddress, int>> &networks)
{
    allowedNetworks = networks;
}

bool RspServer::parseNetwork(const QString &text, QPair<QHostAddress, int> *network)
{
    if (!text.contains(QLatin1Char('/'))) {
        QHostAddress address;
        if (!address.setAddress(text))
            return false;
        *network = qMakePair(address, address.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32);
        return true;
    }
    const QPair<QHostAddress, int> parsed = QHostAddress::parseSubnet(text);
    if (parsed.first.isNull() || parsed.second < 0)
        return false;
    *network = parsed;
    return true;
}

bool RspServer::isAllowed(const QHostAddress &peer) const
{
    if (allowedNetworks.isEmpty())
        return true;
    // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d.
    QHostAddress address = peer;
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    if (isV4)
        address = QHostAddress(v4);
    // The first network that contains the address allows it; none means refusal.
    for (const QPair<QHostAddress, int> &network : allowedNetworks) {
        if (address.isInSubnet(network))
            return true;
    }
    return false;
}

// Also handed to each worker in startPort, so a change reaches only ports opened afterwards.
void RspServer::setVerbose(bool on)
{
    isVerbose = on;
}

// Counts of data messages at which a client is dropped; only the first entry is checked, and it is
// consumed when it fires. The list is shared by all clients, while the counts are per client.
void RspServer::setDropPoints(const QList<int> &messages)
{
    dropPoints = messages;
}

// Such a command gets no reply at all; this check comes before canned answers.
void RspServer::addIgnoredCommand(int command)
{
    ignoredCommands.insert(command);
}

// The canned result and comment replace the normal handling of that command.
void RspServer::addCannedAnswer(int command, int result, const QString &comment)
{
    cannedAnswers.insert(command, CannedAnswer{result, comment});
}

bool RspServer::parseListenAddress(const QString &text, QHostAddress *address, quint16 *port)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    bool isNumber = false;
    const uint number = text.mid(colon + 1).toUInt(&isNumber, 10);
    QHostAddress parsed;
    if (!isNumber || number > 65535 || !parsed.setAddress(host))
        return false;
    *address = parsed;
    *port = quint16(number);
    return true;
}

// An empty origin leaves the authenticator's decision as it was.
void RspServer::onOriginAuthenticationRequired(QWebSocketCorsAuthenticator *authenticator)
{
    // Browsers always send an Origin; our clients send none. Refusing pages
    // keeps a web site from driving this machine's ports through a browser.
    if (!authenticator->origin().isEmpty()) {
        log(QStringLiteral("Refused a connection from a web page (origin %1).")
                .arg(authenticator->origin()));
        authenticator->setAllowed(false);
    }
}

void RspServer::onTcpConnection()
{
    // Drains every pending connection, since one signal may stand for several.
    while (QTcpSocket *socket = tcpServer.nextPendingConnection()) {
        const QString peer = peerText(socket->peerAddress(), socket->peerPort());
        QString refusal;
        if (!isAllowed(socket->peerAddress()))
            refusal = QStringLiteral("the address is not allowed (--allow)");
        else if (handshakes.size() + refusedClients.size() >= maxClients)
            refusal = QStringLiteral("%1 connections are in their handshake or refused already")
                          .arg(handshakes.size() + refusedClients.size());
        if (!refusal.isEmpty()) {
            log(QStringLiteral("Refused a connection from %1: %2.").arg(peer, refusal));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A write confirmation and the reply behind it are small messages
        // in quick succession: without this, Nagle's algorithm holds the
        // reply back until the client has acknowledged the confirmation.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Membership in this set marks a socket whose handshake is not over; onNewConnection
        // removes it on success.
        handshakes.insert(socket);
        // Removing on destruction keeps the set from holding a pointer to a deleted socket.
        connect(socket, &QObject::destroyed, this, [this, socket] { handshakes.remove(socket); });
        connect(socket, &QAbstractSocket::disconnected, this, [this, socket, peer] {
            // Logs only if the handshake was still running; a socket already taken over by
            // onNewConnection has left the set.
            if (handshakes.remove(socket))
                log(QStringLiteral("Connection from %1 closed during its handshake.").arg(peer));
        });
        // The socket is the timer's context, so the timer is cancelled if the socket is destroyed
        // first; a failed remove means the handshake finished or the connection closed.
        QTimer::singleShot(handshakeTimeout, socket, [this, socket, peer] {
            if (!handshakes.remove(socket))
                return;
            log(QStringLiteral("Client %1 did not complete its WebSocket handshake within %2 ms; "
                               "connection closed.")
                    .arg(peer)
                    .arg(handshakeTimeout));
            disconnect(socket, nullptr, this, nullptr);
            socket->abort();
            socket->deleteLater();
        });
        // The WebSocket server performs the handshake on this socket and announces the result
        // through newConnection.
        server.handleConnection(socket);
    }
}

void RspServer::onNewConnection()
{
    while (QWebSocket *socket = server.nextPendingConnection()) {
        // The handshake is over: its TCP connection is now the WebSocket's.
        for (QTcpSocket *connection : qAsConst(handshakes)) {
            if (connection->peerPort() == socket->peerPort()
                && connection->peerAddress() == socket->peerAddress()) {
                handshakes.remove(connection);
                disconnect(connection, nullptr, this, nullptr);
                break;
            }
        }
        // Frames and messages over MaxClientMessageSize close the connection, which
        // onClientDisconnected logs with its close code.
        socket->setMaxAllowedIncomingFrameSize(MaxClientMessageSize);
        socket->setMaxAllowedIncomingMessageSize(MaxClientMessageSize);
        // Refused clients are not counted here, only in onTcpConnection's cap.
        if (clients.size() >= maxClients) {
            refuseClient(socket);
            continue;
        }
        clients.insert(socket, Client());
        connect(socket, &QWebSocket::textMessageReceived, this, &RspServer::onClientTextReceived);
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                &RspServer::onClientDataReceived);
        connect(socket, &QWebSocket::disconnected, this, &RspServer::onClientDisconnected);
        log(QStringLiteral("Client %1 connected.").arg(peerText(socket)));
    }
}

// Keeps the refused socket in refusedClients until it disconnects, so it still counts against the
// handshake cap, and answers its first message before closing.
void RspServer::refuseClient(QWebSocket *socket)
{
    const QString reason = QStringLiteral("Too many clients: this server serves %1 at once.")
                               .arg(maxClients);
    log(QStringLiteral("Refused client %1: %2 clients are connected, the most this server serves.")
            .arg(peerText(socket))
            .arg(clients.size()));
    refusedClients.insert(socket);
    // Told by the answer to its first message, so that a client sees the
    // reason as the result of its first command, then by the close.
    const auto refuse = [this, socket, reason](int command) {
        if (command != NoCommand)
            sendReply(socket, command, ResultTooManyClients, reason);
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
    };
    connect(socket, &QWebSocket::textMessageReceived, this, [refuse](const QString &text) {
        const QJsonValue command = QJsonDocument::fromJson(text.toUtf8()).object().value(KeyCommand);
        // Text whose command cannot be read is answered with command -1, as onClientTextReceived
        // does for malformed messages.
        refuse(isInteger(command) ? command.toInt() : -1);
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [refuse] { refuse(NoCommand); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        refusedClients.remove(socket);
        socket->deleteLater();
    });
    // A refused client that stays silent for handshakeTimeout ms is closed with no reply.
    QTimer::singleShot(handshakeTimeout, socket, [refuse] { refuse(NoCommand); });
}

void RspServer::onClientDisconnected()
{
    QWebSocket *socket = qobject_cast<QWebSocket *>(sender());
    // Refused sockets never connect to this slot, and one already removed is ignored.
    if (!socket || !clients.contains(socket))
        return;
    // A close for a reason (a message over the size limit, a protocol
    // error) says so.
    if (socket->closeCode() != QWebSocketProtocol::CloseCodeNormal || !socket->closeReason().isEmpty())
        log(QStringLiteral("Client %1 disconnected (close code %2: %3).")
                .arg(peerText(socket))
                .arg(int(socket->closeCode()))
                .arg(socket->closeReason()));
    else
        log(QStringLiteral("Client %1 disconnected.").arg(peerText(socket)));
    // Ownership goes first, since giving it back may close the port this client opened.
    releaseOwnership(socket);
    clients.remove(socket);
    // Its pending close reply is dropped, as the socket is about to be deleted.
    closeRequesters.removeAll(socket);
    // deleteLater, not delete, as this runs inside the socket's own signal.
    socket->deleteLater();
}

void RspServer::onClientTextReceived(const QString &text)
{
    QWebSocket *socket = qobject_cast<QWebSocket *>(sender());
    if (!socket || !clients.contains(socket))
        return;
    debug(QStringLiteral("%1 <- %2").arg(peerText(socket), text));
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    const QJsonValue command = document.object().value(KeyCommand);
    // A document that is not an object yields an empty object, so its command is undefined and the
    // reply carries command -1.
    if (!document.isObject() || !isInteger(command)) {
        sendReply(socket, -1, ResultMalformedCommand,
                  QStringLiteral("Malformed command message."));
        return;
    }
    handleCommand(socket, command.toInt(), document.object());
}

void RspServer::handleCommand(QWebSocket *socket, int command, const QJsonObject &message)
{
    // Order matters: an ignored command is never answered, even if it also has a canned answer,
    // and a canned answer overrides the built-in handler.
    if (ignoredCommands.contains(command)) {
        debug(QStringLiteral("Command %1 left unanswered.").arg(command));
        return;
    }
    const auto canned = cannedAnswers.constFind(command);
    if (canned != cannedAnswers.constEnd()) {
        sendReply(socket, command, canned->result, canned->comment);
        return;
    }
    switch (command) {
    case CommandServerInfo: doServerInfo(socket); break;
    case CommandOpenPort: doOpenPort(socket, message); break;
    case CommandClosePort: doClosePort(socket); break;
    case CommandPortInfo: doPortInfo(socket); break;
    case CommandSetHandlingParameters: doSetHandlingParameters(socket, message); break;
    case CommandGetUsageType: doGetUsageType(socket); break;
    case CommandSetUsageType: doSetUsageType(socket, message); break;
    default:
        sendReply(socket, command, ResultUnknownCommand, QStringLiteral("Unknown command."));
        break;
    }
}

void RspServer::doServerInfo(QWebSocket *socket)
{
    // The server serves one port, hence the fixed count of 1.
    sendReply(socket, CommandServerInfo, 0, QString(),
              QJsonObject{{"name", QStringLiteral("rsp-server")},
                          {"version", QCoreApplication::applicationVersion()},
                          {"clients", clients.size()},
                          {"ports", 1}});
}

void RspServer::doOpenPort(QWebSocket *socket, const QJsonObject &message)
{
    if (owner != socket) {
        sendReply(socket, CommandOpenPort, ResultNotOwner, NotOwnerText);
        return;
    }
    // A port that is closing is not refused here; the open is deferred below until the old port is
    // gone.
    if (portState == PortOpening || portState == PortOpen || isOpenPending) {
        sendReply(socket, CommandOpenPort, ResultAlreadyOpen,
                  QStringLiteral("Port is already open."));
        return;
    }
    // The settings without the command key are what doPortInfo reports as the port settings.
    QJsonObject parameters = message;
    parameters.remove(KeyCommand);
    PortSettings requested;
    QString comment;
    if (!portSettingsFrom(parameters, &requested, &comment)) {
        sendReply(socket, CommandOpenPort, ResultInvalidParameters, comment);
        return;
    }
    // openRequester receives the open reply, from onPortStarted or onPortErrorStarting.
    openRequester = socket;
    if (portState == PortClosing) {
        // The previous port is still on its way out; open once it is gone.
        isOpenPending = true;
        pendingSettings = requested;
        pendingSettingsObject = parameters;
        return;
    }
    portSettingsObject = parameters;
    // opener marks the client whose loss of ownership closes the port, as in releaseOwnership.
    opener = socket;
    startPort(requested);
}

void RspServer::doClosePort(QWebSocket *socket)
{
    if (owner != socket) {
        sendReply(socket, CommandClosePort, ResultNotOwner, NotOwnerText);
        return;
    }
    // A deferred open is cancelled first, and its requester is told it failed.
    if (isOpenPending) {
        isOpenPending = false;
        if (openRequester)
            sendReply(openRequester, CommandOpenPort, ResultOpenFailed,
                      QStringLiteral("Port was closed before it opened."));
        openRequester.clear();
    }
    if (portState == PortClosed) {
        sendReply(socket, CommandClosePort, 0, QStringLiteral("Port is not open."));
        return;
    }
    // The reply comes from onPortFinished; while opening, closePort only sets a flag, so the reply
    // waits for the open and then the close. While closing, closePort does nothing and the
    // requester waits for the current close.
    closeRequesters.append(socket);
    closePort();
}

void RspServer::doPortInfo(QWebSocket *socket)
{
    // Any client may ask; the usage type in the reply is the asking client's own, and the port
    // settings remain those of the last open after the port closes.
    sendReply(socket, CommandPortInfo, 0, QString(),
              QJsonObject{{"port_open", portState == PortOpen},
                          {"port_state", portStateName(portState)},
                          {"port_settings", portSettingsObject},
                          {"handling_parameters", handlingParametersObject(handling)},
                          {"has_owner", owner != nullptr},
                          {KeyUsageType, clients.value(socket).usageType}});
}

void RspServer::doSetHandlingParameters(QWebSocket *socket, const QJsonObject &message)
{
    if (owner != socket) {
        sendReply(socket, CommandSetHandlingParameters, ResultNotOwner, NotOwnerText);
        return;
    }
    // Starting from the current values, absent keys keep them; handling is only replaced if every
    // present key is valid.
    HandlingParameters p = handling;
    QString comment;
    if (!readBool(message, KeyAlwaysListen, &p.isAlwaysListening, &comment)
        || !readBool(message, KeyDeleteZeros, &p.isLeadingZeroDeleting, &comment)
        || !readInteger(message, KeySilenceTime, 0, INT_MAX, &p.silenceTime, &comment)
        || !readInteger(message, KeyTxTimeout, 0, INT_MAX, &p.txTimeout, &comment)
        || !readInteger(message, KeyRxTimeout, 0, INT_MAX, &p.rxTimeout, &comment)
        || !readInteger(message, KeyCutOffLength, 0, INT_MAX, &p.cutOffLength, &comment)
        || !readInteger(message, KeyMaxTxQueue, 0, INT_MAX, &p.maxTxQueue, &comment)) {
        sendReply(socket, CommandSetHandlingParameters, ResultInvalidParameters, comment);
        return;
    }
    handling = p;
    // A worker that is opening or closing may block in its own thread for
    // seconds, and its setters with it; an opening one gets them once started.
    if (portState == PortOpen)
        applyHandlingParameters();
    // Parameters set while the port is closed take effect at the next startPort.
    sendReply(socket, CommandSetHandlingParameters, 0, QStringLiteral("Handling parameters set."));
}

void RspServer::doGetUsageType(QWebSocket *socket)
{
    sendReply(socket, CommandGetUsageType, 0, QString(),
              QJsonObject{{KeyUsageType, clients.value(socket).usageType}});
}

void RspServer::doSetUsageType(QWebSocket *socket, const QJsonObject &message)
{
    const QJsonValue value = message.value(KeyUsageType);
    if (!isInteger(value)) {
        sendReply(socket, CommandSetUsageType, ResultInvalidParameters,
                  QStringLiteral("Invalid value of \"%1\".").arg(KeyUsageType));
        return;
    }
    const int usageType = value.toInt();
    // The value UsagePortOwner is named 3 in the reply text of the UsageSendingReceiving case.
    switch (usageType) {
    case UsagePortOwner:
        // A repeated request from the current owner succeeds again.
        if (owner && owner != socket) {
            sendReply(socket, CommandSetUsageType, ResultPortOccupied,
                      QStringLiteral("Port is occupied by another client."));
            return;
        }
        owner = socket;
        clients[socket].usageType = UsagePortOwner;
        log(QStringLiteral("Client %1 owns the port.").arg(peerText(socket)));
        sendReply(socket, CommandSetUsageType, 0, QStringLiteral("Usage type: port owner."));
        return;
    case UsageNoAccess:
    case UsageReceiving:
        // Moving to no access or receiving gives up ownership, which may close the port this
        // client opened.
        releaseOwnership(socket);
        clients[socket].usageType = usageType;
        sendReply(socket, CommandSetUsageType, 0,
                  usageType == UsageReceiving ? QStringLiteral("Usage type: receiving only.")
                                              : QStringLiteral("Usage type: no access."));
        return;
    case UsageSendingReceiving:
        sendReply(socket, CommandSetUsageType, ResultInvalidParameters,
                  QStringLiteral("Sending without owning the port is not offered; "
                                 "ask for usage type 3 (port owner)."));
        return;
    default:
        sendReply(socket, CommandSetUsageType, ResultInvalidParameters,
                  QStringLiteral("Unknown usage type %1.").arg(usageType));
        return;
    }
}

void RspServer::onClientDataReceived(const QByteArray &data)
{
    QWebSocket *socket = qobject_cast<QWebSocket *>(sender());
    if (!socket || !clients.contains(socket))
        return;
    debug(QStringLiteral("%1 <- data %2").arg(peerText(socket), QString::fromLatin1(data.toHex())));
    Client &client = clients[socket];
    // Every binary message counts, including those refused below for lack of ownership or an open
    // port.
    ++client.dataMessages;
    // For example with points {3, 5}, a client's third data message aborts it; the next client to
    // reach five messages is aborted too.
    if (!dropPoints.isEmpty() && client.dataMessages >= dropPoints.first()) {
        dropPoints.removeFirst();
        log(QStringLiteral("Dropping client %1 after %2 data messages.")
                .arg(peerText(socket))
                .arg(client.dataMessages));
        // Cleanup of the client is left to the disconnect handling.
        socket->abort();
        return;
    }
    if (owner != socket) {
        // Data has no command, so its refusals go out as error notifications.
        sendReply(socket, NotificationError, ResultNotOwner,
                  QStringLiteral("Only the port owner may send data."));
        return;
    }
    if (portState != PortOpen) {
        sendReply(socket, NotificationError, ResultPortNotOpen, QStringLiteral("Port is not open."));
        return;
    }
    // One reception window per request, as with a local port.
    emit writePortData(data);
    // Both signals are queued to the same worker, so the read request always follows its write.
    emit readPortData();
}

void RspServer::startPort(const PortSettings &portSettings)
{
    settings = portSettings;
    // A new thread and worker are made for each open; onPortFinished clears the pointers once the
    // thread is destroyed.
    workerThread = new QThread;
    worker = new SerialPort;
    worker->moveToThread(workerThread);
    worker->setPortSettings(settings);
    worker->setPrintDebugEnabled(isVerbose);
    // The setters are called directly here, before the thread starts and the worker begins running
    // in it.
    applyHandlingParameters();

    connect(workerThread, &QThread::started, worker, &SerialPort::start);
    connect(worker, &SerialPort::started, this, &RspServer::onPortStarted);
    connect(worker, &SerialPort::errorStarting, this, &RspServer::onPortErrorStarting);
    connect(this, &RspServer::stopPort, worker, &SerialPort::finish);
    // Close chain: stopPort asks the worker to finish, its finished signal deletes it, its
    // destruction quits the thread, the finished thread deletes itself, and that deletion calls
    // onPortFinished.
    connect(worker, &SerialPort::finished, worker, &QObject::deleteLater);
    // The thread ends itself once the worker is gone, without the main event
    // loop: when the server stops, that loop has ended already.
    connect(worker, &QObject::destroyed, workerThread, &QThread::quit, Qt::DirectConnection);
    connect(workerThread, &QThread::finished, workerThread, &QObject::deleteLater);
    connect(workerThread, &QObject::destroyed, this, &RspServer::onPortFinished);
    connect(this, &RspServer::writePortData, worker, &SerialPort::writeData);
    connect(this, &RspServer::readPortData, worker, &SerialPort::readData);
    connect(worker, &SerialPort::bytesWritten, this, &RspServer::onPortBytesWritten);
    connect(worker, &SerialPort::dataRead, this, &RspServer::onPortDataRead);
    connect(worker, &SerialPort::errorPortNotOpened, this, &RspServer::onPortErrorPortNotOpened);
    connect(worker, &SerialPort::errorTxQueueFull, this, &RspServer::onPortErrorTxQueueFull);
    connect(worker, &SerialPort::errorTxTimeout, this, &RspServer::onPortErrorTxTimeout);
    connect(worker, &SerialPort::errorRxTimeout, this, &RspServer::onPortErrorRxTimeout);

    portState = PortOpening;
    // A close requested for an earlier open must not carry over to this one.
    isCloseAfterOpen = false;
    log(QStringLiteral("Opening port %1...").arg(settings.name));
    workerThread->start();
}

void RspServer::closePort()
{
    // A close during opening is deferred to onPortStarted; a port closing or closed needs nothing
    // more.
    if (portState == PortOpening) {
        isCloseAfterOpen = true;
    } else if (portState == PortOpen) {
        portState = PortClosing;
        log(QStringLiteral("Closing port %1...").arg(settings.name));
        emit stopPort();
    }
}

void RspServer::releaseOwnership(QWebSocket *socket)
{
    if (owner != socket)
        return;
    owner = nullptr;
    log(QStringLiteral("Client %1 gave the port back.").arg(peerText(socket)));
    // A deferred open by this client is dropped without a reply.
    if (openRequester == socket && isOpenPending) {
        isOpenPending = false;
        openRequester.clear();
    }
    // Nobody may write a port whose owner is gone: close what it opened.
    if (opener == socket) {
        opener = nullptr;
        closePort();
    }
}

// Does nothing without a worker; called before a worker's thread starts, once it has started, and
// on each change while the port is open.
void RspServer::applyHandlingParameters()
{
    if (!worker)
        return;
    worker->setAlwaysListening(handling.isAlwaysListening);
    worker->setLeadingZeroDeleting(handling.isLeadingZeroDeleting);
    worker->setSilenceTime(handling.silenceTime);
    worker->setTxTimeout(handling.txTimeout);
    worker->setRxTimeout(handling.rxTimeout);
    worker->setCutOffLength(handling.cutOffLength);
    worker->setMaxTxQueue(handling.maxTxQueue);
}

bool RspServer::isFromWorker() const
{
    // Signals from anything but the current worker, or arriving after onPortFinished cleared it,
    // are ignored.
    return worker && sender() == worker;
}

void RspServer::onPortStarted()
{
    if (!isFromWorker())
        return;
    portState = PortOpen;
    applyHandlingParameters();
    log(QStringLiteral("Port %1 open.").arg(settings.name));
    // The open is reported as successful even if it is about to be closed below.
    if (openRequester)
        sendReply(openRequester, CommandOpenPort, 0,
                  QStringLiteral("Port %1 opened.").arg(settings.name));
    openRequester.clear();
    // Closes at once if a close was asked for during opening, or if the opener gave up ownership
    // in the meantime.
    if (isCloseAfterOpen || !opener) {
        isCloseAfterOpen = false;
        closePort();
    }
}

void RspServer::onPortErrorStarting(const QString &error)
{
    if (!isFromWorker())
        return;
    log(QStringLiteral("Unable to open port %1: %2").arg(settings.name, error));
    // Closing, not closed: new opens are deferred until the worker's thread is gone and
    // onPortFinished runs.
    portState = PortClosing;
    isCloseAfterOpen = false;
    opener = nullptr;
    if (openRequester)
        sendReply(openRequester, CommandOpenPort, ResultOpenFailed, error);
    openRequester.clear();
    emit stopPort();
}

void RspServer::onPortFinished()
{
    // Only the destruction of the current worker thread counts.
    if (sender() != workerThread)
        return;
    worker = nullptr;
    workerThread = nullptr;
    portState = PortClosed;
    opener = nullptr;
    log(QStringLiteral("Port %1 closed.").arg(settings.name));
    // Copied and cleared before the replies are sent.
    const QList<QPointer<QWebSocket>> requesters = closeRequesters;
    closeRequesters.clear();
    for (const QPointer<QWebSocket> &socket : requesters) {
        if (socket)
            sendReply(socket, CommandClosePort, 0, QStringLiteral("Port closed."));
    }
    if (isOpenPending) {
        isOpenPending = false;
        // A deferred open starts only if its requester is still connected and still owns the port;
        // otherwise it is dropped without a reply.
        if (openRequester && owner == openRequester) {
            portSettingsObject = pendingSettingsObject;
            opener = openRequester;
            startPort(pendingSettings);
        } else {
            openRequester.clear();
        }
    }
}

void RspServer::onPortBytesWritten(qlonglong bytes)
{
    if (!isFromWorker())
        return;
    // The result is the byte count; a count of 0 or less also carries a comment.
    notifyOwner(NotificationWritten, int(bytes),
                bytes > 0 ? QString() : QStringLiteral("No data written."));
}

void RspServer::onPortDataRead(const QByteArray &data)
{
    if (!isFromWorker())
        return;
    // The same time-stamped bytes go to each recipient; the owner always receives them, whatever
    // its usage type.
    const QByteArray message = dateTimeStamp(QDateTime::currentDateTimeUtc()) + data;
    for (auto it = clients.constBegin(); it != clients.constEnd(); ++it) {
        if (it.key() == owner || it->usageType == UsageReceiving) {
            debug(QStringLiteral("%1 -> data %2")
                      .arg(peerText(it.key()), QString::fromLatin1(data.toHex())));
            it.key()->sendBinaryMessage(message);
        }
    }
}

void RspServer::onPortErrorPortNotOpened()
{
    // Worker errors reach only the owner; with no owner they are dropped.
    if (isFromWorker())
        notifyOwner(NotificationError, ResultPortNotOpen, QStringLiteral("Port is not open."));
}

void RspServer::onPortErrorTxQueueFull()
{
    if (isFromWorker())
        notifyOwner(NotificationError, ResultTxQueueFull,
                    QStringLiteral("Unable to send data: Tx queue is full."));
}

void RspServer::onPortErrorTxTimeout()
{
    if (isFromWorker())
        notifyOwner(NotificationError, ResultTxTimeout,
                    QStringLiteral("Unable to send data: Tx timed out."));
}

void RspServer::onPortErrorRxTimeout()
{
    if (isFromWorker())
        notifyOwner(NotificationError, ResultRxTimeout,
                    QStringLiteral("Device isn't responding: Rx timed out."));
}

void RspServer::shutDownPort()
{
    if (!workerThread)
        return;
    // The event loop has ended: the chain from the worker's deletion to
    // onPortFinished() would not complete. The worker may be gone already
    // (deleted in its own thread), so it is not touched here: it is asked to
    // finish unless it was, and its thread, which ends itself once the
    // worker is gone, is waited for.
    disconnect(workerThread, nullptr, this, nullptr);
    // A port that is closing has been asked to stop already.
    if (portState != PortClosing)
        emit stopPort();
    // Blocks until the worker thread has ended.
    workerThread->wait();
    delete workerThread;
    workerThread = nullptr;
    worker = nullptr;
    portState = PortClosed;
}

void RspServer::sendReply(QWebSocket *socket, int command, int result, const QString &comment,
                          const QJsonObject &extra)
{
    // command and result overwrite any keys of the same name in extra; an empty comment is left
    // out.
    QJsonObject reply = extra;
    reply.insert(KeyCommand, command);
    reply.insert(KeyResult, result);
    if (!comment.isEmpty())
        reply.insert(KeyComment, comment);
    const QString text = QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
    debug(QStringLiteral("%1 -> %2").arg(peerText(socket), text));
    socket->sendTextMessage(text);
}

void RspServer::notifyOwner(int command, int result, const QString &comment)
{
    if (owner)
        sendReply(owner, command, result, comment);
}

QString RspServer::peerText(QWebSocket *socket) const
{
    return peerText(socket->peerAddress(), socket->peerPort());
}

QString RspServer::peerText(const QHostAddress &address, quint16 port)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2").arg(address.toString()).arg(port);
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

void RspServer::log(const QString &text) const
{
    // Each line gets a local time stamp such as 12:03:07.412.
    const QByteArray line = QStringLiteral("%1 %2\n")
                                .arg(QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")),
                                     text)
                                .toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    // Flushed per line, so each message appears at once.
    std::fflush(stderr);
}

void RspServer::debug(const QString &text) const
{
    // Debug lines only appear in verbose mode.
    if (isVerbose)
        log(text);
}
