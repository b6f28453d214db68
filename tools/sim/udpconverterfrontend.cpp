/*
 * Treats one bound UDP socket as a serial-to-network converter. Every datagram's payload, whoever
 * sent it, goes into the single StreamChannel, so pieces from different senders join one byte
 * stream. The device's paced replies go to the most recent sender.
 */
#include "udpconverterfrontend.h"

#include "streamchannel.h"

#include <QNetworkDatagram>

UdpConverterFrontEnd::UdpConverterFrontEnd(BootloaderDevice *device,
                                           const LinePacer::Settings &line, int silenceTime,
                                           QObject *parent)
    : QObject(parent), m_stream(new StreamChannel(device, line, silenceTime, this))
{
    connect(&m_socket, &QUdpSocket::readyRead, this, &UdpConverterFrontEnd::onReadyRead);
    connect(m_stream, &StreamChannel::bytesToSend, this, &UdpConverterFrontEnd::onBytesToSend);
}

bool UdpConverterFrontEnd::start(const QHostAddress &address, quint16 port)
{
    if (!m_socket.bind(address, port)) {
        m_error = m_socket.errorString();
        return false;
    }
    return true;
}

void UdpConverterFrontEnd::onReadyRead()
{
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram();
        if (!datagram.isValid())
            continue;
        m_peerAddress = datagram.senderAddress();
        m_peerPort = quint16(datagram.senderPort());
        m_stream->onBytesReceived(datagram.data());
    }
}

void UdpConverterFrontEnd::onBytesToSend(const QByteArray &bytes)
{
    // Port 0 means no datagram has come in yet, so there is nowhere to reply and the bytes are
    // dropped.
    if (m_peerPort != 0)
        m_socket.writeDatagram(bytes, m_peerAddress, m_peerPort);
}
