/*
 * Maps each UDP sender, by address and port, to its own device channel, and passes each datagram
 * straight through as one complete message, with no line timing. Replies come from the device
 * tagged by channel and are routed back through the reverse map. channelFor keeps both hashes and
 * the order list in step and bounds them at kMaxPeers.
 */
#include "udpfrontend.h"

#include "bootloaderdevice.h"

#include <QNetworkDatagram>

namespace {
// Senders remembered for routing replies; older ones are forgotten.
const int kMaxPeers = 64;
}

UdpFrontEnd::UdpFrontEnd(BootloaderDevice *device, QObject *parent)
    : QObject(parent), m_device(device)
{
    connect(&m_socket, &QUdpSocket::readyRead, this, &UdpFrontEnd::onReadyRead);
    connect(m_device, &BootloaderDevice::channelReplyReady, this, &UdpFrontEnd::onReplyReady);
}

UdpFrontEnd::~UdpFrontEnd()
{
    for (auto it = m_peerByChannel.cbegin(); it != m_peerByChannel.cend(); ++it)
        m_device->closeChannel(it.key());
}

bool UdpFrontEnd::start(const QHostAddress &address, quint16 port)
{
    if (!m_socket.bind(address, port)) {
        m_error = m_socket.errorString();
        return false;
    }
    return true;
}

int UdpFrontEnd::channelFor(const QHostAddress &address, quint16 port)
{
    // The key includes the port, so one host sending from two ports gets two channels.
    const QString key = address.toString() + QLatin1Char('#') + QString::number(port);
    auto it = m_channelByPeer.constFind(key);
    if (it != m_channelByPeer.constEnd())
        return it.value();
    // Once kMaxPeers senders are known, the earliest one seen loses its channel before a new
    // channel opens. The order is by first datagram, not by last use.
    if (m_peerOrder.size() >= kMaxPeers) {
        const QString oldest = m_peerOrder.takeFirst();
        const int channel = m_channelByPeer.take(oldest);
        m_peerByChannel.remove(channel);
        m_device->closeChannel(channel);
    }
    const int channel = m_device->openChannel();
    m_channelByPeer.insert(key, channel);
    m_peerByChannel.insert(channel, Peer{address, port});
    m_peerOrder.append(key);
    return channel;
}

void UdpFrontEnd::onReadyRead()
{
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram();
        if (!datagram.isValid())
            continue;
        const int channel = channelFor(datagram.senderAddress(), quint16(datagram.senderPort()));
        m_device->receiveOn(channel, datagram.data());
        m_device->endOfMessageOn(channel);
    }
}

void UdpFrontEnd::onReplyReady(int channel, const QByteArray &reply)
{
    auto it = m_peerByChannel.constFind(channel);
    // Replies for channels this object did not open, or for senders already forgotten, are
    // ignored.
    if (it == m_peerByChannel.constEnd())
        return;
    m_socket.writeDatagram(reply, it->address, it->port);
}
