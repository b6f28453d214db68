/*
 * Sets up, configures, opens and closes the one transport that transport() picks. A local serial
 * port is a worker on its own thread and a UDP socket runs on queued connections; both report back
 * through signals. The remote serial port client is driven by blocking calls with time-outs. Open
 * and close finish the matching step: the signal handlers do it for local and UDP, and the call
 * itself does it for remote. The error handlers clear busy and set result, so the run can see the
 * failure. Several handlers also decide whether a failed remote run may resume.
 */
#include "wrenuploaderserial.h"

#include "enginelog.h"
#include "remoteserialportclient.h"
#include "rspprotocol.h"
#include "serialport.h"
#include "udpsocket.h"

#include <QJsonObject>
#include <QThread>
#include <QUrl>

void WrenUploaderSerial::setPortSettings(const PortSettings &settings, int x)
{
    portSettings = settings;
    extendTimeouts = x;
    updateHandlingParameters();
}

// Starts again from the sets in limits each time, so repeated calls do not add up. With x = 2 on a
// network converter, a silence time of 10 and an rx time-out of 200 become 10 * 3 + 50 * 3 = 180
// and 200 + 100 * 2 + 500 * 3 = 1900.
void WrenUploaderSerial::updateHandlingParameters()
{
    const int x = extendTimeouts;
    // Every kind other than a local serial port counts as a network converter.
    const bool isNetwork = portSettings.kind != PortKind::Serial;
    bootParameters = limits.bootParameters;
    mainParameters = limits.mainParameters;
    longParameters = limits.longParameters;
    for (HandlingParameters *set : {&bootParameters, &mainParameters, &longParameters}) {
        set->silenceTime *= x + 1;
        set->rxTimeout += limits.extendRxStep * x;
        if (isNetwork) {
            // A converter on the network adds its own latency and buffering.
            set->silenceTime += limits.networkSilence * (x + 1);
            set->rxTimeout += limits.networkRxTimeout * (x + 1);
        }
    }
}

HandlingParameters WrenUploaderSerial::handlingParameters(const QString &label) const
{
    // Any label other than "boot" or "long" yields the main set.
    if (label == QLatin1String("boot"))
        return bootParameters;
    if (label == QLatin1String("long"))
        return longParameters;
    return mainParameters;
}

WrenUploaderSerial::Transport WrenUploaderSerial::transport() const
{
    // A remote server URL takes precedence over a UDP host; with neither, the local serial port is
    // used.
    if (!rspsUrl.isEmpty())
        return Transport::Remote;
    if (!udpHost.isEmpty())
        return Transport::Udp;
    return Transport::Local;
}

bool WrenUploaderSerial::preparePort()
{
    switch (transport()) {
    case Transport::Local: {
        const QJsonObject settings = RspProtocol::portSettingsObject(portSettings);
        logInfo(QStringLiteral("Preparing local serial port (%1)...")
                    .arg(RemoteSerialPortClient::portSettingsText(settings)));
        // A transport object that already exists makes this return false without setting a result.
        if (serialPort)
            return false;
        auto *thread = new QThread;
        serialPort = new SerialPort;
        SerialPort *worker = serialPort;
        worker->moveToThread(thread);
        worker->setPortSettings(portSettings);
        worker->setPrintDebugEnabled(printDebug);
        // The thread starts only when startPort is emitted; its started signal then starts the
        // worker inside it.
        connect(this, &WrenUploaderSerial::startPort, thread, [thread] { thread->start(); });
        connect(thread, &QThread::started, worker, &SerialPort::start);
        connect(worker, &SerialPort::started, this, &WrenUploaderSerial::onLocalPortStarted);
        connect(worker, &SerialPort::errorStarting, this, &WrenUploaderSerial::onLocalPortErrorStarting);
        // The teardown chain runs as follows. stopPort finishes the worker, and finished deletes
        // it. The worker's destruction quits the thread, the thread deletes itself once finished,
        // and its destruction calls onLocalPortFinished. That handler completes the close step.
        connect(this, &WrenUploaderSerial::stopPort, worker, &SerialPort::finish);
        connect(worker, &SerialPort::finished, worker, &QObject::deleteLater);
        connect(worker, &QObject::destroyed, thread, &QThread::quit);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        connect(thread, &QObject::destroyed, this, &WrenUploaderSerial::onLocalPortFinished);
        connect(this, qOverload<const QByteArray &>(&WrenUploaderSerial::sendData), worker,
                &SerialPort::writeData);
        connect(this, &WrenUploaderSerial::recvData, worker, &SerialPort::readData);
        connect(worker, &SerialPort::dataRead, this, &WrenUploaderSerial::onLocalPortDataRead);
        connect(worker, &SerialPort::errorTxTimeout, this, &WrenUploaderSerial::onLocalPortErrorTxTimeout);
        connect(worker, &SerialPort::errorRxTimeout, this, &WrenUploaderSerial::onLocalPortErrorRxTimeout);
        return true;
    }
    case Transport::Udp: {
        logInfo(QStringLiteral("Preparing UDP socket (%1:%2)...").arg(udpHost, QString::number(udpPort)));
        if (udpSocket)
            return false;
        udpSocket = new UdpSocket;
        UdpSocket *socket = udpSocket;
        socket->setPeer(udpHost, quint16(udpPort));
        // The socket lives on this thread. Queued connections make each exchange with it run from
        // the event loop and not inside the emitting call.
        const auto queued = Qt::QueuedConnection;
        connect(this, &WrenUploaderSerial::startPort, socket, &UdpSocket::start, queued);
        connect(socket, &UdpSocket::started, this, &WrenUploaderSerial::onUdpSocketStarted, queued);
        connect(socket, &UdpSocket::errorStarting, this, &WrenUploaderSerial::onUdpSocketErrorStarting,
                queued);
        connect(this, &WrenUploaderSerial::stopPort, socket, &UdpSocket::finish, queued);
        connect(socket, &UdpSocket::finished, socket, &QObject::deleteLater, queued);
        connect(socket, &QObject::destroyed, this, &WrenUploaderSerial::onUdpSocketFinished, queued);
        connect(this, qOverload<const QByteArray &>(&WrenUploaderSerial::sendData), socket,
                &UdpSocket::writeData, queued);
        // UDP answers and Rx time-outs share the local serial port's handlers; the socket has no
        // Tx time-out signal.
        connect(socket, &UdpSocket::dataRead, this, &WrenUploaderSerial::onLocalPortDataRead, queued);
        connect(socket, &UdpSocket::errorRxTimeout, this, &WrenUploaderSerial::onLocalPortErrorRxTimeout,
                queued);
        return true;
    }
    case Transport::Remote:
        break;
    }

    logInfo(QStringLiteral("Preparing remote serial port on server (%1)...").arg(rspsUrl));
    if (remotePort)
        return false;
    remotePort = new RemoteSerialPortClient;
    connect(this, qOverload<const QByteArray &, int, int>(&WrenUploaderSerial::sendData), remotePort,
            qOverload<const QByteArray &, int, int>(&RemoteSerialPortClient::sendData));
    connect(remotePort, &RemoteSerialPortClient::dataReceived, this,
            &WrenUploaderSerial::onRemotePortDataReceived);
    connect(remotePort, &RemoteSerialPortClient::errorOccured, this,
            &WrenUploaderSerial::onRemotePortErrorOccured);

    // Connect, take the port-owner role, then close the port; each call blocks for up to the
    // command limit. The first failure sets the exit code: 6 for connect, 134 for the usage type,
    // 16 for the close.
    const int timeout = limits.remoteCommandTimeout;
    int failure = 0;
    if (!remotePort->connectToServer(QUrl(rspsUrl, QUrl::TolerantMode), nullptr, timeout))
        failure = 6;
    else if (!remotePort->setUsageType(RspProtocol::UsagePortOwner, nullptr, timeout))
        failure = 134;
    else if (!remotePort->closePort(nullptr, timeout))
        failure = 16;
    if (failure == 0)
        return true;
    logCritical(remotePort->lastMessage());
    result = failure;
    resuming = false;
    return false;
}

bool WrenUploaderSerial::applyParameters(const HandlingParameters &set, const QString &label)
{
    switch (transport()) {
    case Transport::Local:
        logInfo(QStringLiteral("Setting local serial port's handling parameters (%1)...").arg(label));
        // Without a worker the step fails without setting a result.
        if (!serialPort)
            return false;
        serialPort->setAlwaysListening(set.isAlwaysListening);
        serialPort->setLeadingZeroDeleting(set.isLeadingZeroDeleting);
        serialPort->setSilenceTime(set.silenceTime);
        serialPort->setTxTimeout(set.txTimeout);
        serialPort->setRxTimeout(set.rxTimeout);
        serialPort->setCutOffLength(set.cutOffLength);
        serialPort->setMaxTxQueue(set.maxTxQueue);
        return true;
    case Transport::Udp:
        logInfo(QStringLiteral("Setting UDP socket's handling parameters (%1)...").arg(label));
        // Only the rx time-out applies to a UDP socket, and the step succeeds even without a
        // socket.
        if (udpSocket)
            udpSocket->setRxTimeout(set.rxTimeout);
        return true;
    case Transport::Remote:
        break;
    }

    logInfo(QStringLiteral("Setting remote serial port's handling parameters (%1)...").arg(label));
    // A failure with the "long" set keeps a pending resumption.
    const bool keepsResuming = label == QLatin1String("long");
    if (!remotePort) {
        if (!keepsResuming)
            resuming = false;
        return false;
    }
    if (remotePort->setHandlingParameters(RspProtocol::handlingParametersObject(set), nullptr,
                                          limits.remoteCommandTimeout)) {
        // With a tx time-out of 200 and an rx time-out of 3000, each message gets 2200 ms for its
        // write confirmation and 5200 ms for its answer.
        remoteTxTimeout = set.txTimeout + limits.remoteTxMargin;
        remoteRxTimeout = remoteTxTimeout + set.rxTimeout;
        return true;
    }
    logCritical(remotePort->lastMessage());
    result = 5;
    if (!keepsResuming)
        resuming = false;
    return false;
}

void WrenUploaderSerial::openPort()
{
    // Local and UDP opening is asynchronous: the step completes in onLocalPortStarted or
    // onUdpSocketStarted, or fails in an error-starting handler.
    switch (transport()) {
    case Transport::Local:
        logInfo(QStringLiteral("Opening local serial port..."));
        emit startPort();
        return;
    case Transport::Udp:
        logInfo(QStringLiteral("Binding UDP socket..."));
        emit startPort();
        return;
    case Transport::Remote:
        break;
    }

    const QJsonObject settings = RspProtocol::portSettingsObject(portSettings);
    logInfo(QStringLiteral("Opening remote serial port (%1)...")
                .arg(RemoteSerialPortClient::portSettingsText(settings)));
    // The remote open blocks, and the step completes here at once on success.
    if (remotePort && remotePort->openPort(settings, nullptr, limits.remoteCommandTimeout)) {
        completeStep(StepOpenPort, true);
        return;
    }
    if (remotePort)
        logCritical(remotePort->lastMessage());
    // On failure the step is not completed; the result code and the cleared resumption carry the
    // failure.
    result = 5;
    resuming = false;
}

void WrenUploaderSerial::closePort()
{
    switch (transport()) {
    case Transport::Local:
        logInfo(QStringLiteral("Closing local serial port, if opened..."));
        // The pointer is cleared before stopPort. The close step then completes only when the
        // teardown chain reaches onLocalPortFinished or onUdpSocketFinished.
        serialPort = nullptr;
        emit stopPort();
        return;
    case Transport::Udp:
        logInfo(QStringLiteral("Closing UDP socket, if binded..."));
        udpSocket = nullptr;
        emit stopPort();
        return;
    case Transport::Remote:
        break;
    }

    logInfo(QStringLiteral("Closing remote serial port, if opened..."));
    if (!remotePort) {
        completeStep(StepClosePort, true);
        return;
    }
    RemoteSerialPortClient *client = remotePort;
    // Bounded by remoteCloseTimeout, which the time limits keep below the close allowance given
    // after a failure.
    const bool closed = client->closePort(nullptr, limits.remoteCloseTimeout);
    if (!closed)
        logWarning(QStringLiteral("#E") + client->lastMessage());
    client->disconnectFromServer();
    client->deleteLater();
    remotePort = nullptr;
    // The step ends either way: a failed close has nothing left to wait for,
    // and without "Done." it leaves the run's result as it was.
    completeStep(StepClosePort, closed);
}

void WrenUploaderSerial::onLocalPortStarted()
{
    completeStep(StepOpenPort, true);
}

void WrenUploaderSerial::onUdpSocketStarted(quint16 portNo)
{
    logInfo(QStringLiteral("UDP socket binded (%1).").arg(portNo));
    completeStep(StepOpenPort, true);
}

void WrenUploaderSerial::onLocalPortFinished()
{
    completeStep(StepClosePort, true);
}

void WrenUploaderSerial::onUdpSocketFinished()
{
    completeStep(StepClosePort, true);
}

void WrenUploaderSerial::onLocalPortErrorStarting(const QString &error)
{
    logCritical(QStringLiteral("Unable to open serial port, reason: %1.").arg(error));
    busy = false;
    result = 19;
}

void WrenUploaderSerial::onUdpSocketErrorStarting(const QString &error)
{
    logCritical(QStringLiteral("Unable to open UDP socket, reason: %1.").arg(error));
    busy = false;
    result = 19;
}

void WrenUploaderSerial::onLocalPortErrorTxTimeout()
{
    logCritical(QStringLiteral("Unable to send message: Tx timed out."));
    busy = false;
    result = 5;
}

void WrenUploaderSerial::onLocalPortErrorRxTimeout()
{
    busy = false;
    // The time-out is final only in a step allowed a single attempt: then result becomes 5 and the
    // line prints as Error, otherwise as Warning.
    const bool lastAttempt = maxAttempts.value(currentStep) == 1;
    if (lastAttempt)
        result = 5;
    logWarning((lastAttempt ? QStringLiteral("#E") : QStringLiteral("#W"))
               + QStringLiteral("Device isn't responding: Rx timed out."));
}

void WrenUploaderSerial::onLocalPortDataRead(const QByteArray &message)
{
    handleResponse(message);
}

void WrenUploaderSerial::onRemotePortErrorOccured(int error)
{
    busy = false;
    // The device's silence is retried like a local Rx time-out.
    const bool fatal = error != RspProtocol::ResultRxTimeout || maxAttempts.value(currentStep) == 1;
    if (fatal)
        result = 5;
    // The text comes from the client that emitted the error, or else from the current client.
    auto *client = qobject_cast<RemoteSerialPortClient *>(sender());
    const QString text = client ? client->lastMessage()
                                : (remotePort ? remotePort->lastMessage() : QString());
    logWarning((fatal ? QStringLiteral("#E") : QStringLiteral("#W")) + text);
    // A final error while sending data or verifying keeps a resumption pending only past address 0
    // and with ignoreErrors on; in any other step it clears it.
    if (currentStep == StepSendData || currentStep == StepVerify)
        resuming = fatal && address != 0 && ignoreErrors;
    else
        resuming = false;
}

// The server's time stamp is not used.
void WrenUploaderSerial::onRemotePortDataReceived(const QByteArray &, const QByteArray &message)
{
    handleResponse(message);
}
