/*
 * Simulates a boot-loader device for upload tests: byte streams arrive on numbered channels, are
 * scanned for framed requests, and each request is carried out against an in-memory table of
 * firmware images, with the answer emitted as a reply frame. Bytes left over at an end of message
 * form a free command, which in radar mode may restart the device out of boot mode. Options inject
 * faults, drop, corrupt or delay replies, flip a bit in written data, or keep the device silent.
 * With a store folder, images are written out after a short quiet spell, at a flush, and on
 * destruction; on start-up they are loaded back over the factory images.
 */
#include "bootloaderdevice.h"

#include "msgcodec.h"
#include "radarfactory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QtDebug>

#include <cstring>

namespace {

const char kAck = 0x06;
const int kInfoSize = 64;
// A record is 64 bytes: the 8-byte magic, then at most 56 bytes of text, then zero padding.
const int kInfoTextSize = 56;
// A stream that never pauses must not make the pending bytes grow without end.
const int kMaxPending = 4096;
// Milliseconds of quiet after the last change before the store is written.
const int kFlushDelay = 300;

const QByteArray kInfoMagic("PROGINFO");

// Little-endian; for example bytes 34 12 give 0x1234.
quint32 getU16(const uint8_t *p)
{
    return quint32(p[0]) | quint32(p[1]) << 8;
}

quint32 getU32(const uint8_t *p)
{
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

const uint8_t *bytesOf(const QByteArray &a)
{
    return reinterpret_cast<const uint8_t *>(a.constData());
}

// Pads to six hex digits: 0x1234 gives "0x001234".
QString hex6(quint32 v)
{
    return QStringLiteral("0x%1").arg(v, 6, 16, QLatin1Char('0'));
}

QString hex4(quint32 v)
{
    return QStringLiteral("0x%1").arg(v, 4, 16, QLatin1Char('0'));
}

// For example, folder "s", id 7 and suffix "bin" give "s/firmware-7.bin".
QString imagePath(const QString &dir, int id, const char *suffix)
{
    return QDir(dir).filePath(QStringLiteral("firmware-%1.%2").arg(id).arg(QLatin1String(suffix)));
}

// QSaveFile writes to a temporary file and replaces the target only on commit, so a failed write
// leaves the previous file in place.
bool writeFile(const QString &path, const QByteArray &bytes, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

// Complete only when the written ranges have merged into the one range [0, announcedSize).
bool BootloaderDevice::Image::isComplete() const
{
    return announcedSize > 0 && written.size() == 1 && written.first().first == 0
           && written.first().second == announcedSize;
}

// Summing is exact because addRange keeps the ranges disjoint.
quint32 BootloaderDevice::Image::writtenBytes() const
{
    quint32 total = 0;
    for (const Range &r : written)
        total += r.second - r.first;
    return total;
}

// A radar starts in its running firmware; any other device starts in boot mode.
BootloaderDevice::BootloaderDevice(const Options &options, QObject *parent)
    : QObject(parent), m_options(options), m_isBootMode(!options.isRadar)
{
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(kFlushDelay);
    connect(&m_flushTimer, &QTimer::timeout, this, [this] { flushStore(); });
    // Images kept in the store replace the factory's.
    for (auto it = m_options.factoryImages.cbegin(); it != m_options.factoryImages.cend(); ++it) {
        // Factory images count as fully written and verified, but an empty one gets no range and
        // so is never complete.
        Image image;
        image.data = it.value();
        image.announcedSize = quint32(image.data.size());
        if (!image.data.isEmpty())
            image.written.append(Range(0, image.announcedSize));
        image.isVerified = true;
        image.isFactory = true;
        m_images.insert(it.key(), image);
    }
    // Loaded after the factory images so that stored images of the same id overwrite them.
    if (!m_options.storeDir.isEmpty())
        loadStore();
}

// Writes out any change still waiting for the flush timer.
BootloaderDevice::~BootloaderDevice()
{
    flushStore();
}

// Unknown ids give a default image: empty data, no tags, not verified.
QByteArray BootloaderDevice::storedImage(int firmwareId) const
{
    return m_images.value(firmwareId).data;
}

bool BootloaderDevice::isVerified(int firmwareId) const
{
    return m_images.value(firmwareId).isVerified;
}

QByteArray BootloaderDevice::storedTags(int firmwareId) const
{
    return m_images.value(firmwareId).tags;
}

// Channel numbers only grow, so a closed channel's number is never handed out again.
int BootloaderDevice::openChannel()
{
    const int channel = m_nextChannel++;
    m_channels.insert(channel, Channel());
    return channel;
}

void BootloaderDevice::closeChannel(int channel)
{
    m_channels.remove(channel);
}

// Answers how many of the bytes in more the device must still receive before it holds a whole
// frame, or 0 if they would not complete one. Example: 3 pending bytes, a 10-byte frame starting
// at pending position 1 gives 1 + 10 - 3 = 8; a frame already whole in pending gives 1.
int BootloaderDevice::bytesToCompleteFrameOn(int channel, const QByteArray &more) const
{
    // The same scan as process(), over the bytes the device would have then.
    const Channel c = m_channels.value(channel);
    // The scan is not at a boundary, so a frame cut short by the end of the bytes ends it with 0.
    const QByteArray bytes = c.pending + more;
    for (int pos = c.scanned; pos < bytes.size(); ++pos) {
        const int length = frameAt(bytes, pos, false);
        if (length == 0)
            return 0;
        if (length > 0)
            return qMax(1, pos + length - c.pending.size());
    }
    return 0;
}

void BootloaderDevice::receive(const QByteArray &bytes)
{
    receiveOn(0, bytes);
}

void BootloaderDevice::endOfMessage()
{
    endOfMessageOn(0);
}

// operator[] creates the channel if it was never opened; endOfMessageOn, in contrast, ignores
// unknown channels.
void BootloaderDevice::receiveOn(int channel, const QByteArray &bytes)
{
    m_channels[channel].pending.append(bytes);
    process(channel, false);
}

void BootloaderDevice::endOfMessageOn(int channel)
{
    if (m_channels.contains(channel))
        process(channel, true);
}

// Returns the frame length at pos, -1 if no frame starts there, or 0 if one may start there but
// more bytes are needed. At a message boundary no more bytes will come, so a short frame counts as
// none. The caller must keep pos inside bytes.
int BootloaderDevice::frameAt(const QByteArray &bytes, int pos, bool isBoundary) const
{
    const int available = bytes.size() - pos;
    const uint8_t *p = bytesOf(bytes) + pos;
    // A request starts with the six marker bits set and the direction bit
    // clear; 0xFF filler has the direction bit set and never matches.
    if ((p[0] & 0x7F) != 0x3F)
        return -1;
    // Three bytes are enough to read the function and data length.
    if (available < 3)
        return isBoundary ? -1 : 0;
    const int function = msg_function(p);
    if (function > MSG_MAX_FUNCTION)
        return -1;
    // The total length follows from the function, the data length and the alignment exponent; a
    // result below the minimum frame means the header cannot be valid.
    const int length = msg_request_length(function, msg_data_length(p), uint8_t(msg_alignment(p)));
    if (length < MSG_MIN_FRAME)
        return -1;
    if (available < length)
        return isBoundary ? -1 : 0;
    if (msg_check_crc(p, uint16_t(length)) != 0)
        return -1;
    return length;
}

// Takes frames off a channel's pending bytes one at a time and handles each. Between calls,
// scanned remembers where the search stopped, so bytes already rejected as frame starts are not
// tried again.
void BootloaderDevice::process(int channel, bool isBoundary)
{
    for (;;) {
        // Looked up afresh every round: handling a request emits signals whose
        // receivers may feed the device again.
        auto it = m_channels.find(channel);
        if (it == m_channels.end())
            return;
        Channel &c = *it;
        // Each byte where frameAt gives -1 is skipped; the loop stops at a frame, or at a possible
        // frame start that needs more bytes.
        int pos = c.scanned;
        int length = -1;
        while (pos < c.pending.size()) {
            length = frameAt(c.pending, pos, isBoundary);
            if (length >= 0)
                break;
            ++pos;
        }
        // A zero length means a frame start is waiting for more bytes and is not handled yet.
        if (pos < c.pending.size() && length > 0) {
            // Bytes before the frame are line noise and go with it.
            const QByteArray frame = c.pending.mid(pos, length);
            c.pending.remove(0, pos + length);
            c.scanned = 0;
            handleRequest(channel, frame);
            continue;
        }
        // Without a boundary the bytes stay pending; the scan resumes at pos, the start of a
        // partial frame or the end of the buffer.
        if (!isBoundary) {
            c.scanned = pos;
            // Noise before pos is dropped only past 4096 bytes, so a partial frame is kept while
            // its earlier noise still waits, even if the buffer is far over the limit.
            if (c.pending.size() > kMaxPending && pos > 0) {
                c.pending.remove(0, pos);
                c.scanned = 0;
            }
            return;
        }
        // At a message boundary whatever did not form a frame is a free
        // command; the 0xFF filler around it is not part of it.
        QByteArray command = c.pending;
        c.pending.clear();
        c.scanned = 0;
        // Example: FF FF 12 34 FF leaves the command 12 34; all-FF input leaves nothing and is
        // ignored.
        int first = 0;
        int end = command.size();
        while (first < end && uint8_t(command.at(first)) == 0xFF)
            ++first;
        while (end > first && uint8_t(command.at(end - 1)) == 0xFF)
            --end;
        if (first == end)
            return;
        handleFreeCommand(channel, command.mid(first, end - first));
        return;
    }
}

// Outside radar mode every non-empty free command is acknowledged with a single ACK byte; in radar
// mode only a known restart command is, and it also ends boot mode.
void BootloaderDevice::handleFreeCommand(int channel, const QByteArray &command)
{
    QString line = QStringLiteral("free command %1").arg(QString::fromLatin1(command.toHex()));
    if (m_options.isSilent) {
        line += QStringLiteral(" (silent)");
        emit requestHandled(line);
        return;
    }
    // The index of the matching entry in the restart list is the variant reported.
    if (m_options.isRadar) {
        // The restart commands begin with 0xFF bytes, which the line filler
        // around every message hides: they are compared without them.
        const QList<QByteArray> restarts = RadarFactory::restartCommands();
        int variant = -1;
        for (int i = 0; i < restarts.size() && variant < 0; ++i) {
            QByteArray known = restarts.at(i);
            while (!known.isEmpty() && uint8_t(known.at(0)) == 0xFF)
                known.remove(0, 1);
            if (command == known)
                variant = i;
        }
        if (variant < 0) {
            line += QStringLiteral(" (unknown, not answered)");
            emit requestHandled(line);
            return;
        }
        line += QStringLiteral(" (restart, FreeRTOS variant %1)").arg(variant);
        endBootMode();
    }
    emit requestHandled(line);
    deliver(channel, QByteArray(1, kAck));
}

// Forgets the announced firmware and any open upload. Only a radar leaves boot mode; other devices
// stay in it. Pending store changes are written at once.
void BootloaderDevice::endBootMode()
{
    m_currentId = -1;
    m_isUploadOpen = false;
    if (m_options.isRadar)
        m_isBootMode = false;
    flushStore();
}

// A one-line summary for the log; the frame must already have passed frameAt.
QString BootloaderDevice::describe(const QByteArray &frame)
{
    const uint8_t *p = bytesOf(frame);
    const uint8_t *data = msg_data(p);
    switch (msg_function(p)) {
    case MSG_FUNC_ENTER_BOOT:
        return QStringLiteral("boot");
    case MSG_FUNC_FIRMWARE_ID:
        return QStringLiteral("firmware id %1 size %2").arg(data[0]).arg(getU32(data + 1));
    case MSG_FUNC_BLOCK:
        return QStringLiteral("read %1 %2 bytes").arg(hex6(msg_address(p))).arg(getU16(data));
    case MSG_FUNC_WRITE:
        return QStringLiteral("write %1 %2 bytes").arg(hex6(msg_address(p))).arg(msg_data_length(p));
    case MSG_FUNC_VERIFY:
        return QStringLiteral("verify");
    case MSG_FUNC_GET_INFO:
        return QStringLiteral("info");
    case MSG_FUNC_RESTART:
        return QStringLiteral("restart");
    case MSG_FUNC_TAGS:
        return QStringLiteral("tags");
    default:
        return QStringLiteral("function %1").arg(msg_function(p));
    }
}

// Checks run in a fixed order: silence, boot mode, write counting, a refused boot, an injected
// fault for the function, a failing write, and only then the real work. Every answered request
// goes through sendReply.
void BootloaderDevice::handleRequest(int channel, const QByteArray &frame)
{
    const uint8_t *p = bytesOf(frame);
    const int function = msg_function(p);
    const int exponent = msg_alignment(p);
    QString line = describe(frame);

    if (m_options.isSilent) {
        line += QStringLiteral(" (silent)");
        emit requestHandled(line);
        return;
    }
    if (!m_isBootMode && function != MSG_FUNC_ENTER_BOOT) {
        // The running firmware does not speak the boot loader's protocol.
        line += QStringLiteral(" (not in boot mode)");
        emit requestHandled(line);
        return;
    }
    // Counted before any refusal or fault, so faulted writes count too; writes refused for silence
    // or for not being in boot mode do not.
    if (function == MSG_FUNC_WRITE)
        ++m_writeCount;
    if (function == MSG_FUNC_ENTER_BOOT && m_options.isBootRefused) {
        line += QStringLiteral(" (refused)");
        emit requestHandled(line);
        return;
    }
    // A fault reply carries the fault code as its single data byte.
    QByteArray reply;
    if (m_options.faults.contains(function)) {
        // An injected fault: the request is not carried out.
        const int code = m_options.faults.value(function);
        line += QStringLiteral(" (fault %1)").arg(code);
        reply = makeReply(function, true, msg_address(p), exponent, QByteArray(1, char(code)));
    } else if (function == MSG_FUNC_WRITE && m_options.faultFromWrite > 0
               && m_writeCount >= m_options.faultFromWrite) {
        line += QStringLiteral(" (fault %1: write failed)").arg(int(FaultWriteFailed));
        reply = makeReply(function, true, msg_address(p), exponent, QByteArray(1, char(FaultWriteFailed)));
    } else {
        reply = execute(frame, &line);
    }
    sendReply(channel, reply, &line);
}

// Carries out one request on the image table and returns the reply frame; line gets notes for the
// log.
QByteArray BootloaderDevice::execute(const QByteArray &frame, QString *line)
{
    const uint8_t *p = bytesOf(frame);
    const uint8_t *data = msg_data(p);
    const int function = msg_function(p);
    const int exponent = msg_alignment(p);
    const quint32 address = msg_address(p);

    auto fault = [&](int code, const char *why) {
        *line += QStringLiteral(" (fault %1: %2)").arg(code).arg(QLatin1String(why));
        return makeReply(function, true, address, exponent, QByteArray(1, char(code)));
    };

    switch (function) {
    case MSG_FUNC_ENTER_BOOT:
        // A new session. The announced firmware is kept: an uploader that
        // resumes an interrupted transfer enters boot mode and goes on writing
        // without announcing it again. Only a restart forgets it. Tags before
        // the next firmware id or write are only a test of tags support.
        m_isUploadOpen = false;
        m_isBootMode = true;
        return makeReply(function, false, 0, exponent, QByteArray());

    case MSG_FUNC_FIRMWARE_ID: {
        const int id = data[0];
        const quint32 size = getU32(data + 1);
        m_currentId = id;
        QByteArray answer(5, 0);
        answer[0] = char(id);
        quint32 reported = size;
        // Size 0 leaves the current id set and only reports the stored size.
        if (size == 0) {
            // Only asks for the stored size; the stored image stays as it is.
            m_isUploadOpen = false;
            reported = quint32(m_images.value(id).data.size());
            *line += QStringLiteral(" (stored %1)").arg(reported);
        } else {
            // A non-zero size discards any earlier data, tags, written ranges and verified flag of
            // that id and opens an upload.
            Image &image = m_images[id];
            image = Image();
            image.announcedSize = size;
            markDirty(&image);
            m_isUploadOpen = true;
        }
        // The answer is the id, then the size as four little-endian bytes.
        for (int i = 0; i < 4; ++i)
            answer[1 + i] = char(reported >> (8 * i));
        return makeReply(function, false, 0, exponent, answer);
    }

    case MSG_FUNC_BLOCK: {
        // A read returns zeros, capped at the most data one frame can carry.
        const int count = qMin<int>(getU16(data), MSG_MAX_DATA);
        return makeReply(function, false, address, exponent, QByteArray(count, 0));
    }

    case MSG_FUNC_WRITE: {
        // value() is used so that an unknown id does not insert an empty image.
        if (m_currentId < 0 || m_images.value(m_currentId).announcedSize == 0)
            return fault(FaultNoFirmwareId, "no firmware id announced");
        Image &image = m_images[m_currentId];
        const quint32 length = quint32(msg_data_length(p));
        // Computed in 64 bits so a large address cannot wrap. Example: announced size 0x200, write
        // of 64 bytes at 0x1F0 ends at 0x230 and is refused.
        if (quint64(address) + length > image.announcedSize)
            return fault(FaultOutOfRange, "beyond the announced size");
        if (!m_isUploadOpen) {
            m_isUploadOpen = true;
            *line += QStringLiteral(" (resumed)");
        }
        if (length > 0) {
            // Writes may come out of order; data grows with zero bytes up to the end of this
            // write.
            if (quint32(image.data.size()) < address + length)
                image.data.append(QByteArray(int(address + length) - image.data.size(), 0));
            std::memcpy(image.data.data() + address, data, length);
            // Flips the lowest bit of that byte so the image no longer matches what was sent, only
            // when the write covers that offset.
            if (m_options.flipBitAt >= address && m_options.flipBitAt < qint64(address) + length)
                image.data[int(m_options.flipBitAt)] = char(image.data.at(int(m_options.flipBitAt)) ^ 1);
            // Stored as the half-open range [address, address + length).
            addRange(&image.written, address, address + length);
        }
        // Any write, even an empty one, needs a new verify.
        image.isVerified = false;
        markDirty(&image);
        // The answer echoes the written length as two little-endian bytes.
        QByteArray answer(2, 0);
        answer[0] = char(length);
        answer[1] = char(length >> 8);
        return makeReply(function, false, address, exponent, answer);
    }

    case MSG_FUNC_VERIFY: {
        if (m_currentId < 0)
            return fault(FaultNoFirmwareId, "no firmware id announced");
        const int id = m_currentId;
        // A copy; an id with no image verifies as empty and incomplete.
        const Image image = m_images.value(id);
        const quint16 crc = deviceCrc(image);
        *line = QStringLiteral("verify id %1 crc %2").arg(id).arg(hex4(crc));
        bool isOk = false;
        // When a full tags block is present, the CRC it carries at bytes 8 and 9 must also match
        // the computed one.
        if (!image.isComplete()) {
            *line += QStringLiteral(" incomplete (%1 of %2 bytes)")
                         .arg(image.writtenBytes())
                         .arg(image.announcedSize);
        } else if (image.tags.size() == MSG_TAGS_BLOCK && getU16(bytesOf(image.tags) + 8) != crc) {
            *line += QStringLiteral(" mismatch (tags say %1)").arg(hex4(getU16(bytesOf(image.tags) + 8)));
        } else {
            *line += QStringLiteral(" ok");
            isOk = true;
        }
        // The flag is only updated for an image that exists, and only a change marks it for the
        // store.
        if (m_images.contains(id) && m_images[id].isVerified != isOk) {
            m_images[id].isVerified = isOk;
            markDirty(&m_images[id]);
        }
        // The answer is the id, then the CRC as two little-endian bytes.
        QByteArray answer(3, 0);
        answer[0] = char(id);
        answer[1] = char(crc);
        answer[2] = char(crc >> 8);
        return makeReply(function, false, 0, exponent, answer);
    }

    case MSG_FUNC_GET_INFO:
        return makeReply(function, false, 0, exponent, infoRecord(m_currentId));

    case MSG_FUNC_RESTART:
        endBootMode();
        return makeReply(function, false, 0, exponent, QByteArray());

    case MSG_FUNC_TAGS: {
        if (m_options.isTagsRefused)
            return fault(FaultNotSupported, "tags not supported");
        // Tags are kept only while an upload is open; otherwise they are acknowledged and dropped.
        if (m_isUploadOpen && m_currentId >= 0) {
            Image &image = m_images[m_currentId];
            // The tags block is the first MSG_TAGS_BLOCK bytes after the header.
            image.tags = frame.mid(MSG_HEADER_SIZE, MSG_TAGS_BLOCK);
            image.isVerified = false;
            markDirty(&image);
            *line += QStringLiteral(" for id %1").arg(m_currentId);
        }
        return makeReply(function, false, 0, exponent, QByteArray());
    }

    default:
        // Functions 1 and 7 have no meaning here beyond a well-formed answer.
        return makeReply(function, false, 0, exponent, QByteArray());
    }
}

// The reply counter counts every reply, faults included. When one reply is both to be dropped and
// corrupted, dropping wins.
void BootloaderDevice::sendReply(int channel, QByteArray frame, QString *line)
{
    ++m_replyCount;
    if (m_options.dropEveryReply > 0 && m_replyCount % quint64(m_options.dropEveryReply) == 0) {
        *line += QStringLiteral(" (reply dropped)");
        emit requestHandled(*line);
        return;
    }
    // Flipping every bit of the last byte changes the frame's CRC, so the receiver sees a bad
    // frame.
    if (m_options.corruptEveryReply > 0
        && m_replyCount % quint64(m_options.corruptEveryReply) == 0) {
        frame[frame.size() - 1] = char(frame.at(frame.size() - 1) ^ 0xFF);
        *line += QStringLiteral(" (crc corrupted)");
    }
    emit requestHandled(*line);
    deliver(channel, frame);
}

// Emits the bytes on both the plain and the per-channel signal, at once or after replyDelay ms.
void BootloaderDevice::deliver(int channel, const QByteArray &bytes)
{
    if (m_options.replyDelay <= 0) {
        emit replyReady(bytes);
        emit channelReplyReady(channel, bytes);
        return;
    }
    // The bytes and channel are captured by value so the timer does not depend on the caller's
    // buffer.
    QTimer::singleShot(m_options.replyDelay, Qt::PreciseTimer, this, [this, channel, bytes] {
        emit replyReady(bytes);
        emit channelReplyReady(channel, bytes);
    });
}

// The buffer is sized for a response of this function, fault flag, data size and alignment, and
// msg_make_response fills it.
QByteArray BootloaderDevice::makeReply(int function, bool isFault, quint32 address, int exponent,
                                       const QByteArray &data) const
{
    QByteArray frame(msg_response_length(function, isFault ? 1 : 0, data.size(), uint8_t(exponent)), 0);
    const int total = msg_make_response(function, isFault ? 1 : 0, address, bytesOf(data),
                                        uint16_t(data.size()), uint8_t(exponent),
                                        reinterpret_cast<uint8_t *>(frame.data()),
                                        uint16_t(frame.size()));
    // Every answer the device gives fits its function; nothing else is built.
    Q_ASSERT(total == frame.size());
    Q_UNUSED(total)
    return frame;
}

// The record comes from the image's own trailing record, else from the configured info text or,
// for a radar's hardware record, the stored text up to its first zero byte. The text is cut to 56
// bytes and zero-padded to 64.
QByteArray BootloaderDevice::infoRecord(int firmwareId) const
{
    const QByteArray &stored = m_images.value(firmwareId).data;
    // An image carries its own record in its last 64 bytes.
    if (stored.size() > kInfoSize && stored.right(kInfoSize).startsWith(kInfoMagic))
        return stored.right(kInfoSize);
    // An image of exactly 64 bytes or less falls through to here even if it starts with the magic.
    QByteArray text = m_options.infoText.toUtf8();
    if (m_options.isRadar && firmwareId == RadarFactory::hardwareRecordId && m_images.contains(firmwareId)) {
        // The hardware record is all text.
        const int zero = stored.indexOf('\0');
        text = zero < 0 ? stored : stored.left(zero);
    }
    // Example: 57 bytes where bytes 55 and 56 form one two-byte character; byte 56 is a
    // continuation byte, so the text is cut to 55.
    if (text.size() > kInfoTextSize) {
        int cut = kInfoTextSize;
        while (cut > 0 && (uint8_t(text.at(cut)) & 0xC0) == 0x80)
            --cut; // never split a UTF-8 sequence
        text.truncate(cut);
    }
    // record is now at most 64 bytes, so the padding size is never negative.
    QByteArray record = kInfoMagic + text;
    record.append(QByteArray(kInfoSize - record.size(), 0));
    return record;
}

// Skips the magic and decodes the text up to the first zero byte.
QString BootloaderDevice::infoText(const QByteArray &record)
{
    QByteArray text = record.mid(kInfoMagic.size());
    const int zero = text.indexOf('\0');
    if (zero >= 0)
        text.truncate(zero);
    return QString::fromUtf8(text);
}

// One summary line per stored image.
QStringList BootloaderDevice::account() const
{
    QStringList lines;
    for (auto it = m_images.cbegin(); it != m_images.cend(); ++it) {
        const Image &image = it.value();
        const QString size = image.isComplete()
                                 ? QStringLiteral("%1 bytes").arg(image.data.size())
                                 : QStringLiteral("%1 of %2 bytes").arg(image.writtenBytes()).arg(image.announcedSize);
        lines << QStringLiteral("stored firmware %1: %2, crc %3, %4, %5, info \"%6\"")
                     .arg(QString::number(it.key()), size, hex4(deviceCrc(image)),
                          image.isVerified ? QStringLiteral("verified") : QStringLiteral("not verified"),
                          image.isFactory ? QStringLiteral("factory") : QStringLiteral("updated"),
                          infoText(infoRecord(it.key())));
    }
    return lines;
}

// Without a tags block of full size, the CRC covers only the image data.
quint16 BootloaderDevice::deviceCrc(const Image &image) const
{
    // With tags the device checks what the image file's own CRC covers: the
    // header from byte 10 (as far as the tags block carries it) and the body.
    const uint8_t *body = bytesOf(image.data);
    const uint32_t bodySize = uint32_t(image.data.size());
    if (image.tags.size() == MSG_TAGS_BLOCK) {
        unsigned crc = msg_crc16(bytesOf(image.tags) + 10, MSG_TAGS_BLOCK - 10);
        if (bodySize > 0)
            crc = msg_crc16_seeded(body, bodySize, crc);
        return quint16(crc);
    }
    return quint16(msg_crc16(body, bodySize));
}

// Keeps ranges sorted, disjoint and half-open; a new range merges with every range it overlaps or
// touches. Example: [0,10) and [20,30) plus [10,20) become [0,30).
void BootloaderDevice::addRange(QVector<Range> *ranges, quint32 first, quint32 end)
{
    QVector<Range> merged;
    merged.reserve(ranges->size() + 1);
    bool isPlaced = false;
    for (const Range &r : qAsConst(*ranges)) {
        // Strict comparisons make touching ranges merge rather than sit side by side.
        if (r.second < first) {
            merged.append(r);
        } else if (r.first > end) {
            if (!isPlaced) {
                merged.append(Range(first, end));
                isPlaced = true;
            }
            merged.append(r);
        } else {
            first = qMin(first, r.first);
            end = qMax(end, r.second);
        }
    }
    // The new range belongs after every kept range, or it swallowed them all.
    if (!isPlaced)
        merged.append(Range(first, end));
    *ranges = merged;
}

// A changed image is no longer the factory one. With a store folder the timer restarts, so a burst
// of writes is flushed once, 300 ms after the last.
void BootloaderDevice::markDirty(Image *image)
{
    image->isDirty = true;
    image->isFactory = false;
    if (m_options.storeDir.isEmpty())
        return;
    m_isDirty = true;
    m_flushTimer.start();
}

// The index lists every image, but only images changed since their last flush get their files
// rewritten. The index is written last, so it never describes image files that failed to write.
bool BootloaderDevice::flushStore()
{
    m_flushTimer.stop();
    if (m_options.storeDir.isEmpty() || !m_isDirty)
        return true;
    const QString dir = m_options.storeDir;
    QString error;
    bool isOk = QDir().mkpath(dir);
    if (!isOk)
        error = QStringLiteral("cannot create %1").arg(dir);
    QJsonObject index;
    // The loop stops at the first failure; m_isDirty then stays set and the next flush tries
    // again.
    for (auto it = m_images.begin(); isOk && it != m_images.end(); ++it) {
        Image &image = it.value();
        QJsonArray written;
        for (const Range &r : qAsConst(image.written))
            written.append(QJsonArray{double(r.first), double(r.second)});
        index.insert(QString::number(it.key()),
                     QJsonObject{{QStringLiteral("announcedSize"), double(image.announcedSize)},
                                 {QStringLiteral("written"), written},
                                 {QStringLiteral("verified"), image.isVerified}});
        if (!image.isDirty)
            continue;
        isOk = writeFile(imagePath(dir, it.key(), "bin"), image.data, &error);
        // An image without tags removes any old tags file so a reload does not bring stale tags
        // back.
        if (isOk && image.tags.isEmpty())
            QFile::remove(imagePath(dir, it.key(), "tags"));
        else if (isOk)
            isOk = writeFile(imagePath(dir, it.key(), "tags"), image.tags, &error);
        if (isOk)
            image.isDirty = false;
    }
    if (isOk)
        isOk = writeFile(QDir(dir).filePath(QStringLiteral("store.json")),
                         QJsonDocument(index).toJson(), &error);
    if (!isOk) {
        qWarning("store: %s", qPrintable(error));
        return false;
    }
    m_isDirty = false;
    return true;
}

// Rebuilds the table from image files; index entries without a matching .bin file are ignored. A
// missing or unreadable index leaves an empty object, so every image then counts as complete and
// not verified.
void BootloaderDevice::loadStore()
{
    const QDir dir(m_options.storeDir);
    // A missing folder is created, and there is nothing to load.
    if (!dir.exists()) {
        if (!QDir().mkpath(m_options.storeDir))
            m_storeError = QStringLiteral("cannot create the store folder %1").arg(m_options.storeDir);
        return;
    }
    QJsonObject index;
    QFile indexFile(dir.filePath(QStringLiteral("store.json")));
    if (indexFile.open(QIODevice::ReadOnly))
        index = QJsonDocument::fromJson(indexFile.readAll()).object();

    const QStringList names = dir.entryList({QStringLiteral("firmware-*.bin")}, QDir::Files);
    for (const QString &name : names) {
        bool isNumber = false;
        // Takes the text between "firmware-" (9 characters) and ".bin" (4 characters); ids must
        // fit one byte, 0 to 255.
        const int id = name.mid(9, name.size() - 13).toInt(&isNumber);
        if (!isNumber || id < 0 || id > 255)
            continue;
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            m_storeError = QStringLiteral("cannot read %1").arg(file.fileName());
            continue;
        }
        Image image;
        image.data = file.readAll();
        const quint32 size = quint32(image.data.size());
        // An image without an index entry (copied in by hand) counts as
        // complete as it stands.
        const QJsonObject meta = index.value(QString::number(id)).toObject();
        // The announced size is never smaller than the data actually on disk.
        image.announcedSize = meta.contains(QStringLiteral("announcedSize"))
                                  ? quint32(meta.value(QStringLiteral("announcedSize")).toDouble())
                                  : size;
        if (image.announcedSize < size)
            image.announcedSize = size;
        if (meta.contains(QStringLiteral("written"))) {
            for (const QJsonValue &v : meta.value(QStringLiteral("written")).toArray()) {
                const QJsonArray r = v.toArray();
                const quint32 first = quint32(r.at(0).toDouble());
                // Ranges are clipped to the file's size; a range that is not a pair or is left
                // empty is dropped.
                const quint32 end = qMin(quint32(r.at(1).toDouble()), size);
                if (r.size() == 2 && first < end)
                    addRange(&image.written, first, end);
            }
        } else if (size > 0) {
            image.written.append(Range(0, size));
        }
        // An absent flag reads as not verified.
        image.isVerified = meta.value(QStringLiteral("verified")).toBool();
        QFile tags(imagePath(m_options.storeDir, id, "tags"));
        if (tags.open(QIODevice::ReadOnly)) {
            const QByteArray block = tags.readAll();
            // A tags file of any other size is ignored.
            if (block.size() == MSG_TAGS_BLOCK)
                image.tags = block;
        }
        // Overwrites any factory image of the same id; isFactory stays false for stored images.
        m_images.insert(id, image);
    }
}
