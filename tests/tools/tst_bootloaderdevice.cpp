// The simulated device in-process: frames in, reply frames out.

#include "bootloaderdevice.h"
#include "msgcodec.h"
#include "radarfactory.h"

#include <QElapsedTimer>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Drives the simulated boot loader device in-process: requests are built with the codec's
// msg_make_* functions and wrapped in 0xFF filler, while the expected reply frames are written out
// byte by byte here, so an encoding mistake shared by the codec and the device still shows up. A
// Harness owns one device and collects every reply frame and every log line it emits. Each test
// then feeds bytes through receive (and endOfMessage to close a datagram) and compares replies,
// log lines and the device's stored images, verify state and account against values computed
// independently. The tests cover framing and noise, uploads with and without tags, fault options,
// a persistent store, and the radar mode.
const QByteArray kFiller(4, char(0xFF));
// Filler after a frame, so every framed request ends in bytes that the device must skip rather
// than read as part of the next frame.
const QByteArray kTrailer(12, char(0xFF));

// Bit by bit, independent of the codec's table.
quint16 crc16(const QByteArray &bytes, quint16 crc = 0xFFFF)
{
    // Processes each byte low bit first: XOR it into the low byte, then shift right eight times,
    // XORing in the constant whenever the bit shifted out was 1. The default start of 0xFFFF can
    // be replaced by an earlier result, so a CRC over several pieces can be chained, as
    // headerImageWithTags does for tags and body.
    for (char c : bytes) {
        crc ^= uchar(c);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

// Takes a 32-bit value but keeps only its low 16 bits, low byte first; le32 builds on it by
// appending the high half.
QByteArray le16(quint32 v)
{
    QByteArray b(2, 0);
    b[0] = char(v);
    b[1] = char(v >> 8);
    return b;
}

QByteArray le32(quint32 v)
{
    return le16(v) + le16(v >> 16);
}

// A response frame written out from the frame layout, not with the codec.
QByteArray expectedReply(int function, quint32 address, const QByteArray &data, int exponent = 0,
                         bool isFault = false)
{
    const int length = data.size();
    QByteArray frame;
    // Byte 0 holds 0x3F, the 0x40 bit that marks a reply (a frame with it set is skipped as input,
    // see skipsNoiseAndFiller), and the length's low bit in bit 7; byte 1 holds the rest of the
    // length, so lengths up to 511 fit.
    frame.append(char(0x3F | 0x40 | ((length & 1) << 7)));
    frame.append(char(length >> 1));
    // Function in the low bits, 0x10 for a fault reply, the alignment exponent from bit 5 up;
    // exponents 0 to 7 all fit in the three top bits.
    frame.append(char(function | (isFault ? 0x10 : 0) | (exponent << 5)));
    frame.append(char(address));
    frame.append(char(address >> 8));
    frame.append(char(address >> 16));
    frame.append(data);
    // Pads with zeros so that the frame plus its two CRC bytes is a multiple of 2^exponent.
    // Example: a write reply at exponent 3 has 6 header bytes and 2 data bytes; (8 + 2) % 8 is 2,
    // so six zeros are added and the frame ends at 16 bytes. At exponent 0 the alignment is 1 and
    // nothing is added.
    const int align = 1 << exponent;
    while ((frame.size() + 2) % align != 0)
        frame.append(char(0));
    // The CRC covers the header, data and padding and is appended low byte first.
    return frame + le16(crc16(frame));
}

QByteArray fromBuffer(const uint8_t *buffer, int length)
{
    // The msg_make_* functions return the frame length; a zero or negative result becomes an empty
    // array, so a request that could not be built shows up as an empty frame in the comparison
    // instead of as stale buffer bytes.
    return length > 0 ? QByteArray(reinterpret_cast<const char *>(buffer), length) : QByteArray();
}

QByteArray request(int function, int exponent = 0, quint32 address = 0)
{
    // 1024 bytes is the room every builder below gets; a frame that does not fit is left to the
    // builder's return value.
    uint8_t buffer[1024];
    return fromBuffer(buffer, msg_make_request(function, address, uint8_t(exponent), buffer, sizeof buffer));
}

QByteArray firmwareId(int id, quint32 size, int exponent = 0)
{
    uint8_t buffer[1024];
    return fromBuffer(buffer, msg_make_firmware_id(uint8_t(id), size, uint8_t(exponent), buffer, sizeof buffer));
}

QByteArray writeBlock(quint32 address, const QByteArray &data, int exponent = 0)
{
    uint8_t buffer[1024];
    return fromBuffer(buffer, msg_make_write(address, reinterpret_cast<const uint8_t *>(data.constData()),
                                             uint16_t(data.size()), uint8_t(exponent), buffer,
                                             sizeof buffer));
}

QByteArray blockRequest(quint32 address, int count, int exponent = 0)
{
    uint8_t buffer[1024];
    return fromBuffer(buffer, msg_make_block_request(address, uint16_t(count), uint8_t(exponent), buffer,
                                                     sizeof buffer));
}

QByteArray tagsRequest(quint16 word1, quint16 word2, const QByteArray &tags, int exponent = 0)
{
    uint8_t buffer[1024];
    return fromBuffer(buffer, msg_make_tags(word1, word2, reinterpret_cast<const uint8_t *>(tags.constData()),
                                            uint16_t(tags.size()), uint8_t(exponent), buffer,
                                            sizeof buffer));
}

// Each request travels between filler bytes, the way a line carries it.
QByteArray framed(const QByteArray &frame)
{
    return kFiller + frame + kTrailer;
}

QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, 0);
    // A fixed seed gives the same bytes on every run; the state is advanced per byte and bits 16
    // to 23 of it become the byte, so sizes and seeds in the tests fully determine image contents
    // and CRCs.
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = char(x >> 16);
    }
    return bytes;
}

QByteArray infoRecord(const QByteArray &text)
{
    // An info record is always 64 bytes: the 8-byte marker, the text, then zero bytes; the text
    // has to stay within 56 bytes for the record to keep that size.
    QByteArray record = "PROGINFO" + text;
    record.append(QByteArray(64 - record.size(), 0));
    return record;
}

// A firmware file with a 64-byte header: the CRC at 8 covers everything from
// byte 10 on, as the uploader checks it.
QByteArray headerImage(const QByteArray &body, const QByteArray &bytes12to15, const QByteArray &tags)
{
    // Layout: marker at 0-7, a zero CRC placeholder at 8-9, 0xBEEF at 10-11, bytes12to15 at 12-15
    // and the 48 tag bytes at 16-63, so the body starts at 64 only when callers pass 4 and 48
    // bytes as all the tests here do.
    QByteArray file = "FIRMWARE" + le16(0) + le16(0xBEEF) + bytes12to15 + tags + body;
    // The CRC is taken with the placeholder in place but covers only bytes 10 onward, so the
    // placeholder's value never affects it; it is then written into bytes 8-9, low byte first.
    const QByteArray crc = le16(crc16(file.mid(10)));
    file[8] = crc[0];
    file[9] = crc[1];
    return file;
}

// The device with everything it said collected.
struct Harness
{
    // The lambdas capture this, so a Harness must stay where it was built: copying or moving it
    // would leave the connections writing into the old object. The device is owned here and
    // destroyed with the Harness.
    explicit Harness(const BootloaderDevice::Options &options = BootloaderDevice::Options())
        : device(new BootloaderDevice(options))
    {
        QObject::connect(device.get(), &BootloaderDevice::replyReady,
                         [this](const QByteArray &r) { replies << r; });
        QObject::connect(device.get(), &BootloaderDevice::requestHandled,
                         [this](const QString &l) { lines << l; });
    }

    // Sends one framed request as a datagram and returns what came back.
    QList<QByteArray> exchange(const QByteArray &frame)
    {
        // Remembering the count first lets the caller see only the replies to this frame, even
        // though the lists keep everything the device ever said.
        const int before = replies.size();
        device->receive(framed(frame));
        // Ending the message after every frame treats each request as a whole datagram; leftover
        // bytes would otherwise stay buffered for the next call. Replies held back by a reply
        // delay are not returned here.
        device->endOfMessage();
        return replies.mid(before);
    }

    QByteArray reply(const QByteArray &frame)
    {
        const QList<QByteArray> got = exchange(frame);
        // Anything other than exactly one reply becomes a readable placeholder such as "<0
        // replies>", so a comparison failure names the count instead of showing unrelated bytes.
        return got.size() == 1 ? got.first() : QByteArray("<" + QByteArray::number(got.size()) + " replies>");
    }

    // Uploads a body in 256-byte writes, checking every write reply.
    bool upload(int id, const QByteArray &body, const QByteArray &tags = QByteArray(), int exponent = 0)
    {
        // Every step uses the same exponent, and the first mismatching reply ends the upload with
        // false so the caller's QVERIFY points at the upload as a whole.
        if (reply(request(0, exponent)) != expectedReply(0, 0, QByteArray(), exponent))
            return false;
        // The firmware id reply echoes the id and the announced size as a 32-bit little-endian
        // value.
        if (reply(firmwareId(id, quint32(body.size()), exponent))
            != expectedReply(2, 0, QByteArray(1, char(id)) + le32(quint32(body.size())), exponent))
            return false;
        // The tags argument is an already built tags frame, not raw tag bytes; it is sent after
        // the announcement, and its reply carries no data.
        if (!tags.isEmpty() && reply(tags) != expectedReply(9, 0, QByteArray(), exponent))
            return false;
        // Bodies go out in 256-byte writes, the last one shorter: 1000 bytes become writes at 0,
        // 256, 512 and 768, the last of 232 bytes. Each reply echoes the address and the number of
        // bytes taken.
        for (int at = 0; at < body.size(); at += 256) {
            const QByteArray block = body.mid(at, 256);
            if (reply(writeBlock(quint32(at), block, exponent))
                != expectedReply(4, quint32(at), le16(quint32(block.size())), exponent))
                return false;
        }
        return true;
    }

    quint16 verifiedCrc(int exponent = 0)
    {
        const QByteArray r = reply(request(5, exponent));
        // The verify reply has one data byte at 6 before the CRC at 7-8, low byte first; a reply
        // shorter than 11 bytes yields 0.
        return r.size() >= 11 ? quint16(uchar(r[7]) | uchar(r[8]) << 8) : 0;
    }

    std::unique_ptr<BootloaderDevice> device;
    QList<QByteArray> replies;
    QStringList lines;
};

// What came back for one request, in a word.
QString classify(const QList<QByteArray> &got)
{
    // The order matters: a CRC failure is reported before the fault flag is read, so a corrupted
    // reply counts as bad-crc whatever its flags say. Other parse errors keep their numeric code.
    if (got.isEmpty())
        return QStringLiteral("none");
    if (got.size() > 1)
        return QStringLiteral("several");
    const QByteArray &r = got.first();
    const auto *p = reinterpret_cast<const uint8_t *>(r.constData());
    const int rc = msg_parse_response(p, uint16_t(r.size()));
    if (rc == MSG_ERR_CRC)
        return QStringLiteral("bad-crc");
    if (rc < 0)
        return QStringLiteral("error %1").arg(rc);
    if (msg_is_fault(p))
        return QStringLiteral("fault %1").arg(msg_data(p)[0]);
    return QStringLiteral("ok");
}

} // namespace

// Each private slot is one QTest case; a slot with the _data suffix supplies the rows its namesake
// fetches with QFETCH.
class TestBootloaderDevice : public QObject
{
    Q_OBJECT

private slots:
    void repliesAreByteExact_data();
    void repliesAreByteExact();
    void skipsNoiseAndFiller_data();
    void skipsNoiseAndFiller();
    void framesSplitInPieces_data();
    void framesSplitInPieces();
    void channelsDoNotMix();
    void plainImageFlow_data();
    void plainImageFlow();
    void headerImageWithTags_data();
    void headerImageWithTags();
    void tagsBeforeFirmwareIdAreOnlyATest();
    void getInfoOnlyKeepsStoredImage();
    void infoText_data();
    void infoText();
    void writesNeedAnAnnouncedImage();
    void resumedUploadCompletesImage();
    void faultOptions_data();
    void faultOptions();
    void injectedFaultIsByteExact();
    void delayedReplies();
    void freeCommand_data();
    void freeCommand();
    void storeSurvivesNewDevice();
    void radarAnswersOnlyInBootMode();
    void radarRestartCommands_data();
    void radarRestartCommands();
    void radarFactoryImages();
};

void TestBootloaderDevice::repliesAreByteExact_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("expected");

    // Every function from 0 to 9 is checked at exponent 0 and at exponent 3, where replies get
    // padded to a multiple of 8 bytes.
    const QByteArray none;
    for (int e : {0, 3}) {
        const QByteArray tag = e == 0 ? " e0" : " e3";
        QTest::newRow("boot" + tag) << request(0, e) << expectedReply(0, 0, none, e);
        QTest::newRow("function 1" + tag) << request(1, e) << expectedReply(1, 0, none, e);
        QTest::newRow("firmware id" + tag)
            << firmwareId(1, 0x1000, e) << expectedReply(2, 0, QByteArray(1, 1) + le32(0x1000), e);
        // Nothing has been written yet, so reading 16 bytes at 0x20 must return 16 zero bytes.
        QTest::newRow("read" + tag)
            << blockRequest(0x20, 16, e) << expectedReply(3, 0x20, QByteArray(16, 0), e);
        QTest::newRow("write" + tag)
            << writeBlock(0x100, QByteArray::fromHex("DEADBEEF"), e) << expectedReply(4, 0x100, le16(4), e);
        // With nothing written, verify reports a CRC of 0, not the CRC of an empty body, which
        // would be 0xFFFF from crc16's start value.
        QTest::newRow("verify nothing written" + tag)
            << request(5, e) << expectedReply(5, 0, QByteArray(1, 1) + le16(0), e);
        QTest::newRow("info" + tag)
            << request(6, e) << expectedReply(6, 0, infoRecord("wren simulator"), e);
        QTest::newRow("function 7" + tag) << request(7, e) << expectedReply(7, 0, none, e);
        QTest::newRow("restart" + tag) << request(8, e) << expectedReply(8, 0, none, e);
        QTest::newRow("tags" + tag)
            << tagsRequest(1, 2, QByteArray(48, 'x'), e) << expectedReply(9, 0, none, e);
    }
    // The frame layout's own example of a write reply.
    QTest::newRow("write reply example")
        << writeBlock(0x100, QByteArray::fromHex("DEADBEEF"))
        << QByteArray::fromHex("7F0104000100040015 17");
}

void TestBootloaderDevice::repliesAreByteExact()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, expected);

    Harness h;
    // Writes and verify need an announced image.
    QCOMPARE(h.exchange(firmwareId(1, 0x1000)).size(), 1);
    // Comparing the hex forms prints both frames byte by byte when they differ.
    QCOMPARE(h.reply(frame).toHex(' '), expected.toHex(' '));
}

void TestBootloaderDevice::skipsNoiseAndFiller_data()
{
    QTest::addColumn<QByteArray>("noise");

    // request(0) at exponent 0 is 8 bytes, so index 7 is the CRC's high byte; flipping one bit
    // there leaves a frame whose CRC no longer matches.
    QByteArray badCrc = request(0);
    badCrc[7] = char(badCrc[7] ^ 0x01);
    QByteArray highFunction = request(0);
    // Byte 2 holds the function, so 0x0A asks for function 10, outside the range the device
    // answers.
    highFunction[2] = char(0x0A);
    QTest::newRow("0xff filler") << QByteArray(32, char(0xFF));
    QTest::newRow("zero bytes") << QByteArray(5, 0);
    QTest::newRow("direction bit set") << QByteArray::fromHex("7FBFFF407F00");
    QTest::newRow("request with bad crc") << badCrc;
    QTest::newRow("function above 9") << highFunction;
    QTest::newRow("reply frame") << expectedReply(0, 0, QByteArray());
    // Several kinds of noise in a row, including the bad-CRC request, so the parser has to
    // resynchronise more than once before the real frame.
    QTest::newRow("mixed") << QByteArray::fromHex("FF00FF3F3F3FFF7F1234") + badCrc + QByteArray(3, char(0xFF));
}

void TestBootloaderDevice::skipsNoiseAndFiller()
{
    QFETCH(QByteArray, noise);

    Harness h;
    // No endOfMessage yet: a complete frame is answered as soon as its last byte arrives, and the
    // noise before it must yield neither a reply nor a log line.
    h.device->receive(noise + framed(request(0)));
    QCOMPARE(h.replies, QList<QByteArray>{expectedReply(0, 0, QByteArray())});
    QCOMPARE(h.lines, QStringList{"boot"});
    // Noise before a frame is not a free command at the end of the message.
    h.device->endOfMessage();
    QCOMPARE(h.replies.size(), 1);
}

void TestBootloaderDevice::framesSplitInPieces_data()
{
    QTest::addColumn<QList<int>>("pieces");

    QTest::newRow("1 byte") << QList<int>{1};
    QTest::newRow("2 bytes") << QList<int>{2};
    QTest::newRow("3 bytes") << QList<int>{3};
    QTest::newRow("7 bytes") << QList<int>{7};
    QTest::newRow("uneven") << QList<int>{1, 5, 13, 2, 64, 3, 200, 1};
}

void TestBootloaderDevice::framesSplitInPieces()
{
    QFETCH(QList<int>, pieces);

    const QByteArray body = pattern(300, 1);
    // Six requests at exponent 2: boot, announce 300 bytes as id 4, two writes (256 and 44 bytes),
    // verify and info, so the split run also has to store and verify a whole image.
    const QByteArray stream = framed(request(0, 2)) + framed(firmwareId(4, 300, 2))
                              + framed(writeBlock(0, body.left(256), 2))
                              + framed(writeBlock(256, body.mid(256), 2)) + framed(request(5, 2))
                              + framed(request(6, 2));
    // The stream fed in one piece gives the reference replies; receive alone answers every frame
    // here, without endOfMessage.
    Harness whole;
    whole.device->receive(stream);
    QCOMPARE(whole.replies.size(), 6);

    Harness split;
    int at = 0;
    // The piece sizes repeat cyclically until the stream is used up; the last piece may ask for
    // more than is left, which mid clips.
    for (int i = 0; at < stream.size(); ++i) {
        const int size = pieces.at(i % pieces.size());
        split.device->receive(stream.mid(at, size));
        at += size;
    }
    // Split delivery must change nothing: the same replies byte for byte and the same stored,
    // verified image.
    QCOMPARE(split.replies, whole.replies);
    QCOMPARE(split.device->storedImage(4), body);
    QVERIFY(split.device->isVerified(4));
}

void TestBootloaderDevice::channelsDoNotMix()
{
    // A bare device instead of a Harness, since per-channel replies come on channelReplyReady,
    // which carries the channel number with each frame.
    BootloaderDevice device{BootloaderDevice::Options()};
    QList<QPair<int, QByteArray>> replies;
    connect(&device, &BootloaderDevice::channelReplyReady,
            [&](int channel, const QByteArray &r) { replies.append({channel, r}); });
    const int a = device.openChannel();
    const int b = device.openChannel();
    const QByteArray announce = framed(firmwareId(2, 16));
    // Channel a gets the 4 filler bytes and the first 5 bytes of its frame only, so its frame is
    // unfinished while channel b sends a whole one.
    device.receiveOn(a, announce.left(9));
    device.receiveOn(b, framed(request(0)));
    device.receiveOn(a, announce.mid(9));

    // Only b's reply exists after b's frame, and a's frame completes from a's own buffer, so b's
    // bytes did not end up in it: first b's boot reply, then a's announcement reply.
    QCOMPARE(replies.size(), 2);
    QCOMPARE(replies.at(0).first, b);
    QCOMPARE(replies.at(0).second, expectedReply(0, 0, QByteArray()));
    QCOMPARE(replies.at(1).first, a);
    QCOMPARE(replies.at(1).second, expectedReply(2, 0, QByteArray(1, 2) + le32(16)));
}

void TestBootloaderDevice::plainImageFlow_data()
{
    QTest::addColumn<int>("exponent");
    QTest::addColumn<int>("size");

    QTest::newRow("1000 bytes e0") << 0 << 1000;
    QTest::newRow("1000 bytes e3") << 3 << 1000;
    // Exponent 7 pads every frame to 128 bytes, and a 1-byte body gives a single short write.
    QTest::newRow("1 byte e7") << 7 << 1;
}

void TestBootloaderDevice::plainImageFlow()
{
    QFETCH(int, exponent);
    QFETCH(int, size);

    Harness h;
    const QByteArray body = pattern(size, size);
    QVERIFY(h.upload(3, body, QByteArray(), exponent));
    // Writing the whole body is not enough: an image counts as verified only after a verify
    // request has found the CRC.
    QVERIFY(!h.device->isVerified(3));
    const quint16 crc = h.verifiedCrc(exponent);
    QCOMPARE(crc, crc16(body));
    QCOMPARE(h.device->storedImage(3), body);
    QVERIFY(h.device->isVerified(3));
    QCOMPARE(h.lines.last(), QStringLiteral("verify id 3 crc 0x%1 ok").arg(crc, 4, 16, QLatin1Char('0')));
    QCOMPARE(h.lines.at(1), QStringLiteral("firmware id 3 size %1").arg(size));
    QCOMPARE(h.lines.at(2), QStringLiteral("write 0x000000 %1 bytes").arg(qMin(size, 256)));
}

void TestBootloaderDevice::headerImageWithTags_data()
{
    QTest::addColumn<QByteArray>("bytes12to15");
    QTest::addColumn<bool>("isFileCrc");

    // The tags block carries zeros in place of header bytes 12-15, so only
    // then does the device arrive at the file's own CRC.
    QTest::newRow("bytes 12-15 zero") << QByteArray(4, 0) << true;
    QTest::newRow("bytes 12-15 set") << QByteArray::fromHex("01020304") << false;
}

void TestBootloaderDevice::headerImageWithTags()
{
    QFETCH(QByteArray, bytes12to15);
    QFETCH(bool, isFileCrc);

    const QByteArray tags = pattern(48, 7);
    const QByteArray file = headerImage(pattern(700, 3), bytes12to15, tags);
    const quint16 fileCrc = quint16(uchar(file[8]) | uchar(file[9]) << 8);
    // The tags frame is sent at exponent 1: its two words are the file's CRC and 0xBEEF, its tags
    // the file's bytes 16-63.
    const QByteArray tagsFrame = tagsRequest(fileCrc, 0xBEEF, file.mid(16, 48), 1);

    Harness h;
    // As the uploader does it: a tags test right after boot mode, then the
    // firmware id, the tags again, and the body.
    QCOMPARE(h.reply(request(0, 1)), expectedReply(0, 0, QByteArray(), 1));
    QCOMPARE(h.reply(tagsFrame), expectedReply(9, 0, QByteArray(), 1));
    QVERIFY(h.upload(5, file.mid(64), tagsFrame, 1));
    const quint16 crc = h.verifiedCrc(1);
    QCOMPARE(crc == fileCrc, isFileCrc);
    // The device seeds the body's CRC with the CRC of the 54 bytes from offset 10 of the tags
    // frame's data, which stand where the file's bytes 10-63 stand; so the result equals the file
    // CRC only when those bytes match the file, that is, when bytes 12-15 are zero.
    QCOMPARE(crc, crc16(file.mid(64), crc16(tagsFrame.mid(6 + 10, 54))));
    QCOMPARE(h.device->isVerified(5), isFileCrc);
    QCOMPARE(h.device->storedImage(5), file.mid(64));
    // The device keeps the 64 bytes after the tags frame's 6-byte header as the stored tags.
    QCOMPARE(h.device->storedTags(5), tagsFrame.mid(6, 64));
    // The verify log line ends in " ok" only when the image counts as verified.
    QCOMPARE(h.lines.last().endsWith(QLatin1String(" ok")), isFileCrc);
}

void TestBootloaderDevice::tagsBeforeFirmwareIdAreOnlyATest()
{
    Harness h;
    const QByteArray body = pattern(500, 9);
    QCOMPARE(h.reply(request(0)), expectedReply(0, 0, QByteArray()));
    QCOMPARE(h.reply(tagsRequest(0x1111, 0x2222, QByteArray(48, 't'))), expectedReply(9, 0, QByteArray()));
    // A plain upload follows: the tags test must not colour its CRC.
    QVERIFY(h.upload(6, body));
    QCOMPARE(h.verifiedCrc(), crc16(body));
    // Tags sent before any firmware id are only answered: nothing is stored for the image that
    // follows, and its CRC is the plain CRC of the body.
    QVERIFY(h.device->storedTags(6).isEmpty());
    QVERIFY(h.device->isVerified(6));
}

void TestBootloaderDevice::getInfoOnlyKeepsStoredImage()
{
    Harness h;
    const QByteArray body = pattern(1000, 4);
    QVERIFY(h.upload(3, body));
    const quint16 crc = h.verifiedCrc();

    QCOMPARE(h.reply(request(0)), expectedReply(0, 0, QByteArray()));
    // Announcing an id with size 0 is a query: the reply carries the stored size, 1000, and the
    // image stays as it is, verified and with the same CRC.
    QCOMPARE(h.reply(firmwareId(3, 0)), expectedReply(2, 0, QByteArray(1, 3) + le32(1000)));
    QCOMPARE(h.device->storedImage(3), body);
    QCOMPARE(h.verifiedCrc(), crc);
    QVERIFY(h.device->isVerified(3));
    // An id with nothing stored reports size 0.
    QCOMPARE(h.reply(firmwareId(9, 0)), expectedReply(2, 0, QByteArray(1, 9) + le32(0)));
}

void TestBootloaderDevice::infoText_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");

    // A trailer is an info record at the end of a stored image; it wins over the infoText option.
    const QByteArray trailer = infoRecord("release 2.5 build 17");
    QTest::newRow("trailer") << QString() << pattern(300, 2) + trailer << trailer;
    // A body of 1 byte plus the record, 65 bytes in all, already counts as having a trailer.
    QTest::newRow("trailer over an option") << QString("bench") << pattern(1, 2) + trailer << trailer;
    QTest::newRow("no trailer: default") << QString() << pattern(300, 2) << infoRecord("wren simulator");
    QTest::newRow("no trailer: option") << QString("bench unit 7") << pattern(300, 2)
                                        << infoRecord("bench unit 7");
    // A body that is only the 64-byte record is not taken as a trailer, so the default text comes
    // back.
    QTest::newRow("record alone is no trailer") << QString() << trailer << infoRecord("wren simulator");
    // A 60-character option is cut to 56 bytes, filling the record exactly with no zero byte left
    // after the text.
    QTest::newRow("long option cut to 56 bytes")
        << QString(60, QLatin1Char('x')) << QByteArray() << "PROGINFO" + QByteArray(56, 'x');
}

void TestBootloaderDevice::infoText()
{
    QFETCH(QString, option);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);

    BootloaderDevice::Options options;
    // A null string means the option is not set at all, keeping the device's default text.
    if (!option.isNull())
        options.infoText = option;
    Harness h(options);
    if (!body.isEmpty())
        QVERIFY(h.upload(1, body));
    QCOMPARE(h.reply(request(6)), expectedReply(6, 0, expected));
}

void TestBootloaderDevice::writesNeedAnAnnouncedImage()
{
    Harness h;
    // Without an announced image writes and verify get fault 2.
    QCOMPARE(classify(h.exchange(writeBlock(0, "abc"))), QStringLiteral("fault 2"));
    QCOMPARE(classify(h.exchange(request(5))), QStringLiteral("fault 2"));
    QCOMPARE(classify(h.exchange(firmwareId(1, 10))), QStringLiteral("ok"));
    // The image was announced as 10 bytes: a 3-byte write at 8 would end at 11 and gets fault 3,
    // while one at 7 ends at exactly 10 and is taken.
    QCOMPARE(classify(h.exchange(writeBlock(8, "abc"))), QStringLiteral("fault 3"));
    QCOMPARE(classify(h.exchange(writeBlock(7, "abc"))), QStringLiteral("ok"));
    // A new boot session keeps the announcement (a resumed transfer goes on
    // writing without one); a restart forgets it.
    QCOMPARE(classify(h.exchange(request(0))), QStringLiteral("ok"));
    QCOMPARE(classify(h.exchange(writeBlock(0, "xy"))), QStringLiteral("ok"));
    // A write after a new boot request, with no announcement in between, is logged as resumed.
    QCOMPARE(h.lines.last(), QStringLiteral("write 0x000000 2 bytes (resumed)"));
    QCOMPARE(classify(h.exchange(request(8))), QStringLiteral("ok"));
    QCOMPARE(classify(h.exchange(writeBlock(0, "abc"))), QStringLiteral("fault 2"));
    QCOMPARE(classify(h.exchange(request(5))), QStringLiteral("fault 2"));
    // Asking for the size of an id with nothing stored opens nothing.
    QCOMPARE(classify(h.exchange(firmwareId(9, 0))), QStringLiteral("ok"));
    QCOMPARE(classify(h.exchange(writeBlock(0, "abc"))), QStringLiteral("fault 2"));
    // Bytes between writes that were never written read as zeros: "xy" at 0-1, zeros at 2-6, "abc"
    // at 7-9.
    QCOMPARE(h.device->storedImage(1), "xy" + QByteArray(5, 0) + "abc");
    QVERIFY(h.device->storedImage(9).isEmpty());
    QVERIFY(!h.device->isVerified(1));
}

void TestBootloaderDevice::resumedUploadCompletesImage()
{
    const QByteArray body = pattern(1000, 5);
    Harness h;
    QCOMPARE(classify(h.exchange(request(0))), QStringLiteral("ok"));
    QCOMPARE(classify(h.exchange(firmwareId(2, 1000))), QStringLiteral("ok"));
    QCOMPARE(classify(h.exchange(writeBlock(0, body.left(256)))), QStringLiteral("ok"));
    QCOMPARE(classify(h.exchange(writeBlock(256, body.mid(256, 256)))), QStringLiteral("ok"));
    // Verify after 512 of 1000 bytes returns the CRC of what is there and logs the image as
    // incomplete, without marking it verified.
    QCOMPARE(h.verifiedCrc(), crc16(body.left(512)));
    QCOMPARE(h.lines.last(), QStringLiteral("verify id 2 crc 0x%1 incomplete (512 of 1000 bytes)")
                                 .arg(crc16(body.left(512)), 4, 16, QLatin1Char('0')));
    QVERIFY(!h.device->isVerified(2));

    // A resumed run enters boot mode, tests tags support and carries on at
    // 512 without announcing the image again.
    QCOMPARE(classify(h.exchange(request(0))), QStringLiteral("ok"));
    // The tags test of the resumed run comes after the image was announced, yet it stores no tags,
    // and the body's CRC stays the plain one.
    QCOMPARE(classify(h.exchange(tagsRequest(1, 2, QByteArray(48, 0)))), QStringLiteral("ok"));
    // Writes at 512 and 768, the last of 232 bytes, bring the image to its announced 1000 bytes.
    for (int at = 512; at < 1000; at += 256)
        QCOMPARE(classify(h.exchange(writeBlock(quint32(at), body.mid(at, 256)))), QStringLiteral("ok"));
    QVERIFY(h.device->storedTags(2).isEmpty());
    QCOMPARE(h.verifiedCrc(), crc16(body));
    QVERIFY(h.device->isVerified(2));
    // The log gives the address as six hex digits: 0x000200 is 512.
    QVERIFY(h.lines.contains(QStringLiteral("write 0x000200 256 bytes (resumed)")));

    // Announcing it again starts a new image.
    QCOMPARE(classify(h.exchange(firmwareId(2, 1000))), QStringLiteral("ok"));
    // A second announcement of the same id discards what was stored and clears the verified state.
    QVERIFY(h.device->storedImage(2).isEmpty());
    QVERIFY(!h.device->isVerified(2));
}

void TestBootloaderDevice::faultOptions_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QList<QByteArray>>("requests");
    QTest::addColumn<QStringList>("outcomes");
    QTest::addColumn<QString>("lastLine");

    const QByteArray boot = request(0);
    const QByteArray announce = firmwareId(1, 4);
    const QByteArray write = writeBlock(0, "wren");
    const QByteArray tags = tagsRequest(1, 2, QByteArray(48, 0));
    // One session of seven requests; each row names the option, the outcome of each request in
    // order, and the device's last log line.
    const QList<QByteArray> session{boot, announce, write, request(5), request(6), tags, request(8)};

    QTest::newRow("none") << QString() << session
                          << QStringList{"ok", "ok", "ok", "ok", "ok", "ok", "ok"} << "restart";
    // Replies are counted across the session: every 3rd, here the write's and the tags', is
    // dropped while the others go out.
    QTest::newRow("drop every 3rd") << "drop-every 3" << session
                                    << QStringList{"ok", "ok", "none", "ok", "ok", "none", "ok"}
                                    << "restart";
    // Every 2nd reply is sent with a broken CRC, so classify reports bad-crc for the 2nd, 4th and
    // 6th request.
    QTest::newRow("corrupt every 2nd") << "corrupt-every 2" << session
                                       << QStringList{"ok", "bad-crc", "ok", "bad-crc", "ok", "bad-crc", "ok"}
                                       << "restart";
    // "fault F:C" makes function F answer with fault code C; several of them may be given, as in
    // the next row.
    QTest::newRow("fault on write") << "fault 4:7" << session
                                    << QStringList{"ok", "ok", "fault 7", "ok", "ok", "ok", "ok"}
                                    << "restart";
    QTest::newRow("fault on boot and restart") << "fault 0:9 fault 8:200" << session
                                               << QStringList{"fault 9", "ok", "ok", "ok", "ok", "ok", "fault 200"}
                                               << "restart (fault 200)";
    // A refused boot gets no reply, yet an announcement right after it is still answered.
    QTest::newRow("refuse boot") << "refuse-boot" << QList<QByteArray>{boot, announce, boot}
                                 << QStringList{"none", "ok", "none"} << "boot (refused)";
    // A silent device answers nothing, but still logs each request with the note "(silent)" on the
    // last one.
    QTest::newRow("silent") << "silent" << session
                            << QStringList{"none", "none", "none", "none", "none", "none", "none"}
                            << "restart (silent)";
    QTest::newRow("no tags") << "no-tags" << session
                             << QStringList{"ok", "ok", "ok", "ok", "ok", "fault 1", "ok"} << "restart";
    // From the second write on every write fails, its repetition too; other
    // requests go on.
    QTest::newRow("fault from write 2")
        << "fault-from-write 2"
        << QList<QByteArray>{boot, firmwareId(1, 8), write, writeBlock(4, "bird"), writeBlock(4, "bird"),
                             request(6)}
        << QStringList{"ok", "ok", "ok", "fault 4", "fault 4", "ok"} << "info";
    // A faulty memory answers every write well and stores a flipped bit.
    QTest::newRow("flip bit 2") << "flip-bit 2" << session
                                << QStringList{"ok", "ok", "ok", "ok", "ok", "ok", "ok"} << "restart";
}

void TestBootloaderDevice::faultOptions()
{
    QFETCH(QString, option);
    QFETCH(QList<QByteArray>, requests);
    QFETCH(QStringList, outcomes);
    QFETCH(QString, lastLine);

    BootloaderDevice::Options options;
    // Each keyword that takes a value reads the word after it, advancing i past it.
    const QStringList words = option.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (int i = 0; i < words.size(); ++i) {
        const QString &w = words.at(i);
        if (w == QLatin1String("drop-every"))
            options.dropEveryReply = words.at(++i).toInt();
        else if (w == QLatin1String("corrupt-every"))
            options.corruptEveryReply = words.at(++i).toInt();
        else if (w == QLatin1String("fault")) {
            const QStringList fc = words.at(++i).split(QLatin1Char(':'));
            options.faults.insert(fc.at(0).toInt(), fc.at(1).toInt());
        } else if (w == QLatin1String("refuse-boot"))
            options.isBootRefused = true;
        else if (w == QLatin1String("silent"))
            options.isSilent = true;
        else if (w == QLatin1String("no-tags"))
            options.isTagsRefused = true;
        else if (w == QLatin1String("fault-from-write"))
            options.faultFromWrite = words.at(++i).toInt();
        else if (w == QLatin1String("flip-bit"))
            options.flipBitAt = words.at(++i).toInt();
    }
    Harness h(options);
    QStringList got;
    for (const QByteArray &frame : requests)
        got << classify(h.exchange(frame));
    QCOMPARE(got, outcomes);
    // The device logs one line per request whether or not it answers, so the line count always
    // equals the request count.
    QCOMPARE(h.lines.size(), requests.size());
    QCOMPARE(h.lines.last(), lastLine);
    // A refused write stores nothing.
    if (outcomes.size() > 2 && outcomes.at(2) == QLatin1String("fault 7"))
        QVERIFY(h.device->storedImage(1).isEmpty());
    else if (outcomes.size() > 2 && outcomes.at(2) != QLatin1String("none"))
        QCOMPARE(h.device->storedImage(1), QByteArray(options.flipBitAt == 2 ? "wrdn" : "wren"));
}

void TestBootloaderDevice::injectedFaultIsByteExact()
{
    BootloaderDevice::Options options;
    options.faults.insert(4, 3);
    Harness h(options);
    // An announcement reply at exponent 0 is 13 bytes: 6 header bytes, the id, a 4-byte size and
    // the CRC.
    QCOMPARE(h.reply(firmwareId(1, 0x1000)).size(), 13);
    // The frame layout's own example of a fault reply to a write at 0x100.
    QCOMPARE(h.reply(writeBlock(0x100, QByteArray::fromHex("DEADBEEF"))).toHex(' '),
             QByteArray::fromHex("FF0014000100 0335CD").toHex(' '));
    // At exponent 3 the fault reply carries the code 3 as its one data byte with the fault flag
    // set, padded from 9 to 16 bytes.
    QCOMPARE(h.reply(writeBlock(0x100, "ab", 3)), expectedReply(4, 0x100, QByteArray(1, 3), 3, true));
}

void TestBootloaderDevice::delayedReplies()
{
    BootloaderDevice::Options options;
    options.replyDelay = 150;
    Harness h(options);
    QSignalSpy spy(h.device.get(), &BootloaderDevice::replyReady);
    QElapsedTimer clock;
    clock.start();
    h.device->receive(framed(request(0)));
    h.device->receive(framed(firmwareId(2, 5)));
    // Both requests are logged at once but their replies are held back, so nothing has been
    // emitted yet.
    QCOMPARE(spy.count(), 0);
    QCOMPARE(h.lines, (QStringList{"boot", "firmware id 2 size 5"}));
    // QTRY_COMPARE_WITH_TIMEOUT runs the event loop, which lets the device's delayed replies go
    // out.
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 10000);
    // 145 rather than 150 leaves room for timer granularity.
    QVERIFY2(clock.elapsed() >= 145, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(h.replies.at(0), expectedReply(0, 0, QByteArray()));
    QCOMPARE(h.replies.at(1), expectedReply(2, 0, QByteArray(1, 2) + le32(5)));
}

void TestBootloaderDevice::freeCommand_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<QStringList>("lines");

    // A message whose non-filler bytes form no frame is taken as a free command when the message
    // ends: the device answers a single 0x06 byte and logs those bytes in hex.
    const QByteArray ack(1, 0x06);
    const QByteArray bootReply = expectedReply(0, 0, QByteArray());
    QTest::newRow("command in filler") << QByteArray::fromHex("FFFF0A0BFF") << QList<QByteArray>{ack}
                                       << QStringList{"free command 0a0b"};
    QTest::newRow("bare command") << QByteArray::fromHex("01") << QList<QByteArray>{ack}
                                  << QStringList{"free command 01"};
    // A frame that has begun but not ended by the end of the message also becomes a free command,
    // its filler left out of the logged bytes.
    QTest::newRow("unfinished frame") << QByteArray::fromHex("FF3F020400FF") << QList<QByteArray>{ack}
                                      << QStringList{"free command 3f020400"};
    // Filler alone is no command: no reply and no line.
    QTest::newRow("filler only") << QByteArray(16, char(0xFF)) << QList<QByteArray>{} << QStringList{};
    QTest::newRow("frame then noise") << framed(request(0)) + QByteArray::fromHex("12FF")
                                      << QList<QByteArray>{bootReply, ack}
                                      << QStringList{"boot", "free command 12"};
}

void TestBootloaderDevice::freeCommand()
{
    QFETCH(QByteArray, message);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QStringList, lines);

    Harness h;
    h.device->receive(message);
    // Until the message ends the bytes may still become a frame.
    int frames = 0;
    for (const QString &line : lines)
        frames += line.startsWith(QLatin1String("free")) ? 0 : 1;
    QCOMPARE(h.replies.size(), frames);
    h.device->endOfMessage();
    QCOMPARE(h.replies, replies);
    QCOMPARE(h.lines, lines);
}

void TestBootloaderDevice::storeSurvivesNewDevice()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    BootloaderDevice::Options options;
    // With a store directory the device keeps its images on disk, so a new device over the same
    // directory starts with them.
    options.storeDir = dir.path() + "/store";

    const QByteArray tags = pattern(48, 11);
    const QByteArray file = headerImage(pattern(600, 12) + infoRecord("stored 1.0"), QByteArray(4, 0), tags);
    const quint16 fileCrc = quint16(uchar(file[8]) | uchar(file[9]) << 8);
    const QByteArray tagsFrame = tagsRequest(fileCrc, 0xBEEF, tags);
    const QByteArray plain = pattern(100, 13);
    {
        Harness h(options);
        QVERIFY(h.upload(7, file.mid(64), tagsFrame));
        QCOMPARE(h.verifiedCrc(), fileCrc);
        QCOMPARE(classify(h.exchange(request(0))), QStringLiteral("ok"));
        QCOMPARE(classify(h.exchange(firmwareId(8, 100))), QStringLiteral("ok"));
        QCOMPARE(classify(h.exchange(writeBlock(0, plain.left(50)))), QStringLiteral("ok"));
    }
    QVERIFY(QFile::exists(dir.path() + "/store/firmware-7.bin"));

    Harness h(options);
    QCOMPARE(h.device->storedImage(7), file.mid(64));
    QCOMPARE(h.device->storedTags(7), tagsFrame.mid(6, 64));
    QVERIFY(h.device->isVerified(7));
    // The stored size of image 7 is 664: the 600-byte body plus its 64-byte info record.
    QCOMPARE(h.reply(firmwareId(7, 0)), expectedReply(2, 0, QByteArray(1, 7) + le32(664)));
    QCOMPARE(h.verifiedCrc(), fileCrc);
    // The info reply now comes from the trailer of image 7, which the query before it selected.
    QCOMPARE(h.reply(request(6)), expectedReply(6, 0, infoRecord("stored 1.0")));
    // A half-written image stays half-written.
    QCOMPARE(h.device->storedImage(8), plain.left(50));
    QVERIFY(!h.device->isVerified(8));
    // The announced size survives too: after querying id 8, verify still reports 50 of 100 bytes.
    QCOMPARE(h.reply(firmwareId(8, 0)), expectedReply(2, 0, QByteArray(1, 8) + le32(50)));
    QCOMPARE(h.verifiedCrc(), crc16(plain.left(50)));
    QVERIFY(h.lines.last().endsWith(QLatin1String("incomplete (50 of 100 bytes)")));
}

namespace {

BootloaderDevice::Options radarOptions()
{
    // Radar mode, with the images RadarFactory supplies already stored at start.
    BootloaderDevice::Options options;
    options.isRadar = true;
    options.factoryImages = RadarFactory::images();
    return options;
}

} // namespace

void TestBootloaderDevice::radarAnswersOnlyInBootMode()
{
    Harness h(radarOptions());
    // Its firmware runs: the boot loader's requests go unanswered until boot
    // mode is asked for.
    QCOMPARE(classify(h.exchange(request(6))), QStringLiteral("none"));
    QCOMPARE(classify(h.exchange(firmwareId(1, 0))), QStringLiteral("none"));
    // Requests outside boot mode are still logged, marked "(not in boot mode)", although nothing
    // is answered.
    QCOMPARE(h.lines, (QStringList{"info (not in boot mode)", "firmware id 1 size 0 (not in boot mode)"}));
    QCOMPARE(classify(h.exchange(request(0))), QStringLiteral("ok"));
    QCOMPARE(classify(h.exchange(request(6))), QStringLiteral("ok"));
    QVERIFY(h.device->isInBootMode());

    // Entering boot mode again keeps it; a restart ends it.
    QCOMPARE(classify(h.exchange(request(0))), QStringLiteral("ok"));
    QCOMPARE(classify(h.exchange(request(8))), QStringLiteral("ok"));
    QVERIFY(!h.device->isInBootMode());
    QCOMPARE(classify(h.exchange(request(6))), QStringLiteral("none"));
    QCOMPARE(h.lines.last(), QStringLiteral("info (not in boot mode)"));
}

void TestBootloaderDevice::radarRestartCommands_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("isAnswered");
    QTest::addColumn<QString>("line");

    // As the uploader sends them with -F: the 24 bytes alone, or in filler.
    const QByteArray variant0 = QByteArray::fromHex("FFFFFFFFAABACADA04F20800000000810000007FADBDCDDD");
    const QByteArray variant1 = QByteArray::fromHex("FFFFFFFFAAABACAD03F208000000008100000078DADBDCDD");
    QTest::newRow("variant 0") << variant0 << true
                               << "free command aabacada04f20800000000810000007fadbdcddd (restart, FreeRTOS variant 0)";
    QTest::newRow("variant 1 in filler") << kFiller + variant1 + kTrailer << true
                                         << "free command aaabacad03f208000000008100000078dadbdcdd (restart, FreeRTOS variant 1)";
    QTest::newRow("one byte changed") << variant0.left(23) + QByteArray::fromHex("DC") << false
                                      << "free command aabacada04f20800000000810000007fadbdcddc (unknown, not answered)";
    QTest::newRow("cut short") << variant1.left(12) << false
                               << "free command aaabacad03f20800 (unknown, not answered)";
}

void TestBootloaderDevice::radarRestartCommands()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, isAnswered);
    QFETCH(QString, line);

    // Each message runs on a fresh device twice, in its firmware and in boot mode; in boot mode
    // one reply is the boot reply itself.
    for (bool isInBootMode : {false, true}) {
        Harness h(radarOptions());
        if (isInBootMode)
            QCOMPARE(classify(h.exchange(request(0))), QStringLiteral("ok"));
        // receive then endOfMessage, since these messages are free commands that are answered, if
        // at all, only when the message ends.
        h.device->receive(message);
        h.device->endOfMessage();
        QCOMPARE(h.lines.last(), line);
        QCOMPARE(h.replies.size(), (isInBootMode ? 1 : 0) + (isAnswered ? 1 : 0));
        if (isAnswered)
            QCOMPARE(h.replies.last(), QByteArray(1, 0x06));
        // Whatever the device ran, a restart leaves it running its firmware.
        QCOMPARE(h.device->isInBootMode(), isInBootMode && !isAnswered);
    }
}

void TestBootloaderDevice::radarFactoryImages()
{
    Harness h(radarOptions());
    QCOMPARE(classify(h.exchange(request(0))), QStringLiteral("ok"));

    // Every firmware of the recipes has its own program info; the hardware
    // record tells the radar's model, variant and serial number.
    QSet<QString> texts;
    // Ids 0 to 8 all hold a non-empty factory image whose announced size, info and CRC the device
    // reports.
    for (int id = 0; id <= 8; ++id) {
        const quint32 size = quint32(h.device->storedImage(id).size());
        QVERIFY2(size > 0, qPrintable(QString::number(id)));
        QCOMPARE(h.reply(firmwareId(id, 0)), expectedReply(2, 0, QByteArray(1, char(id)) + le32(size)));
        const QByteArray info = h.reply(request(6));
        // An info reply at exponent 0 is 72 bytes: 6 header bytes, the 64-byte record and the CRC;
        // the text sits at 14 to 69 and ends at its first zero byte.
        QCOMPARE(info.size(), 72);
        QVERIFY(info.mid(6, 8) == "PROGINFO");
        texts << QString::fromUtf8(info.mid(14, 56)).section(QChar(0), 0, 0);
        QCOMPARE(h.verifiedCrc(), crc16(h.device->storedImage(id)));
    }
    QCOMPARE(texts.size(), 9);
    QVERIFY(texts.contains("Vexor-57.01 0203 000045"));
    // Image 8 is the hardware record: its text and one zero byte, 24 bytes in all.
    QCOMPARE(h.device->storedImage(8), QByteArray("Vexor-57.01 0203 000045") + QByteArray(1, 0));

    // The account at the end tells a new image from the factory's.
    const QByteArray body = pattern(300, 5) + infoRecord("core0 4.0");
    // The new body is 300 bytes plus its 64-byte record, the 364 bytes the account line must
    // report.
    QVERIFY(h.upload(2, body));
    QCOMPARE(h.verifiedCrc(), crc16(body));
    const QStringList account = h.device->account();
    // One account line per id, 0 to 8, each telling whether the image is the factory's or was
    // updated here.
    QCOMPARE(account.size(), 9);
    QCOMPARE(account.at(2), QStringLiteral("stored firmware 2: 364 bytes, crc 0x%1, verified, updated, info \"core0 4.0\"")
                                .arg(crc16(body), 4, 16, QLatin1Char('0')));
    QCOMPARE(account.at(8), QStringLiteral("stored firmware 8: 24 bytes, crc 0x%1, verified, factory, "
                                           "info \"Vexor-57.01 0203 000045\"")
                                .arg(crc16(h.device->storedImage(8)), 4, 16, QLatin1Char('0')));
    // Announced and cut short: what was written, of how much.
    QCOMPARE(h.reply(firmwareId(3, 600)), expectedReply(2, 0, QByteArray(1, 3) + le32(600)));
    QCOMPARE(classify(h.exchange(writeBlock(0, pattern(256, 6)))), QStringLiteral("ok"));
    // An image announced as 600 bytes with one 256-byte write is accounted as 256 of 600 bytes,
    // not verified, updated.
    QVERIFY(h.device->account().at(3).startsWith(QLatin1String("stored firmware 3: 256 of 600 bytes, crc 0x")));
    QVERIFY(h.device->account().at(3).contains(QLatin1String(", not verified, updated, info ")));
}

// A core application without a GUI, whose event loop the delayed-reply test relies on.
QTEST_GUILESS_MAIN(TestBootloaderDevice)
#include "tst_bootloaderdevice.moc"
