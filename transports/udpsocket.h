#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <QUdpSocket>

// Datagram transport to one peer: each request is one datagram, each datagram
// from exactly that peer address and port is one reply.
class UdpSocket : public QObject
{
    Q_OBJECT

public:
    explicit UdpSocket(QObject *parent = nullptr);
    ~UdpSocket() override;

    // The peer's host may be a name; it is looked up once, by start().
    void setPeer(const QString &host, quint16 port);
    void setRxTimeout(int ms);

signals:
    void started(quint16 portNo);
    void finished();
    void dataRead(const QByteArray &data);
    void errorRxTimeout();
    void errorStarting(const QString &error);   // the peer's host name does not resolve

public slots:
    void start();
    void finish();
    void writeData(const QByteArray &data);

private slots:
    void onReadyRead();
    void onRxTimedOut();

private:
    QString peerHost;
    QHostAddress peerAddress;
    quint16 peerPort = 0;
    QUdpSocket socket;
    QTimer rxTimer;
};
