#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QUdpSocket>

class BootloaderDevice;

// A device reached by UDP datagrams: each datagram is one message, and each
// reply goes back as one datagram to whoever sent the request.
class UdpFrontEnd : public QObject
{
    Q_OBJECT

public:
    explicit UdpFrontEnd(BootloaderDevice *device, QObject *parent = nullptr);
    ~UdpFrontEnd() override;

    bool start(const QHostAddress &address, quint16 port);
    QString errorString() const { return m_error; }
    QHostAddress localAddress() const { return m_socket.localAddress(); }
    quint16 localPort() const { return m_socket.localPort(); }

private slots:
    void onReadyRead();
    void onReplyReady(int channel, const QByteArray &reply);

private:
    struct Peer
    {
        QHostAddress address;
        quint16 port = 0;
    };

    int channelFor(const QHostAddress &address, quint16 port);

    BootloaderDevice *m_device;
    QUdpSocket m_socket;
    QHash<QString, int> m_channelByPeer;
    QHash<int, Peer> m_peerByChannel;
    QList<QString> m_peerOrder;   // oldest first, to forget senders beyond a bound
    QString m_error;
};
