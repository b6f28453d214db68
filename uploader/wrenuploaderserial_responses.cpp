/*
 * Judges each reply the device sends during an upload run, choosing the check by the step in
 * currentStep. handleResponse passes the frame to one validator, and each validator parses it with
 * msg_parse_response and then checks the function code, the address and the payload that step
 * expects. On a good reply completeStep marks the step done. On a bad reply the validator sets
 * result to 134, and for steps that retry rejectReply resets it so the poll tick sends the request
 * again. In free command mode no frame is parsed at all.
 */
#include "wrenuploaderserial.h"

#include "enginelog.h"
#include "msgcodec.h"
#include "serialport.h"

#include <cstring>

namespace {
const uint8_t *bytesOf(const QByteArray &message)
{
    return reinterpret_cast<const uint8_t *>(message.constData());
}

uint16_t lengthOf(const QByteArray &message)
{
    // The parser looks at the frame at the start; bytes beyond 64 KiB never matter.
    return uint16_t(qMin(message.size(), 0xFFFF));
}

// Pads with spaces, not zeros: hex(0x1A, 4) gives "  1A".
QString hex(uint value, int width)
{
    return QString::number(value, 16).toUpper().rightJustified(width, QLatin1Char(' '));
}

// Text up to the first zero byte of a fixed-size field.
QString fieldText(const uint8_t *field, int size)
{
    const char *text = reinterpret_cast<const char *>(field);
    // qstrnlen stops at size, so a field with no zero byte yields all size bytes.
    return QString::fromUtf8(text, int(qstrnlen(text, size_t(size))));
}
} // namespace

void WrenUploaderSerial::handleResponse(const QByteArray &message)
{
    // The run has failed and is ending: a device that keeps sending must not
    // judge (and log) reply after reply.
    if (result != 0)
        return;
    if (message.size() >= SerialPort::MaxReplySize) {
        // The line never fell silent and the transport cut the reply: a
        // device that does not stop sending gets no more requests.
        logCritical(QStringLiteral("Device does not stop sending: a reply reached %1 bytes.")
                        .arg(SerialPort::MaxReplySize));
        // This is the same code doUpdate sets when attempts run out; being non-zero, it sends the
        // next tick into the ending path.
        result = 5;
        busy = false;
        return;
    }
    if (freeCommandMode) {
        // Whatever the device answers to a free command counts as its reply.
        if (currentStep == StepSendFreeCommand)
            completeStep(StepSendFreeCommand, true);
        return;
    }

    // This is computed before any check, but it is dereferenced only after a validator has
    // accepted the frame.
    const uint8_t *data = msg_data(bytesOf(message));
    switch (currentStep) {
    case StepEnterBootMode:
        // A failed reply here is not rejected: result keeps the validator's 134, so doUpdate ends
        // the run instead of retrying.
        if (validateResponse(message, MSG_FUNC_ENTER_BOOT, 0))
            completeStep(currentStep, true);
        else
            logCritical(QStringLiteral("Entering boot mode failed."));
        break;
    case StepTestTagsSupport:
    case StepSendTags:
        if (validateResponse(message, MSG_FUNC_TAGS, 0))
            completeStep(currentStep, true);
        else
            rejectReply();
        break;
    case StepSendFirmwareId:
        if (validateFirmwareId(message, firmwareId, uint(imageSize))) {
            if (getInfo) {
                // Four payload bytes after the id, low byte first: 00 10 00 00 gives 4096.
                const uint size = uint(data[1]) | uint(data[2]) << 8 | uint(data[3]) << 16
                                  | uint(data[4]) << 24;
                logInfo(QStringLiteral("DEVICE REPORTS: firmware id %1 size %2 bytes.")
                            .arg(data[0])
                            .arg(size));
            }
            completeStep(currentStep, true);
        } else {
            rejectReply();
        }
        break;
    case StepSendData:
        if (validateDataSize(message, address, fragmentLength)) {
            // Example: address 0x200 and fragmentSize 256 give 0x300; with imageSize 0x300 that is
            // not below the image end, so the step completes.
            const quint32 next = address + fragmentSize;
            if (next < quint32(imageSize)) {
                // The step stays busy with the next fragment, also when this
                // reply came late, after a time-out had cleared busy: else the
                // next tick would send that fragment a second time.
                attempt = 1;
                busy = true;
                sendFragment(next, 1);
            } else {
                // Clamped to the image end, so a later run of StepSendData finds nothing left and
                // only logs "Nothing to send."
                address = quint32(imageSize);
                completeStep(currentStep, true);
            }
        } else {
            rejectReply();
        }
        break;
    case StepVerify:
        if (validateChecksum(message, imageSize, imageCrc)) {
            if (getInfo) {
                // The CRC's two bytes as they came, low byte first.
                logInfo(QStringLiteral("DEVICE REPORTS: firmware id %1 ansi-crc16 0x%2h.")
                            .arg(data[0])
                            .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(data + 1), 2)
                                                         .toHex()
                                                         .toUpper())));
            }
            completeStep(currentStep, true);
        } else {
            rejectReply();
        }
        break;
    case StepSendFreeCommand:
        // Any reply finishes this step without parsing; completeStep logs "Done." only if the step
        // was not already completed.
        completeStep(currentStep, true);
        break;
    case StepGetInfo:
        if (validateInfoHeader(message)) {
            logInfo(QStringLiteral("DEVICE REPORTS: firmware id %1 info %2.")
                        .arg(QString::number(firmwareId), fieldText(data + 8, 56)));
            completeStep(currentStep, true);
        } else {
            rejectReply();
        }
        break;
    case StepRestart:
        // As with boot mode, a failed restart reply leaves result at 134 and ends the run.
        if (validateResponse(message, MSG_FUNC_RESTART, 0))
            completeStep(currentStep, true);
        else
            logCritical(QStringLiteral("Restarting device failed."));
        break;
    default:
        break;
    }
}

// A rejected reply of a step that retries: the poll tick sends the request again.
void WrenUploaderSerial::rejectReply()
{
    // Undoes the validator's 134 so doUpdate sees a step that ended without completing and retries
    // it, counting against maxAttempts.
    result = 0;
    busy = false;
}

// Checks in a fixed order and reports only the first mismatch: parse error, device fault, wrong
// function, then wrong address. The warning starts with #E for single-attempt steps and #W
// otherwise, and every failure leaves result at 134.
bool WrenUploaderSerial::validateResponse(const QByteArray &message, int function, uint expected)
{
    const uint8_t *frame = bytesOf(message);
    const int rc = msg_parse_response(frame, lengthOf(message));
    QString warning;
    if (rc < 0) {
        warning = QStringLiteral("Unable to validate response, error code = %1.").arg(rc);
    } else if (msg_is_fault(frame)) {
        warning = QStringLiteral("Device reported a fault, code = %1.").arg(msg_data(frame)[0]);
    } else if (msg_function(frame) != function) {
        warning = QStringLiteral("Wrong response received, expected func = %1, received func = %2.")
                      .arg(function)
                      .arg(msg_function(frame));
    } else if (msg_address(frame) != expected) {
        warning = QStringLiteral("Wrong address received, expected address = %1, received address = %2.")
                      .arg(hex(expected, 8), hex(msg_address(frame), 8));
    } else {
        return true;
    }
    logWarning(warningPrefix() + warning);
    result = 134;
    return false;
}

bool WrenUploaderSerial::validateFirmwareId(const QByteArray &message, quint8 expectedId,
                                            uint expectedSize)
{
    // A frame failing the common checks has already logged and set result, so this returns at
    // once.
    if (!validateResponse(message, MSG_FUNC_FIRMWARE_ID, 0))
        return false;
    const uint8_t *data = msg_data(bytesOf(message));
    const uint size = uint(data[1]) | uint(data[2]) << 8 | uint(data[3]) << 16 | uint(data[4]) << 24;
    QString warning;
    if (data[0] != expectedId) {
        warning = QStringLiteral("Wrong firmware id received, expected id = %1, received id = %2.")
                      .arg(expectedId)
                      .arg(data[0]);
    } else if (expectedSize != 0 && size != expectedSize) {
        warning = QStringLiteral("Wrong firmware size received, expected size = %1, received size = %2.")
                      .arg(expectedSize)
                      .arg(size);
    } else {
        return true;
    }
    logWarning(warningPrefix() + warning);
    result = 134;
    return false;
}

bool WrenUploaderSerial::validateChecksum(const QByteArray &message, int size, quint16 expectedCrc)
{
    if (!validateResponse(message, MSG_FUNC_VERIFY, 0))
        return false;
    // With an empty image there is no CRC to compare, so any well-formed verify reply passes.
    if (size == 0)
        return true;
    const uint8_t *data = msg_data(bytesOf(message));
    // Payload bytes 1 and 2 hold the CRC low byte first; byte 0 is logged as the firmware id.
    const quint16 crc = quint16(data[1] | (data[2] << 8));
    if (crc == expectedCrc)
        return true;
    logWarning(warningPrefix()
               + QStringLiteral("Wrong checksum received, expected checksum = %1h, received checksum = %2h.")
                     .arg(hex(expectedCrc, 4), hex(crc, 4)));
    result = 134;
    return false;
}

bool WrenUploaderSerial::validateInfoHeader(const QByteArray &message)
{
    if (!validateResponse(message, MSG_FUNC_GET_INFO, 0))
        return false;
    const uint8_t *data = msg_data(bytesOf(message));
    // Compares exactly 8 bytes with no terminator, so the header need not be followed by a zero.
    if (std::memcmp(data, "PROGINFO", 8) == 0)
        return true;
    logWarning(warningPrefix()
               + QStringLiteral("Wrong firmware info header received, expected header = \"%1\", received header = \"%2\".")
                     .arg(QStringLiteral("PROGINFO"), fieldText(data, 8)));
    result = 134;
    return false;
}

bool WrenUploaderSerial::validateDataSize(const QByteArray &message, uint expectedAddress,
                                          quint16 expectedCount)
{
    // Unlike the other checks, which expect address 0, a write reply must echo the fragment's own
    // address.
    if (!validateResponse(message, MSG_FUNC_WRITE, expectedAddress))
        return false;
    const uint8_t *data = msg_data(bytesOf(message));
    const quint16 count = quint16(data[0] | (data[1] << 8));
    if (count == expectedCount)
        return true;
    logWarning(warningPrefix()
               + QStringLiteral("Wrong data size received, expected size = %1, received size = %2.")
                     .arg(expectedCount)
                     .arg(count));
    result = 134;
    return false;
}
