/*
 * Generates synthetic firmware files: a pseudo-random body from a seed, optionally ended by a
 * 64-byte PROGINFO trailer and preceded by a 64-byte FIRMWARE header that holds a little-endian
 * CRC, a word and tags. fileCrc recomputes that CRC the way the uploader reports it, and write
 * saves the bytes.
 */
#include "firmwareimage.h"

#include "msgcodec.h"

#include <QFile>

#include <cstring>

QByteArray FirmwareImage::build(const FirmwareImageLayout &layout)
{
    QByteArray body(qMax(layout.bodySize, 0), '\0');
    // A zero seed becomes 1, since xorshift started from zero yields only zeros.
    quint32 state = layout.seed ? layout.seed : 1;
    for (int i = 0; i < body.size(); ++i) {
        // xorshift32: varied bytes that any corruption on the way would show
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        body[i] = char(state & 0xFF);
    }
    // A body under 64 bytes gets no trailer even when program info is given.
    if (!layout.programInfo.isEmpty() && body.size() >= 64) {
        char *trailer = body.data() + body.size() - 64;
        std::memset(trailer, 0, 64);
        std::memcpy(trailer, "PROGINFO", 8);
        std::memcpy(trailer + 8, layout.programInfo.constData(), size_t(qMin(layout.programInfo.size(), 56)));
    }
    if (!layout.hasHeader)
        return body;

    QByteArray file(64, '\0');
    std::memcpy(file.data(), "FIRMWARE", 8);
    file[10] = char(layout.headerWord & 0xFF);
    file[11] = char(layout.headerWord >> 8);
    std::memcpy(file.data() + 16, layout.tags.constData(), size_t(qMin(layout.tags.size(), 48)));
    file += body;
    // The CRC is computed while bytes 8-9 are still zero. For a headed file over 128 bytes it
    // starts at byte 10, so storing it afterwards does not change it: with 64 + 1024 bytes it
    // covers the 1078 bytes from offset 10.
    const quint16 crc = fileCrc(file);
    file[8] = char(crc & 0xFF);
    file[9] = char(crc >> 8);
    return file;
}

quint16 FirmwareImage::fileCrc(const QByteArray &file)
{
    const bool header = file.size() > 128 && file.startsWith("FIRMWARE");
    const int start = header ? 10 : 0;
    return quint16(msg_crc16(reinterpret_cast<const uint8_t *>(file.constData()) + start,
                             uint32_t(file.size() - start)));
}

bool FirmwareImage::write(const QString &path, const QByteArray &file, QString *error)
{
    QFile out(path);
    // Truncate removes the tail of an older, longer file; a short write counts as a failure.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(file) != file.size()) {
        if (error)
            *error = out.errorString();
        return false;
    }
    return true;
}
