#pragma once

#include <QMetaType>
#include <QString>

// How to reach the device's byte stream. Built by the uploader's main from
// the port name, kept by the engine and copied into the serial port worker.
struct PortSettings
{
    int kind = 0;              // 0 local serial port, 1 TCP client, 2 UDP socket
    QString name = QStringLiteral("ttyS0");
    int baudRate = 9600;
    int dataBits = 8;          // 5..8
    int parity = 0;            // QSerialPort::Parity: 0 none, 2 even, 3 odd
    int stopBits = 1;          // 1 or 2
    int flowControl = 0;       // 0 none, 1 hardware, 2 software
    QString host;
    quint16 port = 0;
    quint16 localPort = 0;     // kind 2 only
    int connectTimeout = 10000;
    bool autoReconnect = false;
};

// How a transport sends and listens; the engine keeps three sets of these.
struct HandlingParameters
{
    bool isAlwaysListening = false;
    bool isLeadingZeroDeleting = false;
    int silenceTime = 10;      // ms of line silence that ends a reply
    int txTimeout = 40;        // ms
    int rxTimeout = 80;        // ms
    int cutOffLength = 0;      // bytes; 0 = no chunking
    int maxTxQueue = 10;       // messages
};

Q_DECLARE_METATYPE(PortSettings)
Q_DECLARE_METATYPE(HandlingParameters)
