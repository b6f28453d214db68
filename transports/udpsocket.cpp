#include "udpsocket.h"

#include "hostlookup.h"

#include <QNetworkDatagram>

UdpSocket::UdpSocket(QObject *parent)
    : QObject(parent)
{
    rxTimer.setSingleShot(true);
    rxTimer.setTimerType(Qt::PreciseTimer);   // a coarse timer may fire 5% early
    rxTimer.setInterval(1000);
    connect(&socket, &QUdpSocket::readyRead, this, &UdpSocket::onReadyRead);
    connect(&rxTimer, &QTimer::timeout, this, &UdpSocket::onRxTimedOut);
}

UdpSocket::~UdpSocket() = default;

void UdpSocket::setPeer(const QString &host, quint16 port)
{
    peerHost = host;
    peerAddress = QHostAddress(host);
    peerPort = port;
}

void UdpSocket::setRxTimeout(int ms)
{
    rxTimer.setInterval(ms);
}

void UdpSocket::start()
{
    if (socket.state() == QAbstractSocket::BoundState)
        return;
    // A host name becomes the one address that requests go to and replies
    // must come from.
    QString error;
    if (!lookUpHostAddress(peerHost, &peerAddress, &error)) {
        emit errorStarting(error);
        return;
    }
    // A socket that does not bind reports nothing; the engine's inactivity
    // limit notices.
    if (socket.bind(QHostAddress(QHostAddress::AnyIPv4), 0) && socket.localPort() != 0)
        emit started(socket.localPort());
}

void UdpSocket::finish()
{
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.close();
    emit finished();
}

void UdpSocket::writeData(const QByteArray &data)
{
    socket.writeDatagram(data, peerAddress, peerPort);
    rxTimer.start();
}

void UdpSocket::onReadyRead()
{
    while (socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket.receiveDatagram();
        if (!datagram.isValid())
            continue;
        // Only the peer's own replies count; anybody else's datagrams are dropped.
        if (datagram.senderAddress().isEqual(peerAddress, QHostAddress::ConvertV4MappedToIPv4)
            && datagram.senderPort() == peerPort) {
            rxTimer.stop();
            emit dataRead(datagram.data());
        }
    }
}

void UdpSocket::onRxTimedOut()
{
    emit errorRxTimeout();
}
