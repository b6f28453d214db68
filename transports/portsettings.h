#pragma once

#include <QMetaType>
#include <QString>

// The kind of link to the device's byte stream; the values are those the
// port settings record has always carried.
enum class PortKind {
    Serial = 0,   // a local serial port (or a pseudo-terminal)
    Tcp = 1,      // a serial-to-network converter in TCP server mode
    Udp = 2       // a converter in UDP mode: a local UDP port talking to host:port
};

// How to reach the device's byte stream. Built by the uploader's main from
// the port name, kept by the engine and copied into the serial port worker.
struct PortSettings
{
    PortKind kind = PortKind::Serial;
    QString name = QStringLiteral("ttyS0");
    int baudRate = 9600;
    int dataBits = 8;          // 5..8
    int parity = 0;            // QSerialPort::Parity: 0 none, 2 even, 3 odd
    int stopBits = 1;          // 1 or 2
    int flowControl = 0;       // 0 none, 1 hardware, 2 software
    QString host;
    quint16 port = 0;
    quint16 localPort = 0;     // PortKind::Udp only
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

// The kind of link a port name names, for the uploader's command line and
// the remote serial port server alike:
// - "COM3", "ttyUSB0", and every name that begins with "/" (a device path,
//   also the stable /dev/serial/by-path/ names that hold colons): Serial;
// - "host:port", "[ipv6]:port": Tcp;
// - "host:port(localPort)": Udp.
// Writes host, port and local port only where it finds them; the numbers
// keep their low 16 bits, and text that is no number gives 0.
PortKind parsePortName(const QString &portName, QString &host, quint16 &port, quint16 &localPort);

Q_DECLARE_METATYPE(PortSettings)
Q_DECLARE_METATYPE(HandlingParameters)
