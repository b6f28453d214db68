#pragma once

#include "linepacer.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

class BootloaderDevice;
class StreamChannel;

// A serial-to-network converter in TCP server mode: one client at a time
// gets the device's byte stream; further clients are turned away while it
// is connected.
class TcpFrontEnd : public QObject
{
    Q_OBJECT

public:
    TcpFrontEnd(BootloaderDevice *device, const LinePacer::Settings &line, int silenceTime,
                QObject *parent = nullptr);
    ~TcpFrontEnd() override;

    bool start(const QHostAddress &address, quint16 port);
    QString errorString() const { return m_error; }
    QHostAddress localAddress() const { return m_server.serverAddress(); }
    quint16 localPort() const { return m_server.serverPort(); }

private slots:
    void onNewConnection();
    void onReadyRead();
    void onDisconnected();
    void onBytesToSend(const QByteArray &bytes);

private:
    BootloaderDevice *m_device;
    LinePacer::Settings m_line;
    int m_silenceTime;
    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    StreamChannel *m_stream = nullptr;
    QString m_error;
};
