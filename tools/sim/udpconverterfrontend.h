#pragma once

#include "linepacer.h"

#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>

class BootloaderDevice;
class StreamChannel;

// A serial-to-network converter in UDP mode: the datagrams it receives are
// just pieces of the line's byte stream, and what the device sends goes to
// the address and port that sent to it last.
class UdpConverterFrontEnd : public QObject
{
    Q_OBJECT

public:
    UdpConverterFrontEnd(BootloaderDevice *device, const LinePacer::Settings &line,
                         int silenceTime, QObject *parent = nullptr);

    bool start(const QHostAddress &address, quint16 port);
    QString errorString() const { return m_error; }
    QHostAddress localAddress() const { return m_socket.localAddress(); }
    quint16 localPort() const { return m_socket.localPort(); }

private slots:
    void onReadyRead();
    void onBytesToSend(const QByteArray &bytes);

private:
    QUdpSocket m_socket;
    StreamChannel *m_stream;
    QHostAddress m_peerAddress;
    quint16 m_peerPort = 0;
    QString m_error;
};
