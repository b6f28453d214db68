/*
 * Builds the protocol's binary and JSON pieces: the time stamp put in front of the server's data
 * messages, and the parameter objects of the open-port and handling-parameters commands, copied
 * field by field from the settings structures. isNotification tells a message the server sends on
 * its own from a reply by its command number.
 */
#include "rspprotocol.h"

namespace RspProtocol {

bool isNotification(int command)
{
    // Only 8 and 9 count; every other number, unknown ones included, yields false.
    return command == NotificationWritten || command == NotificationError;
}

QByteArray dateTimeStamp(const QDateTime &utc)
{
    const QDate date = utc.date();
    const QTime time = utc.time();
    // The tag's three characters without the terminating null, then nine one-byte fields, make
    // StampSize 12; the date and time are used as given, with no conversion to UTC.
    QByteArray stamp(StampTag, 3);
    stamp.append(char(date.day()));
    stamp.append(char(date.month()));
    stamp.append(char(date.year() & 0xFF));
    stamp.append(char((date.year() >> 8) & 0xFF));
    stamp.append(char(time.hour()));
    stamp.append(char(time.minute()));
    stamp.append(char(time.second()));
    stamp.append(char(time.msec() & 0xFF));
    // Milliseconds go low byte first: 999 is 0x3E7, written as 0xE7 then 0x03; the year is split
    // the same way.
    stamp.append(char((time.msec() >> 8) & 0xFF));
    return stamp;
}

QJsonObject portSettingsObject(const PortSettings &settings)
{
    return QJsonObject{{KeyPortName, settings.name},
                       {KeyBaudRate, settings.baudRate},
                       {KeyDataBits, settings.dataBits},
                       {KeyParity, settings.parity},
                       {KeyStopBits, settings.stopBits},
                       {KeyFlowControl, settings.flowControl}};
}

QJsonObject handlingParametersObject(const HandlingParameters &parameters)
{
    return QJsonObject{{KeyAlwaysListen, parameters.isAlwaysListening},
                       {KeyDeleteZeros, parameters.isLeadingZeroDeleting},
                       {KeySilenceTime, parameters.silenceTime},
                       {KeyTxTimeout, parameters.txTimeout},
                       {KeyRxTimeout, parameters.rxTimeout},
                       {KeyCutOffLength, parameters.cutOffLength},
                       {KeyMaxTxQueue, parameters.maxTxQueue}};
}

} // namespace RspProtocol
