#pragma once

// The remote serial port protocol, as the client, the uploader's engine and
// rsp-server speak it: over one WebSocket, JSON text commands from the client
// with replies and notifications from the server; serial data in binary
// messages, from the server behind a 12-byte time stamp.

#include "portsettings.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

namespace RspProtocol {

// The "command" of a text message.
enum Command {
    CommandConnect = 0,              // never sent: the client waits under it for the connection
    CommandServerInfo = 1,
    CommandOpenPort = 2,             // parameters: a port settings object
    CommandClosePort = 3,
    CommandPortInfo = 4,
    CommandSetHandlingParameters = 5,   // parameters: a handling parameters object
    CommandGetUsageType = 6,
    CommandSetUsageType = 7,         // parameter: "usage_type"
    NotificationWritten = 8,         // from the server only: bytes written, or an error
    NotificationError = 9            // likewise; clients treat 8 and 9 alike
};

bool isNotification(int command);

// What a client may do with the server's port ("usage_type").
enum UsageType {
    UsageNoAccess = 0,
    UsageReceiving = 1,
    UsageSendingReceiving = 2,
    UsagePortOwner = 3
};

// The "result" of a reply or notification: 0 success. A notification's
// result of 1 or more is a count of bytes written. The client's own codes
// -1..-8 never travel; the server keeps clear of them, as the client shows
// its own texts for them.
enum Result {
    ResultSuccess = 0,
    ResultInvalidUrl = -1,
    ResultAlreadyConnected = -2,
    ResultNotConnected = -3,
    ResultCommandNotSent = -4,
    ResultDataNotSent = -5,
    ResultWrongResponse = -6,
    ResultTimedOut = -7,
    ResultMessageTooLarge = -8,      // the client closed the connection: see MaxServerMessageSize
    ResultUnknownCommand = -10,
    ResultMalformedCommand = -11,
    ResultInvalidParameters = -12,
    ResultPortOccupied = -13,
    ResultNotOwner = -14,
    ResultOpenFailed = -15,
    ResultAlreadyOpen = -16,
    ResultTooManyClients = -17,      // the server serves no more clients; it closes the connection
    ResultRxTimeout = -21,           // the device did not answer within the reception window
    ResultTxTimeout = -22,
    ResultTxQueueFull = -23,
    ResultPortNotOpen = -24
};

// Keys of the text messages.
inline const QString KeyCommand = QStringLiteral("command");
inline const QString KeyResult = QStringLiteral("result");
inline const QString KeyComment = QStringLiteral("comment");
inline const QString KeyUsageType = QStringLiteral("usage_type");
// The port settings object.
inline const QString KeyPortName = QStringLiteral("port_name");
inline const QString KeyBaudRate = QStringLiteral("baud_rate");
inline const QString KeyDataBits = QStringLiteral("data_bits");
inline const QString KeyParity = QStringLiteral("parity");
inline const QString KeyStopBits = QStringLiteral("stop_bits");
inline const QString KeyFlowControl = QStringLiteral("flow_control");
// The handling parameters object.
inline const QString KeyAlwaysListen = QStringLiteral("always_listen");
inline const QString KeyDeleteZeros = QStringLiteral("delete_zeros");
inline const QString KeySilenceTime = QStringLiteral("silence_time");
inline const QString KeyTxTimeout = QStringLiteral("tx_timeout");
inline const QString KeyRxTimeout = QStringLiteral("rx_timeout");
inline const QString KeyCutOffLength = QStringLiteral("cutoff_length");
inline const QString KeyMaxTxQueue = QStringLiteral("max_tx_queue");

// The largest message (and frame) each side takes, in bytes; a larger one
// ends the connection with close code 1009. A client's commands and data are
// small. The server's data messages carry one reply of its port (which a
// serial port worker cuts at 64 KiB) behind the time stamp.
const int MaxClientMessageSize = 64 * 1024;
const int MaxServerMessageSize = 1024 * 1024;

// The time stamp in front of the server's data messages: "#DT", day, month,
// year (LE), hour, minute, second, milliseconds (LE), in UTC.
const int StampSize = 12;
inline constexpr char StampTag[] = "#DT";
QByteArray dateTimeStamp(const QDateTime &utc);

// The parameters of commands 2 and 5, every key present.
QJsonObject portSettingsObject(const PortSettings &settings);
QJsonObject handlingParametersObject(const HandlingParameters &parameters);

} // namespace RspProtocol
