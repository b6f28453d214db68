/*
 * Drives one link, either a local serial port, a TCP connection or a UDP peer, as a request and
 * reply port whose state is guarded by one mutex. start() opens the device that the settings name
 * and begins a 1 ms poll, also triggered by readyRead, that runs update(); finish() stops the poll
 * and closes the device. Writes go out at once unless a reception window is open; then they wait
 * in a bounded queue and leave on a poll where no reply is being collected. update() gathers bytes
 * into one reply, ends it on silence, at MaxReplySize or by the reception timeout, and emits it as
 * dataRead.
 */
#include "serialport.h"

#include "hostlookup.h"

#include <QDebug>
#include <QNetworkDatagram>
#include <QSerialPort>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

namespace {

// Lower-case hex without separators, used only to build debug lines.
QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

} // namespace

SerialPort::SerialPort(QObject *parent) : QObject(parent)
{
    // Both elapsed timers run from construction, so elapsed() has a starting point before a window
    // or a queued message first restarts them.
    txTimer.start();
    rxTimer.start();
}

SerialPort::~SerialPort()
{
    // The device is closed by finish(), in the worker thread.
    qDeleteAll(txQueue);
    // Queued messages are heap copies that the port owns, so they are deleted here and again in
    // start().
    txQueue.clear();
    rxBuffer.clear();
}

void SerialPort::setPortSettings(const PortSettings &newSettings)
{
    // Device fields take effect only in start(); while running, update() and send() still read
    // autoReconnect, host and port from these settings.
    QMutexLocker lock(&mutex);
    settings = newSettings;
}

PortSettings SerialPort::portSettings() const
{
    QMutexLocker lock(&mutex);
    return settings;
}

bool SerialPort::isRunning() const
{
    QMutexLocker lock(&mutex);
    return running;
}

bool SerialPort::isAlwaysListening() const
{
    QMutexLocker lock(&mutex);
    return alwaysListening;
}

void SerialPort::setAlwaysListening(bool on)
{
    QMutexLocker lock(&mutex);
    const bool wasOn = alwaysListening;
    alwaysListening = on;
    // Turning listening on opens a fresh window and drops any bytes already in rxBuffer.
    if (on)
        openWindow();
    else if (wasOn)
        rxActive = false; // a reply being collected is still ended by silence
}

bool SerialPort::isLeadingZeroDeleting() const
{
    QMutexLocker lock(&mutex);
    return leadingZeroDeleting;
}

void SerialPort::setLeadingZeroDeleting(bool on)
{
    QMutexLocker lock(&mutex);
    leadingZeroDeleting = on;
}

int SerialPort::silenceTime() const
{
    QMutexLocker lock(&mutex);
    return silence;
}

void SerialPort::setSilenceTime(int ms)
{
    QMutexLocker lock(&mutex);
    // Milliseconds of quiet after the last received byte that end a reply; update() ends it once
    // rxTimer.elapsed() reaches this value.
    silence = ms;
}

int SerialPort::txTimeout() const
{
    QMutexLocker lock(&mutex);
    return txLimit;
}

void SerialPort::setTxTimeout(int ms)
{
    QMutexLocker lock(&mutex);
    // Milliseconds a queued message may wait, counted from when it becomes the head of the queue,
    // and the write wait of a direct send.
    txLimit = ms;
}

int SerialPort::rxTimeout() const
{
    QMutexLocker lock(&mutex);
    return rxLimit;
}

void SerialPort::setRxTimeout(int ms)
{
    QMutexLocker lock(&mutex);
    // Milliseconds an open window may stay empty; update() times out only once elapsed exceeds it,
    // so 100 fires on the 101st millisecond or later.
    rxLimit = ms;
}

int SerialPort::cutOffLength() const
{
    QMutexLocker lock(&mutex);
    return cutOff;
}

void SerialPort::setCutOffLength(int bytes)
{
    QMutexLocker lock(&mutex);
    // Zero or less turns splitting off; otherwise each full piece of this many bytes is emitted as
    // soon as it is buffered.
    cutOff = bytes;
}

int SerialPort::maxTxQueue() const
{
    QMutexLocker lock(&mutex);
    return maxQueue;
}

void SerialPort::setMaxTxQueue(int messages)
{
    QMutexLocker lock(&mutex);
    // Compared with txQueue.size() before appending, so 0 makes every write during a window fail
    // with errorTxQueueFull.
    maxQueue = messages;
}

bool SerialPort::isPrintDebugEnabled() const
{
    QMutexLocker lock(&mutex);
    return printDebug;
}

void SerialPort::setPrintDebugEnabled(bool on)
{
    QMutexLocker lock(&mutex);
    printDebug = on;
}

void SerialPort::start()
{
    QMutexLocker lock(&mutex);
    // A second start() while running is ignored, leaving the open device and the queue untouched.
    if (running)
        return;

    switch (settings.kind) {
    case PortKind::Tcp: {
        tcpSocket = new QTcpSocket;
        tcpSocket->setReadBufferSize(MaxReplySize);
        tcpSocket->connectToHost(settings.host, settings.port, QIODevice::ReadWrite,
                                 QAbstractSocket::AnyIPProtocol);
        const QAbstractSocket::SocketState state = tcpSocket->state();
        bool failed = false;
        if (state == QAbstractSocket::UnconnectedState)
            // Refused or unusable at once. Only a reconnecting port may go on
            // without a connection; otherwise every request would just time out.
            failed = !settings.autoReconnect;
        else if (state != QAbstractSocket::ConnectedState)
            failed = !tcpSocket->waitForConnected(settings.connectTimeout);
        // On failure the socket is discarded and errorStarting is emitted with running still
        // false.
        if (failed) {
            const QString error = tcpSocket->errorString();
            tcpSocket->abort();
            tcpSocket->deleteLater();
            tcpSocket = nullptr;
            emit errorStarting(error);
            return;
        }
        device = tcpSocket;
        break;
    }
    case PortKind::Udp: {
        // The converter's name is looked up once, here: datagrams go to one
        // address, and only that address may answer.
        QString lookupError;
        if (!lookUpHostAddress(settings.host, &udpPeer, &lookupError)) {
            emit errorStarting(lookupError);
            return;
        }
        udpSocket = new QUdpSocket;
        // Bound on every local address at settings.localPort; datagrams from senders other than
        // udpPeer are dropped later in readNewData().
        if (!udpSocket->bind(QHostAddress::Any, settings.localPort)) {
            const QString error = udpSocket->errorString();
            udpSocket->deleteLater();
            udpSocket = nullptr;
            emit errorStarting(error);
            return;
        }
        device = udpSocket;
        break;
    }
    case PortKind::Serial: {
        serialPort = new QSerialPort;
        // By name, not through the port enumeration, which lists no
        // pseudo-terminals: "ttyUSB0", "/dev/ttyUSB0" and "/dev/pts/3" all work.
        serialPort->setPortName(settings.name);
        serialPort->setBaudRate(settings.baudRate, QSerialPort::AllDirections);
        // The casts take the settings' values to be QSerialPort's own enum values for data bits,
        // parity, stop bits and flow control.
        serialPort->setDataBits(static_cast<QSerialPort::DataBits>(settings.dataBits));
        serialPort->setParity(static_cast<QSerialPort::Parity>(settings.parity));
        serialPort->setStopBits(static_cast<QSerialPort::StopBits>(settings.stopBits));
        serialPort->setFlowControl(static_cast<QSerialPort::FlowControl>(settings.flowControl));
        serialPort->setReadBufferSize(MaxReplySize);
        if (!serialPort->open(QIODevice::ReadWrite)) {
            const QString error = serialPort->errorString();
            serialPort->deleteLater();
            serialPort = nullptr;
            emit errorStarting(error);
            return;
        }
        device = serialPort;
        break;
    }
    }

    isTcp = settings.kind == PortKind::Tcp;
    isUdp = settings.kind == PortKind::Udp;
    isNetwork = isTcp || isUdp;

    // The poll timer has no parent and lives in the thread that calls start(), so update() runs
    // there; finish() deletes it.
    updateTimer = new QTimer;
    connect(updateTimer, &QTimer::timeout, this, &SerialPort::update);
    updateTimer->start(1);
    // New bytes are also polled for as soon as the device has them, and the
    // polling then goes on every millisecond from there: a reply's silence is
    // timed from its last byte, not from the next tick after it, and ends on
    // the tick silenceTime after it rather than one tick later. Queued: the
    // device also signals from inside the blocking waits, with the lock held.
    connect(device, &QIODevice::readyRead, this, &SerialPort::update, Qt::QueuedConnection);

    // A restart drops anything queued or buffered from a previous run and restarts the reception
    // clock.
    qDeleteAll(txQueue);
    txQueue.clear();
    rxBuffer.clear();
    rxTimer.restart();

    running = true;
    // With always-listening on, the window is open from the start; otherwise only readData() opens
    // it.
    rxActive = alwaysListening;
    rxFresh = true;
    txSlotFree = true;
    emit started();
}

void SerialPort::finish()
{
    QMutexLocker lock(&mutex);
    // The null checks let finish() run after a failed start too; it still sets running false and
    // emits finished().
    if (updateTimer) {
        updateTimer->stop();
        updateTimer->deleteLater();
        updateTimer = nullptr;
    }
    if (device) {
        if (tcpSocket) {
            // Only a connected TCP socket is shut down gracefully, waiting up to 30 s for the
            // peer; one still connecting is just deleted.
            if (tcpSocket->state() == QAbstractSocket::ConnectedState) {
                tcpSocket->disconnectFromHost();
                if (tcpSocket->state() != QAbstractSocket::UnconnectedState)
                    tcpSocket->waitForDisconnected(30000);
            }
        } else if (udpSocket) {
            if (udpSocket->state() == QAbstractSocket::BoundState)
                udpSocket->close();
        } else if (serialPort) {
            serialPort->close();
        }
        // The typed pointers all alias device and are cleared with it.
        device->deleteLater();
        device = nullptr;
        serialPort = nullptr;
        tcpSocket = nullptr;
        udpSocket = nullptr;
    }
    running = false;
    emit finished();
}

void SerialPort::writeData(const QByteArray &data)
{
    QMutexLocker lock(&mutex);
    // A write on a port that is not running fails with errorPortNotOpened and is not queued.
    if (!running || !device) {
        emit errorPortNotOpened();
        return;
    }
    // An empty message reports zero bytes written without touching the device or the queue.
    if (data.isEmpty()) {
        emit bytesWritten(0);
        return;
    }
    if (rxActive) {
        if (txQueue.size() < maxQueue) {
            // txTimer times the head of the queue, so it restarts only when this message becomes
            // the head.
            if (txQueue.isEmpty())
                txTimer.restart();
            txQueue.append(new QByteArray(data));
            // printDebug is checked first so the hex string is built only when it will be printed.
            if (printDebug)
                debugLine(QStringLiteral("QUEUED  DATA %1").arg(hex(data)));
        } else {
            if (printDebug)
                qWarning().noquote() << QStringLiteral("TX QUEUE FULL");
            emit errorTxQueueFull();
        }
        return;
    }
    if (printDebug)
        debugLine(QStringLiteral("TX SEND DATA %1").arg(hex(data)));
    // A direct write clears the serial port's buffers first, dropping stale input before the
    // request goes out.
    send(data, txLimit, true);
}

void SerialPort::readData()
{
    QMutexLocker lock(&mutex);
    if (!running) {
        emit errorPortNotOpened();
        return;
    }
    openWindow();
}

void SerialPort::update()
{
    QMutexLocker lock(&mutex);
    // Nothing is polled while the window is closed and no reply is pending, so queued messages and
    // TCP reconnection also wait until a window opens.
    if (!device || (!rxActive && rxBuffer.isEmpty()))
        return;

    // A reconnect attempt blocks this poll for up to connectTimeout with the mutex held; if it
    // fails the poll ends and the next tick tries again.
    if (settings.autoReconnect && isTcp
        && tcpSocket->state() == QAbstractSocket::UnconnectedState) {
        tcpSocket->connectToHost(settings.host, settings.port, QIODevice::ReadWrite,
                                 QAbstractSocket::AnyIPProtocol);
        if (tcpSocket->state() != QAbstractSocket::ConnectedState
            && !tcpSocket->waitForConnected(settings.connectTimeout))
            return;
    }

    int count = 0;
    if (readNewData(count)) {
        if (printDebug)
            debugLine(QStringLiteral("RX %1 %2").arg(count, 9).arg(hex(rxBuffer)));
        // Leading zero bytes are stripped only from a reply's first chunk; if that chunk is all
        // zeros the buffer is left empty and zeros arriving later are kept.
        if (rxFresh && leadingZeroDeleting && !rxBuffer.isEmpty()) {
            int zeros = 0;
            while (zeros < rxBuffer.size() && rxBuffer.at(zeros) == '\0')
                ++zeros;
            rxBuffer.remove(0, zeros);
        }
        // Full pieces leave at once and only the remainder waits for silence: with cutOff 10 and
        // 25 bytes buffered, two 10-byte pieces are emitted and 5 bytes stay.
        if (cutOff > 0) {
            while (rxBuffer.size() >= cutOff) {
                emit dataRead(rxBuffer.left(cutOff));
                rxBuffer.remove(0, cutOff);
            }
        }
        rxFresh = false;
        // From the first byte until the reply ends or the window times out, txSlotFree stays
        // false, so no queued message is sent into the middle of a reply.
        txSlotFree = false;
        // The silence clock restarts on every chunk, so silence is measured from the reply's last
        // byte.
        rxTimer.restart();
        updateTimer->start(1);
        if (rxBuffer.size() < MaxReplySize) {
            expireQueued();
            return;
        }
        // The line does not go silent: the reply ends here.
        debugLine(QStringLiteral("RX  OVERFLOW"));
        endReply();
        sendQueued();
        expireQueued();
        return;
    }

    // An empty window past rxTimeout: a listening port just restarts the clock, any other closes
    // the window with errorRxTimeout; either way the slot opens for a queued message below.
    if (rxBuffer.isEmpty() && rxTimer.elapsed() > rxLimit) {
        debugLine(QStringLiteral("RX TIMED OUT"));
        if (alwaysListening) {
            rxTimer.restart();
        } else {
            emit errorRxTimeout();
            rxActive = false;
        }
        rxFresh = true;
        txSlotFree = true;
    } else if (!rxBuffer.isEmpty() && rxTimer.elapsed() >= silence) {
        // Bytes present and quiet for silenceTime end the reply.
        debugLine(QStringLiteral("RX   SILENCE"));
        endReply();
    } else if (!txSlotFree) {
        // While a reply is being collected, queued messages can only expire; none is sent.
        expireQueued();
        return;
    }
    // Reached after a timeout, after a finished reply, or on a quiet poll with the slot free.
    sendQueued();
    expireQueued();
}

void SerialPort::openWindow()
{
    rxBuffer.clear();
    rxTimer.restart();
    rxActive = true;
    rxFresh = true;
}

void SerialPort::endReply()
{
    // Both callers arrive with bytes in rxBuffer; a listening port then times the next reply from
    // now, any other closes its window.
    emit dataRead(rxBuffer);
    rxBuffer.clear();
    if (alwaysListening)
        rxTimer.restart();
    else
        rxActive = false;
    rxFresh = true;
    txSlotFree = true;
}

bool SerialPort::send(const QByteArray &data, int waitMs, bool discardBuffers)
{
    // Only direct writes clear the buffers; queued sends pass false and leave them as they are.
    if (serialPort && discardBuffers) {
        serialPort->clear(QSerialPort::AllDirections);
        // A read buffer that was full (a device that kept sending while no
        // window was open) has stopped the port's reading, and emptying it
        // does not start it again; a read of nothing from the empty buffer
        // does.
        char none = 0;
        serialPort->read(&none, 0);
    }
    // A datagram goes to the address looked up in start() at settings.port; TCP and UDP writes
    // count as written at once, since only a serial port waits below.
    if (udpSocket)
        udpSocket->writeDatagram(data, udpPeer, settings.port);
    else
        device->write(data);
    // On a serial port, a write not finished within waitMs reports errorTxTimeout and no
    // bytesWritten.
    if (serialPort && !serialPort->waitForBytesWritten(waitMs)) {
        debugLine(QStringLiteral("TX TIMED OUT"));
        emit errorTxTimeout();
        return false;
    }
    if (printDebug)
        debugLine(QStringLiteral("TX %1").arg(data.size(), 9));
    emit bytesWritten(data.size());
    return true;
}

void SerialPort::sendQueued()
{
    if (!txQueue.isEmpty()) {
        QByteArray *message = txQueue.takeFirst();
        // The head's wait counts against txLimit: with txLimit 500 and 200 ms waited it is sent
        // with a 300 ms wait; after 500 ms or more it is dropped with errorTxTimeout.
        const qint64 remaining = txLimit - txTimer.elapsed();
        if (printDebug)
            debugLine(QStringLiteral("TX SEND DATA %1").arg(hex(*message)));
        if (remaining <= 0) {
            debugLine(QStringLiteral("TX EXPIRED"));
            emit errorTxTimeout();
        } else {
            send(*message, static_cast<int>(remaining), false);
        }
        // The next message's wait starts now that it is the head.
        if (!txQueue.isEmpty())
            txTimer.restart();
        delete message;
    }
    // Set even when nothing was queued: a listening port then holds later messages until the next
    // reply ends or rxTimeout passes, one message per turn; any other port may send the next
    // message on the next poll.
    txSlotFree = !alwaysListening;
}

void SerialPort::expireQueued()
{
    // At most one expired message is dropped per call, and the next one's age counts from its own
    // promotion to head.
    if (!txQueue.isEmpty() && txTimer.elapsed() > txLimit) {
        delete txQueue.takeFirst();
        if (!txQueue.isEmpty())
            txTimer.restart();
        emit errorTxTimeout();
    }
}

// count receives the bytes added, and true means something was accepted, which in update()
// restarts the silence clock.
bool SerialPort::readNewData(int &count)
{
    count = 0;
    if (udpSocket) {
        bool accepted = false;
        // Datagrams that keep coming are left for the next poll once the
        // reply is full.
        while (rxBuffer.size() < MaxReplySize && udpSocket->hasPendingDatagrams()) {
            const QNetworkDatagram datagram = udpSocket->receiveDatagram();
            // Only the converter may answer; anyone else's datagram is dropped
            // unread, so it can neither end nor feed a reply.
            if (!datagram.senderAddress().isEqual(udpPeer,
                                                  QHostAddress::ConvertV4MappedToIPv4))
                continue;
            rxBuffer.append(datagram.data());
            count += datagram.data().size();
            accepted = true;
        }
        return accepted;
    }
    if (device->bytesAvailable() <= 0)
        return false;
    // The read is capped at the room left below MaxReplySize: with 100 bytes of room, at most 100
    // are read and the rest waits in the device.
    const QByteArray bytes = device->read(MaxReplySize - rxBuffer.size());
    rxBuffer.append(bytes);
    count = bytes.size();
    return true;
}

void SerialPort::debugLine(const QString &text) const
{
    // Every debug line, the overflow and timeout notices included, is printed only when printDebug
    // is on.
    if (printDebug)
        qDebug().noquote() << text;
}
