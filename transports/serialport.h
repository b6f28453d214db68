#pragma once

#include "portsettings.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QObject>

class QIODevice;
class QSerialPort;
class QTcpSocket;
class QTimer;
class QUdpSocket;

// Byte-stream transport to the device: a local serial port, or a serial line
// behind a TCP or UDP converter. Lives in a worker thread of its own and polls
// its device every millisecond; a reply ends after silenceTime ms of silence.
// One non-recursive mutex guards every entry point for its whole run.
class SerialPort : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning)
    Q_PROPERTY(bool isAlwaysListening READ isAlwaysListening WRITE setAlwaysListening)
    Q_PROPERTY(bool isLeadingZeroDeleting READ isLeadingZeroDeleting WRITE setLeadingZeroDeleting)
    Q_PROPERTY(int silenceTime READ silenceTime WRITE setSilenceTime)
    Q_PROPERTY(int txTimeout READ txTimeout WRITE setTxTimeout)
    Q_PROPERTY(int rxTimeout READ rxTimeout WRITE setRxTimeout)
    Q_PROPERTY(int cutOffLength READ cutOffLength WRITE setCutOffLength)
    Q_PROPERTY(int maxTxQueue READ maxTxQueue WRITE setMaxTxQueue)
    Q_PROPERTY(bool printDebugEnabled READ isPrintDebugEnabled WRITE setPrintDebugEnabled)

public:
    // The longest reply: a line that never goes silent has its reply cut
    // here, delivered as if silence had ended it. The device's own read
    // buffer holds no more than this either, so a device that never stops
    // sending cannot fill the memory.
    static constexpr int MaxReplySize = 64 * 1024;

    explicit SerialPort(QObject *parent = nullptr);
    ~SerialPort() override;

    void setPortSettings(const PortSettings &settings);
    PortSettings portSettings() const;

    bool isRunning() const;
    bool isAlwaysListening() const;
    void setAlwaysListening(bool on);
    bool isLeadingZeroDeleting() const;
    void setLeadingZeroDeleting(bool on);
    int silenceTime() const;
    void setSilenceTime(int ms);
    int txTimeout() const;
    void setTxTimeout(int ms);
    int rxTimeout() const;
    void setRxTimeout(int ms);
    int cutOffLength() const;
    void setCutOffLength(int bytes);
    int maxTxQueue() const;
    void setMaxTxQueue(int messages);
    bool isPrintDebugEnabled() const;
    void setPrintDebugEnabled(bool on);

signals:
    void started();
    void finished();
    void bytesWritten(qlonglong bytes);
    void dataRead(const QByteArray &data);
    void errorStarting(const QString &error);
    void errorPortNotOpened();
    void errorTxQueueFull();
    void errorTxTimeout();
    void errorRxTimeout();

public slots:
    void start();
    void finish();
    void writeData(const QByteArray &data);
    void readData();

private slots:
    void update();

private:
    // Helpers called with the mutex held.
    void openWindow();
    void endReply();
    bool send(const QByteArray &data, int waitMs, bool discardBuffers);
    void sendQueued();
    void expireQueued();
    bool readNewData(int &count);
    void debugLine(const QString &text) const;

    mutable QMutex mutex;
    PortSettings settings;

    bool running = false;
    bool alwaysListening = false;
    bool leadingZeroDeleting = false;
    int silence = 10;
    int txLimit = 40;
    int rxLimit = 80;
    int cutOff = 0;
    int maxQueue = 10;
    bool printDebug = false;

    QIODevice *device = nullptr;
    QSerialPort *serialPort = nullptr;
    QTcpSocket *tcpSocket = nullptr;
    QUdpSocket *udpSocket = nullptr;
    bool isNetwork = false;
    bool isTcp = false;
    bool isUdp = false;
    QHostAddress udpPeer;      // the converter; datagrams from anyone else are dropped

    QList<QByteArray *> txQueue;
    QByteArray rxBuffer;
    bool rxActive = false;
    bool rxFresh = true;
    bool txSlotFree = true;
    QElapsedTimer txTimer;
    QElapsedTimer rxTimer;
    QTimer *updateTimer = nullptr;
};
