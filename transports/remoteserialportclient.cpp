#include "remoteserialportclient.h"
// Implementation to come.
RemoteSerialPortClient::RemoteSerialPortClient(QObject *parent) : QObject(parent) {}
RemoteSerialPortClient::~RemoteSerialPortClient() = default;
bool RemoteSerialPortClient::sendData(const QByteArray &) { return false; }
bool RemoteSerialPortClient::sendData(const QByteArray &, int, int) { return false; }
void RemoteSerialPortClient::onSocketStateChanged(QAbstractSocket::SocketState) {}
void RemoteSerialPortClient::onRsPortTextReceived(const QString &) {}
void RemoteSerialPortClient::onRsPortDataReceived(const QByteArray &) {}
void RemoteSerialPortClient::onTxTimerTimeout() {}
void RemoteSerialPortClient::onRxTimerTimeout() {}
