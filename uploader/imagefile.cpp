/*
 * Reads a whole image held in memory. A header is found only in a file of more than 128 bytes that
 * starts with "FIRMWARE". The CRC covers the file from byte 10 with a header, and the whole file
 * without one. A "PROGINFO" mark in the last 64 bytes yields the program text.
 */
#include "imagefile.h"

#include "msgcodec.h"

#include <QByteArray>

#include <cstring>

namespace ImageFile {

bool hasHeader(const char *start, qint64 startLength, qint64 fileSize)
{
    return fileSize > 2 * headerSize && startLength >= 8 && std::memcmp(start, "FIRMWARE", 8) == 0;
}

Layout inspect(const uint8_t *file, qint64 size)
{
    Layout layout;
    layout.hasHeader = hasHeader(reinterpret_cast<const char *>(file), size, size);
    layout.bodyStart = layout.hasHeader ? headerSize : 0;
    const int crcStart = layout.hasHeader ? 10 : 0;
    layout.crc = quint16(msg_crc16(file + crcStart, uint32_t(size - crcStart)));
    if (layout.hasHeader)
        layout.isCrcValid = quint16(file[8] | (file[9] << 8)) == layout.crc;
    if (size > trailerSize) {
        const uint8_t *trailer = file + size - trailerSize;
        if (std::memcmp(trailer, "PROGINFO", 8) == 0) {
            const char *text = reinterpret_cast<const char *>(trailer + 8);
            // The text ends at its first NUL byte, or after 56 bytes when there is none.
            layout.programInfo = QString::fromUtf8(text, int(qstrnlen(text, trailerSize - 8)));
        }
    }
    return layout;
}

} // namespace ImageFile
