#pragma once

#include <QByteArray>
#include <QString>

// Builds firmware image files as the device's build tools lay them out: an
// optional 64-byte "FIRMWARE" header whose CRC covers everything from byte 10,
// a body, and an optional 64-byte "PROGINFO" trailer at the end of the body.
struct FirmwareImageLayout
{
    int bodySize = 1024;          // body bytes, the trailer included
    bool hasHeader = false;
    QByteArray programInfo;       // empty: no trailer; at most 56 bytes
    quint16 headerWord = 0;       // header bytes 10-11
    QByteArray tags;              // header bytes 16-63, at most 48 bytes
    quint32 seed = 1;             // body content
};

class FirmwareImage
{
public:
    static QByteArray build(const FirmwareImageLayout &layout);
    // The CRC the uploader reports for a file: from byte 10 with a header.
    static quint16 fileCrc(const QByteArray &file);
    static bool write(const QString &path, const QByteArray &file, QString *error = nullptr);
};
