/*
 * Builds each bootloader request and sends it through transmit on the active transport. Each
 * builder writes its frame into messageBuffer using the alignment setting, and returns the frame
 * length or a value below 1 on failure. transmit pads the frame with 0xFF bytes and emits the form
 * of sendData that fits the transport. The "attempt" field only numbers the log line; the caller
 * decides on retries.
 */
#include "wrenuploaderserial.h"

#include "enginelog.h"
#include "msgcodec.h"

namespace {
const uint16_t bufferLength = 384;
} // namespace

void WrenUploaderSerial::transmit(const uint8_t *frame, int length)
{
    // Every send, even one that fails below, counts as activity for the inactivity limit.
    activityTimer.restart();
    // A result below 1 from a builder is logged as its error code and sets result 5; nothing is
    // sent.
    if (length < 1) {
        logCritical(QStringLiteral("Unable to make a message, error code = %1.").arg(length));
        result = 5;
        return;
    }

    QByteArray bytes;
    // With 2 leading and 1 trailing 0xFF bytes, a 10-byte frame goes out as 13 bytes.
    bytes.reserve(leadingFfCount + length + trailingFfCount);
    bytes.append(leadingFfCount, char(0xFF));
    bytes.append(reinterpret_cast<const char *>(frame), length);
    bytes.append(trailingFfCount, char(0xFF));

    // The same test transport() makes: a remote server URL means the remote client.
    if (!rspsUrl.isEmpty()) {
        emit sendData(bytes, remoteTxTimeout, remoteRxTimeout);
    } else {
        emit sendData(bytes);
        // The answer is read only by a local worker; a UDP socket delivers it through its dataRead
        // signal unasked.
        emit recvData();
    }
}

void WrenUploaderSerial::sendEnterBootMode()
{
    logInfo(QStringLiteral("Entering boot mode, attempt %1...").arg(attempt));
    transmit(messageBuffer, msg_make_request(MSG_FUNC_ENTER_BOOT, 0, alignmentExponent, messageBuffer, bufferLength));
}

void WrenUploaderSerial::sendTags(bool isTest)
{
    logInfo((isTest ? QStringLiteral("Testing bootloader tags support, attempt %1...")
                    : QStringLiteral("Sending firmware tags, attempt %1..."))
                .arg(attempt));
    // The stored CRC and the next 16-bit word are read little-endian from header bytes 8 to 11;
    // header bytes 16 to 63 go out as the tags' 48 bytes.
    const uint16_t storedCrc = uint16_t(imageHeader[8] | (imageHeader[9] << 8));
    const uint16_t word2 = uint16_t(imageHeader[10] | (imageHeader[11] << 8));
    transmit(messageBuffer, msg_make_tags(storedCrc, word2, imageHeader + 16, 48, alignmentExponent,
                                          messageBuffer, bufferLength));
}

void WrenUploaderSerial::sendFirmwareId()
{
    logInfo(QStringLiteral("Sending firmware id %1, attempt %2...")
                .arg(imageSize != 0 ? QStringLiteral("and size")
                                    : QStringLiteral("and getting its size"))
                .arg(attempt));
    transmit(messageBuffer, msg_make_firmware_id(firmwareId, uint32_t(imageSize), alignmentExponent,
                                                 messageBuffer, bufferLength));
}

void WrenUploaderSerial::sendFragment(quint32 offset, int attemptNo)
{
    // Expects offset below imageSize. With imageSize 100 and fragmentSize 32, offset 96 sends the
    // last 4 bytes.
    const quint32 length = qMin<quint32>(fragmentSize, quint32(imageSize) - offset);
    fragmentLength = quint16(length);
    address = offset;

    // The address prints as eight upper-case hex digits; the progress is offset over imageSize,
    // e.g. 96 of 100 gives "96.00".
    logInfo(QStringLiteral("Sending data from address 0x%1h, %2 bytes (%3%), attempt %4...")
                .arg(QString::number(offset, 16).toUpper().rightJustified(8, QLatin1Char('0')))
                .arg(length, 3)
                .arg(double(offset) / imageSize * 100.0, 5, 'f', 2)
                .arg(attemptNo));
    transmit(messageBuffer, msg_make_write(offset, imageData.get() + offset, uint16_t(length),
                                           alignmentExponent, messageBuffer, bufferLength));
}

void WrenUploaderSerial::sendVerify()
{
    logInfo(QStringLiteral("Verifying %1 firmware, attempt %2...")
                .arg(imageSize != 0 ? QStringLiteral("uploaded") : QStringLiteral("stored"))
                .arg(attempt));
    transmit(messageBuffer, msg_make_request(MSG_FUNC_VERIFY, 0, alignmentExponent, messageBuffer, bufferLength));
}

void WrenUploaderSerial::sendFreeCommandBytes()
{
    logInfo(QStringLiteral("Sending free command..."));
    // The command's bytes go out as they stand, padded but not framed; an empty command fails in
    // transmit with result 5.
    transmit(reinterpret_cast<const uint8_t *>(freeCommand.constData()), freeCommand.size());
}

void WrenUploaderSerial::sendGetInfo()
{
    logInfo(QStringLiteral("Getting info about %1 firmware, attempt %2...")
                .arg(imageSize != 0 ? QStringLiteral("uploaded") : QStringLiteral("stored"))
                .arg(attempt));
    transmit(messageBuffer, msg_make_request(MSG_FUNC_GET_INFO, 0, alignmentExponent, messageBuffer, bufferLength));
}

void WrenUploaderSerial::sendRestart()
{
    logInfo(QStringLiteral("Restarting device..."));
    transmit(messageBuffer, msg_make_request(MSG_FUNC_RESTART, 0, alignmentExponent, messageBuffer, bufferLength));
}
