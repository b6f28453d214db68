/*
 * Client of a remote serial port server over a WebSocket: JSON text messages carry commands and
 * replies, and binary messages carry the port's data. Commands run synchronously. runCommand sends
 * one, and waitForReply spins the event loop until onRsPortTextReceived or onSocketStateChanged
 * sets receivedCommand to the awaited command, or the timeout passes. An awaitedCommand of -1
 * means nothing is waiting, and incoming messages then become signals. Outcome 0 is success; other
 * outcomes are the client's Result codes or the server's result code, with lastMessageText holding
 * the text to show.
 */
#include "remoteserialportclient.h"

#include "rspprotocol.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketProtocol>

using namespace RspProtocol;

RemoteSerialPortClient::RemoteSerialPortClient(QObject *parent) : QObject(parent)
{
    // Single shot: each timed sendData arms each timer once for that send.
    txTimer.setSingleShot(true);
    rxTimer.setSingleShot(true);
    // A coarse timer may fire 5% early, well before the server had its time.
    txTimer.setTimerType(Qt::PreciseTimer);
    rxTimer.setTimerType(Qt::PreciseTimer);
    connect(&txTimer, &QTimer::timeout, this, &RemoteSerialPortClient::onTxTimerTimeout);
    connect(&rxTimer, &QTimer::timeout, this, &RemoteSerialPortClient::onRxTimerTimeout);
}

RemoteSerialPortClient::~RemoteSerialPortClient()
{
    lastReply.reset();
    disconnectFromServer();
}

QString RemoteSerialPortClient::errorText(int error)
{
    switch (error) {
    case ResultInvalidUrl:
        return QStringLiteral("Invalid URL.");
    case ResultAlreadyConnected:
        return QStringLiteral("Already connected to RSP server.");
    case ResultNotConnected:
        return QStringLiteral("Not connected to RSP server.");
    case ResultCommandNotSent:
        return QStringLiteral("Unable to send RSP command message.");
    case ResultDataNotSent:
        return QStringLiteral("Unable to send RSP data message.");
    case ResultWrongResponse:
        return QStringLiteral("Wrong response message received from RSP server.");
    case ResultTimedOut:
        return QStringLiteral("Timed out, RSP server is not responding.");
    case ResultMessageTooLarge:
        return QStringLiteral("Message from RSP server exceeds %1 bytes; connection closed.")
            .arg(MaxServerMessageSize);
    default:
        // Codes without a text here, such as the server's own, give an empty string, which
        // setLastMessageFor ignores.
        return QString();
    }
}

QString RemoteSerialPortClient::usageTypeText(int usageType)
{
    switch (usageType) {
    case UsageNoAccess:
        return QStringLiteral("no access (port occupied)");
    case UsageReceiving:
        return QStringLiteral("receiving only");
    case UsageSendingReceiving:
        return QStringLiteral("sending and receiving");
    case UsagePortOwner:
        return QStringLiteral("port owner");
    default:
        return QStringLiteral("unknown");
    }
}

QString RemoteSerialPortClient::portSettingsText(const QJsonObject &portSettings)
{
    const QString name = portSettings.value(KeyPortName).toString();
    // A converter on the network has no line settings of ours to show; a
    // device path is a local port whatever colons it holds.
    QString host;
    quint16 port = 0;
    quint16 localPort = 0;
    // Tcp and Udp names come back exactly as given.
    if (parsePortName(name, host, port, localPort) != PortKind::Serial)
        return name;

    const int baudRate = portSettings.value(KeyBaudRate).toInt(0);
    const int dataBits = portSettings.value(KeyDataBits).toInt(-1);
    const int parity = portSettings.value(KeyParity).toInt(-1);
    const int stopBits = portSettings.value(KeyStopBits).toInt(-1);

    const QString unknown = QStringLiteral("?");
    QString parityText = unknown;
    // The numbers follow QSerialPort's enums: parity 0 none, 2 even, 3 odd; stop bits 3 is one and
    // a half.
    if (parity == 0)
        parityText = QStringLiteral("N");
    else if (parity == 2)
        parityText = QStringLiteral("E");
    else if (parity == 3)
        parityText = QStringLiteral("O");
    QString stopText = unknown;
    if (stopBits == 1)
        stopText = QStringLiteral("1");
    else if (stopBits == 2)
        stopText = QStringLiteral("2");
    else if (stopBits == 3)
        stopText = QStringLiteral("1.5");

    // For example, port ttyUSB0 at 115200 baud, 8 data bits, even parity and one stop bit gives
    // "ttyUSB0 115200-8-E-1", and a missing field shows as "?".
    return QStringLiteral("%1 %2-%3-%4-%5")
        .arg(name,
             baudRate > 0 ? QString::number(baudRate) : unknown,
             dataBits != -1 ? QString::number(dataBits) : unknown,
             parityText, stopText);
}

QString RemoteSerialPortClient::lastMessage() const
{
    return lastMessageText;
}

void RemoteSerialPortClient::setLastMessageFor(int error)
{
    const QString text = errorText(error);
    if (!text.isEmpty())
        lastMessageText = text;
}

bool RemoteSerialPortClient::connectToServer(const QUrl &url, int *error, int timeout)
{
    int outcome = 0;
    // Only one socket at a time; disconnectFromServer has to run before a new connection.
    if (socket) {
        outcome = ResultAlreadyConnected;
    } else if (!url.isValid()) {
        outcome = ResultInvalidUrl;
    }
    if (outcome != 0) {
        setLastMessageFor(outcome);
        if (error)
            *error = outcome;
        return false;
    }

    // The socket has no parent; disconnectFromServer deletes it with deleteLater.
    socket = new QWebSocket(QString(), QWebSocketProtocol::Version13, nullptr);
    // A server that sends without end must not fill the memory: past the
    // limit the socket closes the connection itself, with close code 1009.
    socket->setMaxAllowedIncomingFrameSize(MaxServerMessageSize);
    socket->setMaxAllowedIncomingMessageSize(MaxServerMessageSize);
    connect(socket, &QWebSocket::stateChanged, this, &RemoteSerialPortClient::onSocketStateChanged);
    connect(socket, &QWebSocket::textMessageReceived, this,
            &RemoteSerialPortClient::onRsPortTextReceived);
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            &RemoteSerialPortClient::onRsPortDataReceived);
    socket->open(url);

    // CommandConnect is never sent. onSocketStateChanged answers it once the socket reaches the
    // connected or unconnected state.
    outcome = waitForReply(CommandConnect, timeout);
    if (outcome != 0)
        setLastMessageFor(outcome);
    if (error)
        *error = outcome;
    // This replaces any text set above, so after a connection attempt the message is always one of
    // these two.
    lastMessageText = connected ? QStringLiteral("Successfully connected to RSP server.")
                                : QStringLiteral("Unable to connect to RSP server.");
    return outcome == 0;
}

void RemoteSerialPortClient::disconnectFromServer()
{
    connected = false;
    if (!socket)
        return;
    // A socket on its way out must not touch the state of a later connection.
    disconnect(socket, nullptr, this, nullptr);
    const QAbstractSocket::SocketState state = socket->state();
    // A connected socket gets a normal close handshake, and one still connecting is aborted.
    if (state != QAbstractSocket::UnconnectedState) {
        if (state == QAbstractSocket::ConnectedState)
            socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        else
            socket->abort();
    }
    socket->deleteLater();
    socket = nullptr;
}

int RemoteSerialPortClient::waitForReply(int command, int timeout)
{
    lastReply.reset();
    // The result starts as a timeout, and the handlers overwrite it together with receivedCommand.
    result = ResultTimedOut;
    awaitedCommand = command;
    receivedCommand = -1;
    QElapsedTimer clock;
    clock.start();
    bool isAnswered = true;
    // Events are processed inside the wait so socket signals reach the handlers. Other queued work
    // of this thread can run here too.
    while (receivedCommand != awaitedCommand) {
        if (clock.elapsed() >= timeout) {
            isAnswered = false;
            break;
        }
        QCoreApplication::processEvents();
        // The 1 ms sleep keeps the loop from spinning a core, so the timeout is checked in roughly
        // millisecond steps.
        QThread::msleep(1);
    }
    const int outcome = isAnswered ? result : int(ResultTimedOut);
    // With these reset, later text messages are treated as notifications again.
    awaitedCommand = -1;
    receivedCommand = -1;
    return outcome;
}

int RemoteSerialPortClient::runCommand(int command, const QJsonObject &parameters, int timeout)
{
    int outcome = ResultNotConnected;
    if (socket && connected) {
        QJsonObject message = parameters;
        // The command key always carries this command, even when the parameters held one of their
        // own.
        message.remove(KeyCommand);
        message.insert(KeyCommand, command);
        const QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact);
        const qint64 sent = socket->sendTextMessage(QString::fromUtf8(text));
        // A partial send counts as not sent, and no wait follows.
        outcome = sent == text.size() ? waitForReply(command, timeout) : int(ResultCommandNotSent);
    }
    // Codes of the server's own keep its comment as the text.
    if (outcome != 0)
        setLastMessageFor(outcome);
    return outcome;
}

namespace {

// Stores the outcome where the caller asked for it and turns it into the boolean result.
bool finishOperation(int outcome, int *error)
{
    if (error)
        *error = outcome;
    return outcome == 0;
}

} // namespace

bool RemoteSerialPortClient::openPort(const QJsonObject &portSettings, int *error, int timeout)
{
    const int outcome = runCommand(CommandOpenPort, portSettings, timeout);
    return finishOperation(outcome, error);
}

bool RemoteSerialPortClient::closePort(int *error, int timeout)
{
    const int outcome = runCommand(CommandClosePort, QJsonObject(), timeout);
    return finishOperation(outcome, error);
}

bool RemoteSerialPortClient::setHandlingParameters(const QJsonObject &parameters, int *error,
                                                   int timeout)
{
    const int outcome = runCommand(CommandSetHandlingParameters, parameters, timeout);
    return finishOperation(outcome, error);
}

bool RemoteSerialPortClient::setUsageType(int usageType, int *error, int timeout)
{
    QJsonObject parameters;
    parameters.insert(KeyUsageType, usageType);
    const int outcome = runCommand(CommandSetUsageType, parameters, timeout);
    return finishOperation(outcome, error);
}

bool RemoteSerialPortClient::getServerInfo(QJsonObject *reply, int *error, int timeout)
{
    const int outcome = runCommand(CommandServerInfo, QJsonObject(), timeout);
    // waitForReply cleared lastReply before waiting, so only the reply to this command can be
    // copied here.
    if (outcome == 0 && lastReply && reply)
        *reply = *lastReply;
    return finishOperation(outcome, error);
}

bool RemoteSerialPortClient::getPortInfo(QJsonObject *reply, int *error, int timeout)
{
    const int outcome = runCommand(CommandPortInfo, QJsonObject(), timeout);
    if (outcome == 0 && lastReply && reply)
        *reply = *lastReply;
    return finishOperation(outcome, error);
}

bool RemoteSerialPortClient::getUsageType(int *usageType, int *error, int timeout)
{
    const int outcome = runCommand(CommandGetUsageType, QJsonObject(), timeout);
    if (outcome == 0 && lastReply && usageType)
        *usageType = lastReply->value(KeyUsageType).toInt(-1);
    return finishOperation(outcome, error);
}

bool RemoteSerialPortClient::sendData(const QByteArray &data)
{
    // A data send has no reply to wait for, so failures also go out as errorOccured.
    if (!connected || !socket) {
        setLastMessageFor(ResultNotConnected);
        emit errorOccured(ResultNotConnected);
        return false;
    }
    const qint64 sent = socket->sendBinaryMessage(data);
    // Only a message sent whole counts as sent.
    if (sent < data.size()) {
        setLastMessageFor(ResultDataNotSent);
        emit errorOccured(ResultDataNotSent);
        return false;
    }
    return true;
}

bool RemoteSerialPortClient::sendData(const QByteArray &data, int txTimeout, int rxTimeout)
{
    if (!sendData(data))
        return false;
    // Restarting both drops the deadlines of an earlier send. txTimer waits for the server's
    // bytes-written notification, and rxTimer waits for any incoming data.
    txTimer.stop();
    rxTimer.stop();
    txTimer.start(txTimeout);
    rxTimer.start(rxTimeout);
    return true;
}

void RemoteSerialPortClient::onSocketStateChanged(QAbstractSocket::SocketState state)
{
    // The connected flag follows every state change, so runCommand and sendData see a dropped link
    // at once.
    connected = state == QAbstractSocket::ConnectedState;
    // During connectToServer, the connected state means success and the unconnected state means
    // failure; the states in between keep the wait going.
    if (awaitedCommand == CommandConnect
        && (state == QAbstractSocket::ConnectedState
            || state == QAbstractSocket::UnconnectedState)) {
        receivedCommand = CommandConnect;
        result = connected ? 0 : int(ResultNotConnected);
        return;
    }
    // The socket closed the connection over a message beyond the limit: no
    // answer can come any more, so the caller learns it now rather than by
    // a time-out.
    if (state == QAbstractSocket::UnconnectedState && socket
        && socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData) {
        txTimer.stop();
        rxTimer.stop();
        setLastMessageFor(ResultMessageTooLarge);
        // A waiting command gets the error as its result; otherwise the error goes out as a
        // signal.
        if (awaitedCommand != -1) {
            receivedCommand = awaitedCommand;
            result = ResultMessageTooLarge;
        } else {
            emit errorOccured(ResultMessageTooLarge);
        }
    }
}

void RemoteSerialPortClient::onRsPortTextReceived(const QString &text)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    const QJsonObject reply = document.object();
    // A reply has to be a JSON object holding both the command and result keys.
    const bool isWellFormed = parseError.error == QJsonParseError::NoError && document.isObject()
        && reply.contains(KeyCommand) && reply.contains(KeyResult);
    if (!isWellFormed) {
        setLastMessageFor(ResultWrongResponse);
        if (awaitedCommand != -1) {
            receivedCommand = awaitedCommand;
            result = ResultWrongResponse;
        } else {
            emit errorOccured(ResultWrongResponse);
        }
        return;
    }

    const int command = reply.value(KeyCommand).toInt(0);
    const int code = reply.value(KeyResult).toInt(0);

    if (awaitedCommand == -1) {
        // With nothing awaited, only notifications are accepted.
        if (!isNotification(command)) {
            setLastMessageFor(ResultWrongResponse);
            emit errorOccured(ResultWrongResponse);
            return;
        }
        // A positive result in a notification is the number of bytes written to the port, and it
        // ends the tx wait.
        if (code >= 1) {
            txTimer.stop();
            emit bytesWritten(code);
            return;
        }
    } else if (command != awaitedCommand) {
        // A reply to some other command is dropped, comment and all, while the wait goes on.
        return;
    }

    lastMessageText = reply.value(KeyComment).toString();

    if (awaitedCommand != -1) {
        receivedCommand = awaitedCommand;
        result = code;
    } else if (code != 0) {
        emit errorOccured(code);
    }

    // Only successful info replies are kept, for the getter that waited on them to read.
    if (code == 0
        && (command == CommandServerInfo || command == CommandPortInfo
            || command == CommandGetUsageType))
        lastReply.reset(new QJsonObject(reply));
}

void RemoteSerialPortClient::onRsPortDataReceived(const QByteArray &data)
{
    // Any incoming data ends the rx wait; txTimer keeps running.
    rxTimer.stop();
    // Data that begins with the stamp tag carries the server's time stamp in its first StampSize
    // bytes. Other data is stamped with the client's current UTC time.
    if (data.size() >= StampSize && data.startsWith(StampTag)) {
        emit dataReceived(data.left(StampSize), data.mid(StampSize));
        return;
    }
    emit dataReceived(RspProtocol::dateTimeStamp(QDateTime::currentDateTimeUtc()), data);
}

void RemoteSerialPortClient::onTxTimerTimeout()
{
    // Each timer stops the other when it expires, so one send reports at most one timeout.
    rxTimer.stop();
    setLastMessageFor(ResultTimedOut);
    emit errorOccured(ResultTimedOut);
}

void RemoteSerialPortClient::onRxTimerTimeout()
{
    // This stops txTimer for the same reason: one timeout per send.
    txTimer.stop();
    setLastMessageFor(ResultTimedOut);
    emit errorOccured(ResultTimedOut);
}
