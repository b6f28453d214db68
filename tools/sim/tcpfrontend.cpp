/*
 * Accepts TCP connections and gives the current client its own StreamChannel. The channel is
 * created on connect and deleted on disconnect, so each client starts with a fresh device channel
 * and no leftover line timing. Socket data goes into the channel, and paced replies come back
 * through onBytesToSend to the socket.
 */
#include "tcpfrontend.h"

#include "bootloaderdevice.h"
#include "streamchannel.h"

TcpFrontEnd::TcpFrontEnd(BootloaderDevice *device, const LinePacer::Settings &line,
                         int silenceTime, QObject *parent)
    : QObject(parent), m_device(device), m_line(line), m_silenceTime(silenceTime)
{
    connect(&m_server, &QTcpServer::newConnection, this, &TcpFrontEnd::onNewConnection);
}

TcpFrontEnd::~TcpFrontEnd()
{
    if (m_client) {
        // Detaching first keeps the disconnected signal from abort out of onDisconnected while
        // this object is being destroyed.
        m_client->disconnect(this);
        m_client->abort();
    }
    delete m_stream;
}

bool TcpFrontEnd::start(const QHostAddress &address, quint16 port)
{
    if (!m_server.listen(address, port)) {
        m_error = m_server.errorString();
        return false;
    }
    return true;
}

void TcpFrontEnd::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // A connection that arrives while a client is served is closed at once.
        if (m_client) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_client = socket;
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_stream = new StreamChannel(m_device, m_line, m_silenceTime, this);
        connect(m_stream, &StreamChannel::bytesToSend, this, &TcpFrontEnd::onBytesToSend);
        connect(socket, &QTcpSocket::readyRead, this, &TcpFrontEnd::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &TcpFrontEnd::onDisconnected);
    }
}

void TcpFrontEnd::onReadyRead()
{
    if (m_client && m_stream)
        m_stream->onBytesReceived(m_client->readAll());
}

void TcpFrontEnd::onDisconnected()
{
    QTcpSocket *socket = qobject_cast<QTcpSocket *>(sender());
    // Disconnects of sockets that are no longer the current client are ignored.
    if (socket != m_client)
        return;
    delete m_stream;
    m_stream = nullptr;
    m_client = nullptr;
    socket->deleteLater();
}

void TcpFrontEnd::onBytesToSend(const QByteArray &bytes)
{
    if (m_client)
        m_client->write(bytes);
}
