#include "wrenuploaderserial.h"

#include <QJsonObject>

void WrenUploaderSerial::setPortSettings(const PortSettings &settings, int x)
{
    const HandlingParameters base{false, true, 10, 0, 0, 0, 100};
    bootParams = mainParams = longParams = base;
    bootParams.txTimeout = 100;
    bootParams.rxTimeout = 1000;
    mainParams.txTimeout = 200;
    mainParams.rxTimeout = 3000;
    longParams.txTimeout = 200;
    longParams.rxTimeout = limits.longRxTimeout;
    for (HandlingParameters *set : {&bootParams, &mainParams, &longParams}) {
        set->silenceTime = 10 * (x + 1);
        set->rxTimeout += 100 * x;
        if (settings.kind == 1 || settings.kind == 2) {
            // A converter on the network adds its own latency and buffering.
            set->silenceTime += 50 * (x + 1);
            set->rxTimeout += 500 * (x + 1);
        }
    }
    portSettings = settings;
}

void WrenUploaderSerial::onUdpSocketStarted(quint16) {}
void WrenUploaderSerial::onUdpSocketFinished() {}
void WrenUploaderSerial::onLocalPortStarted() {}
void WrenUploaderSerial::onLocalPortFinished() {}
void WrenUploaderSerial::onLocalPortErrorStarting(const QString &) {}
void WrenUploaderSerial::onLocalPortErrorTxTimeout() {}
void WrenUploaderSerial::onLocalPortErrorRxTimeout() {}
void WrenUploaderSerial::onLocalPortDataRead(const QByteArray &) {}
void WrenUploaderSerial::onRemotePortErrorOccured(int) {}
void WrenUploaderSerial::onRemotePortDataReceived(const QByteArray &, const QByteArray &) {}
