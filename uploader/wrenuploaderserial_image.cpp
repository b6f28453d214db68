/*
 * Loads the firmware file into memory for the upload steps. It checks the file, then reads it in
 * one piece and inspects its layout. It keeps only the body, and logs a summary line. On failure
 * it logs a critical line and sets the run's result code: 2 for a missing or empty file, 1 for an
 * open failure, 9 for a file that is too large, short-read or corrupted.
 */
#include "wrenuploaderserial.h"

#include "enginelog.h"
#include "imagefile.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>

bool WrenUploaderSerial::loadImage(const QString &name)
{
    logInfo(QStringLiteral("Loading firmware image (%1) into memory...").arg(name));

    const QFileInfo info(name);
    if (!info.exists()) {
        logCritical(QStringLiteral("File doesn't exist."));
        result = 2;
        return false;
    }
    const qint64 size = info.size();
    if (size == 0) {
        logCritical(QStringLiteral("File is empty."));
        result = 2;
        return false;
    }
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        logCritical(QStringLiteral("Unable to open file."));
        result = 1;
        return false;
    }

    char magic[8] = {};
    // peek leaves the read position at 0, so the later read still starts at the first byte.
    const qint64 magicLength = file.peek(magic, 8);
    const int bodyStart = ImageFile::hasHeader(magic, magicLength, size) ? ImageFile::headerSize : 0;
    // Checked before the file is read, so a huge file costs no memory.
    if (size - bodyStart > ImageFile::maxBodySize) {
        logCritical(QStringLiteral("File is too large."));
        result = 9;
        return false;
    }

    // Frees any earlier image first, so a failed reload leaves no image at all.
    releaseImage();
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    if (file.read(reinterpret_cast<char *>(buffer.get()), size) != size) {
        logCritical(QStringLiteral("Unable to read the whole file."));
        result = 9;
        return false;
    }

    const ImageFile::Layout layout = ImageFile::inspect(buffer.get(), size);
    // These are set before the CRC check, so they already hold the new file's values when a
    // corrupted file returns false.
    hasHeader = layout.hasHeader;
    imageCrc = layout.crc;
    if (hasHeader) {
        std::memcpy(imageHeader, buffer.get(), ImageFile::headerSize);
        if (!layout.isCrcValid) {
            logCritical(QStringLiteral("File is corrupted."));
            result = 9;
            return false;
        }
    }
    const QString &programInfo = layout.programInfo;

    imageSize = int(size - bodyStart);
    // The body keeps the file's buffer: move it to the front instead of copying.
    if (bodyStart != 0)
        std::memmove(buffer.get(), buffer.get() + bodyStart, size_t(imageSize));
    imageData = std::move(buffer);

    // Placeholders are filled in one pass, so a '%' in the program info text
    // stays as it is.
    logInfo(QStringLiteral("FIRMWARE INFO:  %1%2id %3, size %4 bytes, ansi-crc16 0x%5h.")
                .arg(programInfo, programInfo.isEmpty() ? QString() : QStringLiteral(", "),
                     QString::number(firmwareId), QString::number(imageSize),
                     QString::number(imageCrc, 16).toUpper().rightJustified(4, QLatin1Char(' '))));
    return true;
}

void WrenUploaderSerial::releaseImage()
{
    // imageSize is cleared only together with the data.
    if (imageData) {
        imageData.reset();
        imageSize = 0;
    }
}
