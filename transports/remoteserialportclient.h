#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <memory>

class QWebSocket;

// Client of a remote serial port server, reached over one WebSocket: JSON text
// commands with replies and notifications, serial data in binary messages
// (the protocol is in rspprotocol.h). Errors are the protocol's results.
// The command operations block while they process events, so the caller's
// timers and sockets keep running while they wait.
class RemoteSerialPortClient : public QObject
{
    Q_OBJECT

public:
    explicit RemoteSerialPortClient(QObject *parent = nullptr);
    ~RemoteSerialPortClient() override;

    bool connectToServer(const QUrl &url, int *error = nullptr, int timeout = 10000);
    void disconnectFromServer();

    bool openPort(const QJsonObject &portSettings, int *error = nullptr, int timeout = 10000);  // 2
    bool closePort(int *error = nullptr, int timeout = 10000);                                  // 3
    bool setHandlingParameters(const QJsonObject &parameters, int *error = nullptr,
                               int timeout = 10000);                                            // 5
    bool setUsageType(int usageType, int *error = nullptr, int timeout = 10000);                // 7

    // Query commands; the engine does not use them.
    bool getServerInfo(QJsonObject *reply, int *error = nullptr, int timeout = 10000);          // 1
    bool getPortInfo(QJsonObject *reply, int *error = nullptr, int timeout = 10000);            // 4
    bool getUsageType(int *usageType, int *error = nullptr, int timeout = 10000);               // 6

    QString lastMessage() const;

    static QString portSettingsText(const QJsonObject &portSettings);
    static QString usageTypeText(int usageType);
    static QString errorText(int error);   // the client's own codes -1..-8, else empty

signals:
    void bytesWritten(qlonglong bytes);
    void dataReceived(const QByteArray &dateTimeStamp, const QByteArray &data);
    void errorOccured(int error);

public slots:
    bool sendData(const QByteArray &data);
    bool sendData(const QByteArray &data, int txTimeout, int rxTimeout);

private slots:
    void onSocketStateChanged(QAbstractSocket::SocketState state);
    void onRsPortTextReceived(const QString &text);
    void onRsPortDataReceived(const QByteArray &data);
    void onTxTimerTimeout();
    void onRxTimerTimeout();

private:
    int waitForReply(int command, int timeout);
    int runCommand(int command, const QJsonObject &parameters, int timeout);
    void setLastMessageFor(int error);

    QWebSocket *socket = nullptr;
    bool connected = false;
    QTimer txTimer;
    QTimer rxTimer;
    int awaitedCommand = -1;
    int receivedCommand = -1;
    int result = 0;
    std::unique_ptr<QJsonObject> lastReply;
    QString lastMessageText;
};
