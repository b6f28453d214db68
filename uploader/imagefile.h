#pragma once

#include <QString>
#include <QtGlobal>

#include <cstdint>

// What a firmware image file holds: an optional 64-byte "FIRMWARE" header
// whose CRC covers the file from byte 10, the body, and an optional 64-byte
// "PROGINFO" trailer at the end of the body that names the program.
namespace ImageFile {

constexpr int headerSize = 64;
constexpr int trailerSize = 64;
// The write request's address field has 24 bits: no body byte may lie beyond.
constexpr qint64 maxBodySize = qint64(1) << 24;

// Whether a file of this size that starts with these bytes has a header.
bool hasHeader(const char *start, qint64 startLength, qint64 fileSize);

struct Layout
{
    bool hasHeader = false;
    int bodyStart = 0;          // 64 with a header
    quint16 crc = 0;            // the file's CRC: from byte 10 with a header, else of the whole file
    bool isCrcValid = true;     // the header's stored CRC matches
    QString programInfo;        // the trailer's text, or empty
};

// Reads the layout of a whole file held in memory.
Layout inspect(const uint8_t *file, qint64 size);

} // namespace ImageFile
