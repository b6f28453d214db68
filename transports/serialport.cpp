#include "serialport.h"

int SerialPort::parsePortName(const QString &portName, QString &host, quint16 &port,
                              quint16 &localPort)
{
    const int colon = portName.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return 0;

    QString hostText = portName.left(colon);
    const int open = hostText.indexOf(QLatin1Char('['));
    const int close = hostText.indexOf(QLatin1Char(']'));
    if (open >= 0 && close >= 0 && open < close)
        hostText = hostText.mid(open + 1, close - open - 1);
    host = hostText;

    const QString rest = portName.mid(colon + 1);
    const int parenOpen = rest.indexOf(QLatin1Char('('));
    const int parenClose = rest.indexOf(QLatin1Char(')'));
    // Numbers keep their low 16 bits, as a converter's port field would.
    port = static_cast<quint16>((parenOpen < 0 ? rest : rest.left(parenOpen)).toUInt());
    if (parenOpen >= 0 && parenClose >= 0 && parenOpen < parenClose) {
        localPort = static_cast<quint16>(rest.mid(parenOpen + 1, parenClose - parenOpen - 1).toUInt());
        return 2;
    }
    return 1;
}

// Worker implementation to come.
SerialPort::SerialPort(QObject *parent) : QObject(parent) {}
SerialPort::~SerialPort() = default;
void SerialPort::start() {}
void SerialPort::finish() {}
void SerialPort::writeData(const QByteArray &) {}
void SerialPort::readData() {}
void SerialPort::update() {}
