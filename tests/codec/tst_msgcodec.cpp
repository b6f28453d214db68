/*
 * Checks the message codec against worked frames and boundary cases: the CRC-16 functions, the
 * frame builders, the header accessors, the rounding helper and the response parser. Each `_data`
 * slot fills a QtTest table, and the slot of the same name runs once per row with the values it
 * fetches. Calls into the codec are stored as `Call` or `Maker` lambdas, so one table can mix
 * functions with different signatures. Every call writes into a fresh scratch buffer filled with
 * `kFill`, so the test can check both the bytes written and that nothing after them changed.
 * `response()` builds device-side frames directly through the header and CRC setters, so parser
 * rows can feed frames that no checked builder would produce.
 */
#include "msgcodec.h"

#include <QByteArray>
#include <QtTest>

#include <functional>

namespace {

// A call into the codec working on a scratch buffer; returns the codec's result.
using Call = std::function<int(uint8_t *buffer)>;
// A builder taking the alignment exponent and the buffer with its length.
using Maker = std::function<int(uint8_t exponent, uint8_t *buffer, uint16_t bufferLength)>;

// Scratch buffers are pre-filled so that any byte the codec touches shows.
constexpr int kScratchSize = 1024;
// Any byte the codec writes shows as a change from this value, unless it happens to write this
// same value.
constexpr uint8_t kFill = 0xAA;

// `QByteArray::fromHex` skips characters that are not hex digits, so rows can group bytes with
// spaces.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Read-only view for frames handed to the parser and accessors.
const uint8_t *u8(const QByteArray &bytes)
{
    return reinterpret_cast<const uint8_t *>(bytes.constData());
}

// `data()` detaches a shared array, so the codec writes into this array's own bytes and never into
// a copy that other rows still share.
uint8_t *u8(QByteArray &bytes)
{
    return reinterpret_cast<uint8_t *>(bytes.data());
}

// A fresh 1024-byte buffer for each call, so no row sees bytes written by an earlier one.
QByteArray scratch()
{
    return QByteArray(kScratchSize, char(kFill));
}

// A response frame as the device would send it: header, data, zero padding, CRC.
QByteArray response(int function, int fault, int dataLength, uint8_t exponent, uint32_t address,
                    const QByteArray &data, int total)
{
    // Starting from zeros leaves any gap between the data and the CRC zero, as the padding rules
    // require.
    QByteArray frame(total, '\0');
    msg_set_header(1, dataLength, function, fault, exponent, address, u8(frame));
    // Data goes right after the header; if `total` is shorter than header plus data plus CRC, the
    // CRC below overwrites the end of the data.
    frame.replace(MSG_HEADER_SIZE, data.size(), data);
    // The CRC covers the first `total - 2` bytes and fills the last two, low byte first, as
    // `builderPadding` checks for the builders.
    msg_set_crc(u8(frame), uint16_t(total));
    return frame;
}

// Returns the frame's length when the parser accepts it, else a negative error code.
int parse(const QByteArray &frame)
{
    return msg_parse_response(u8(frame), uint16_t(frame.size()));
}

// The same ten bytes that the "write response, count 4" row builds; later rows use them as the
// known good frame to damage.
const QByteArray kWriteResponse = hex("7F 01 04 00 01 00 04 00 15 17");
const QByteArray kDeadBeef = hex("DEADBEEF");

} // namespace

// Registering these types lets `QTest::addColumn` store lambdas as row values.
Q_DECLARE_METATYPE(Call)
Q_DECLARE_METATYPE(Maker)

class TestMsgCodec : public QObject
{
    Q_OBJECT

private slots:
    // Each `X_data` slot only defines rows; QtTest calls it before `X` and runs `X` once per row.
    void crc_data();
    void crc();
    void crcTableEntries_data();
    void crcTableEntries();
    void crcWordVariants_data();
    void crcWordVariants();

    void workedExamples_data();
    void workedExamples();

    void errorCodes_data();
    void errorCodes();

    void roundUp_data();
    void roundUp();
    void builderPadding_data();
    void builderPadding();
    void responsePadding_data();
    void responsePadding();
    void responseBuilderMatchesParser_data();
    void responseBuilderMatchesParser();

    void tagsBlock();
    void responseLengthField_data();
    void responseLengthField();
    void everySingleBitFlipIsRejected();
};

void TestMsgCodec::crc_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<unsigned>("start");
    QTest::addColumn<unsigned>("expected");

    QTest::newRow("check value") << QByteArray("123456789") << 0xFFFFu << 0x4B37u;
    // An empty input yields 0 whatever the seed, not the seed itself, so callers cannot tell
    // "nothing" from a CRC that happens to be 0.
    QTest::newRow("empty gives 0, not the start value") << QByteArray() << 0xFFFFu << 0u;
    QTest::newRow("empty with another seed") << QByteArray() << 0x1234u << 0u;
    // Only the low 16 bits of the seed count: 0xABCDFFFF gives the same result as 0xFFFF.
    QTest::newRow("seed above 16 bits is cut") << QByteArray("123456789") << 0xABCDFFFFu
                                               << 0x4B37u;
    // The enter boot mode frame's CRC, as sent on the line.
    QTest::newRow("frame header") << hex("3F0000000000") << 0xFFFFu << 0x1405u;
}

void TestMsgCodec::crc()
{
    QFETCH(QByteArray, data);
    QFETCH(unsigned, start);
    QFETCH(unsigned, expected);

    QCOMPARE(msg_crc16_seeded(u8(data), uint32_t(data.size()), start), expected);
    // `msg_crc16` takes no seed, so it is compared only on rows seeded with 0xFFFF.
    if (start == 0xFFFFu)
        QCOMPARE(msg_crc16(u8(data), uint32_t(data.size())), expected);
}

void TestMsgCodec::crcTableEntries_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<unsigned>("entry");

    QTest::newRow("0") << 0 << 0x0000u;
    QTest::newRow("1") << 1 << 0xC0C1u;
    QTest::newRow("2") << 2 << 0xC181u;
    QTest::newRow("3") << 3 << 0x0140u;
    QTest::newRow("128") << 128 << 0xA001u;
    QTest::newRow("255") << 255 << 0x4040u;
}

void TestMsgCodec::crcTableEntries()
{
    QFETCH(int, index);
    QFETCH(unsigned, entry);

    // From start 0 one byte b gives exactly table[b].
    const uint8_t b = uint8_t(index);
    QCOMPARE(msg_crc16_seeded(&b, 1, 0), entry);
}

void TestMsgCodec::crcWordVariants_data()
{
    QTest::addColumn<QVector<uint32_t>>("words");
    QTest::addColumn<unsigned>("start");

    QTest::newRow("none") << QVector<uint32_t>() << 0xFFFFu;
    QTest::newRow("one word") << QVector<uint32_t>{0x04030201u} << 0xFFFFu;
    QTest::newRow("several words")
        << QVector<uint32_t>{0xDEADBEEFu, 0x00000000u, 0xFFFFFFFFu, 0x12345678u} << 0xFFFFu;
    QTest::newRow("seed 0") << QVector<uint32_t>{0x80402010u, 0x08040201u} << 0u;
    QTest::newRow("seed 0x1234") << QVector<uint32_t>{0x0000FFFFu, 0xA5A55A5Au} << 0x1234u;
    QTest::newRow("seed above 16 bits")
        << QVector<uint32_t>{0x31323334u, 0x35363738u} << 0xFFFF8001u;
}

// Each word-based CRC must equal the byte CRC over the same words laid out low byte first:
// 0x04030201 counts as bytes 01 02 03 04.
void TestMsgCodec::crcWordVariants()
{
    QFETCH(QVector<uint32_t>, words);
    QFETCH(unsigned, start);

    QVector<uint16_t> halves;
    QByteArray bytes32;
    QByteArray bytes16;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i)
            bytes32.append(char(w >> (8 * i)));
        // 16-bit words use the low half of each entry only.
        const uint16_t h = uint16_t(w);
        halves.append(h);
        bytes16.append(char(h));
        bytes16.append(char(h >> 8));
    }
    // The word functions take a count of words, not of bytes.
    const uint32_t n = uint32_t(words.size());

    const unsigned bytes32Seeded = msg_crc16_seeded(u8(bytes32), uint32_t(bytes32.size()), start);
    const unsigned bytes16Seeded = msg_crc16_seeded(u8(bytes16), uint32_t(bytes16.size()), start);
    QCOMPARE(msg_crc16_words32_seeded(words.constData(), n, start), bytes32Seeded);
    QCOMPARE(msg_crc16_words16_seeded(halves.constData(), n, start), bytes16Seeded);

    QCOMPARE(msg_crc16_words32(words.constData(), n),
             msg_crc16(u8(bytes32), uint32_t(bytes32.size())));
    QCOMPARE(msg_crc16_words16(halves.constData(), n),
             msg_crc16(u8(bytes16), uint32_t(bytes16.size())));

    // With zero words the result is 0 even for a nonzero seed, as with empty byte input.
    if (n == 0) {
        QCOMPARE(msg_crc16_words32_seeded(words.constData(), 0, start), 0u);
        QCOMPARE(msg_crc16_words16_seeded(halves.constData(), 0, start), 0u);
    }
    // Missing pointers count as nothing at all.
    QCOMPARE(msg_crc16_words16(nullptr, n), 0u);
    QCOMPARE(msg_crc16_words32_seeded(nullptr, n, start), 0u);
    // A null byte pointer with a nonzero length also yields 0 rather than a read.
    QCOMPARE(msg_crc16(nullptr, 9), 0u);
}

void TestMsgCodec::workedExamples_data()
{
    QTest::addColumn<Call>("build");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("function");
    QTest::addColumn<int>("dataLength");
    QTest::addColumn<uint32_t>("address");
    QTest::addColumn<int>("alignment");
    QTest::addColumn<bool>("isResponse");
    QTest::addColumn<bool>("isFault");

    // The whole scratch size, so buffer room never limits these rows.
    const uint16_t room = kScratchSize;
    QTest::newRow("enter boot mode")
        << Call([=](uint8_t *b) { return msg_make_request(0, 0, 0, b, room); })
        << hex("3F 00 00 00 00 00 05 14") << 0 << 0 << 0u << 0 << false << false;
    // Exponent 4 aligns to 16 bytes: 6 header bytes, 8 zero bytes of padding, 2 CRC bytes.
    QTest::newRow("enter boot mode, alignment 16")
        << Call([=](uint8_t *b) { return msg_make_request(0, 0, 4, b, room); })
        << hex("3F 00 80 00 00 00 0000000000000000 96 40") << 0 << 0 << 0u << 4 << false
        << false;
    // 6 header bytes, 5 data bytes (id 7, then size 0x12345 as 45 23 01 00, low byte first) and 2
    // CRC bytes make 13.
    QTest::newRow("firmware id 7, size 0x12345")
        << Call([=](uint8_t *b) { return msg_make_firmware_id(7, 0x12345, 0, b, room); })
        << hex("BF 02 02 00 00 00 07 45 23 01 00 88 0E") << 2 << 5 << 0u << 0 << false << false;
    // The address 0x100 shows in bytes 3 to 5 as 00 01 00, low byte first; the data is copied as
    // given, giving 6 + 4 + 2 = 12 bytes.
    QTest::newRow("write DE AD BE EF at 0x100")
        << Call([=](uint8_t *b) { return msg_make_write(0x100, u8(kDeadBeef), 4, 0, b, room); })
        << hex("3F 02 04 00 01 00 DE AD BE EF C2 6F") << 4 << 4 << 0x100u << 0 << false
        << false;
    // The count is passed as two bytes, 04 00, which become the response's 2-byte data area.
    QTest::newRow("write response, count 4")
        << Call([=](uint8_t *b) {
               const uint8_t count[] = {0x04, 0x00};
               return msg_make_response(MSG_FUNC_WRITE, 0, 0x100, count, 2, 0, b, room);
           })
        << hex("7F 01 04 00 01 00 04 00 15 17") << 4 << 2 << 0x100u << 0 << true << false;
    // A fault response carries one code byte: 6 + 1 + 2 = 9 bytes.
    QTest::newRow("fault response, code 3 for function 4")
        << Call([=](uint8_t *b) {
               const uint8_t code = 3;
               return msg_make_response(MSG_FUNC_WRITE, 1, 0x100, &code, 1, 0, b, room);
           })
        << hex("FF 00 14 00 01 00 03 35 CD") << 4 << 1 << 0x100u << 0 << true << true;
}

void TestMsgCodec::workedExamples()
{
    QFETCH(Call, build);
    QFETCH(QByteArray, expected);
    QFETCH(int, function);
    QFETCH(int, dataLength);
    QFETCH(uint32_t, address);
    QFETCH(int, alignment);
    QFETCH(bool, isResponse);
    QFETCH(bool, isFault);

    QByteArray buffer = scratch();
    // The builder returns the frame length; the byte comparison uses hex strings so a failure
    // shows which byte differs.
    const int total = build(u8(buffer));
    QCOMPARE(total, expected.size());
    QCOMPARE(buffer.left(total).toHex(' '), expected.toHex(' '));
    // Nothing past the returned length may be written, not even padding.
    QCOMPARE(buffer.mid(total), QByteArray(kScratchSize - total, char(kFill)));

    // The accessors read the expected frame, which by now equals the built one.
    const uint8_t *frame = u8(expected);
    QCOMPARE(msg_function(frame), function);
    QCOMPARE(msg_data_length(frame), dataLength);
    QCOMPARE(msg_address(frame), address);
    QCOMPARE(msg_alignment(frame), alignment);
    QCOMPARE(msg_is_response(frame), int(isResponse));
    QCOMPARE(msg_is_fault(frame), int(isFault));
    // The data area starts right after the 6-byte header.
    QCOMPARE(msg_data(frame), frame + 6);
    // 0 means the stored CRC matches the frame.
    QCOMPARE(msg_check_crc(frame, uint16_t(total)), 0);

    // The parser accepts responses only; a well-formed request is refused with MSG_ERR_DIRECTION.
    if (isResponse)
        QCOMPARE(parse(expected), total);
    else
        QCOMPARE(parse(expected), int(MSG_ERR_DIRECTION));
}

// Every error of every function, in the order of its checks. Where several
// errors apply at once the row shows which one wins. `touched` is what the
// scratch buffer must start with afterwards; the rest must be left alone.
void TestMsgCodec::errorCodes_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QByteArray>("touched");

    // An empty `touched` means the whole scratch buffer must keep its fill.
    const QByteArray none;
    const uint16_t room = kScratchSize;
    const uint8_t *data = u8(kDeadBeef);
    // Only the count of these tags matters to the rows, not their values.
    static const uint8_t tags[64] = {};

    // msg_set_data
    QTest::newRow("set_data: -1 no data")
        << Call([](uint8_t *b) { return msg_set_data(nullptr, b, 4); }) << -1 << none;
    // `msg_set_data` writes only the data area from offset 6, leaving the six header bytes filled.
    QTest::newRow("set_data: ok")
        << Call([=](uint8_t *b) { return msg_set_data(data, b, 4); }) << 0
        << hex("AAAAAAAAAAAA DEADBEEF");

    // msg_set_header
    QTest::newRow("set_header: -4 at 512")
        << Call([](uint8_t *b) { return msg_set_header(0, 512, 4, 0, 0, 0, b); }) << -4 << none;
    // Out-of-range fields are cut to fit rather than refused: 0xAB123456 keeps only its low 24
    // bits, 56 34 12.
    QTest::newRow("set_header: 511 ok, fields masked")
        << Call([](uint8_t *b) { return msg_set_header(3, 511, 0x1F, 3, 0xFF, 0xAB123456, b); })
        << 0 << hex("FF FF FF 56 34 12");

    // msg_clear
    QTest::newRow("clear: -2 no buffer")
        << Call([](uint8_t *) { return msg_clear(8, nullptr, 100); }) << -2 << none;
    // Clearing needs a buffer of at least the count; 7 for 8 fails without writing.
    QTest::newRow("clear: -2 buffer short")
        << Call([](uint8_t *b) { return msg_clear(8, b, 7); }) << -2 << none;
    QTest::newRow("clear: ok") << Call([](uint8_t *b) { return msg_clear(8, b, 8); }) << 0
                               << QByteArray(8, '\0');

    // msg_set_crc / msg_check_crc
    QTest::newRow("set_crc: 2-byte frame gets 0")
        << Call([](uint8_t *b) { msg_set_crc(b, 2); return 0; }) << 0 << hex("0000");
    // With length 1 there is no room for a CRC; passing `b + 1` shows that neither that byte nor
    // the one before it is written.
    QTest::newRow("set_crc: 1-byte frame has no room")
        << Call([](uint8_t *b) { msg_set_crc(b + 1, 1); return 0; }) << 0 << none;
    QTest::newRow("check_crc: 2-byte zero frame matches")
        << Call([](uint8_t *) {
               static const uint8_t z[2] = {};
               return msg_check_crc(z, 2);
           })
        << 0 << none;
    // The correct trailer for this header is 05 14; 05 15 must mismatch.
    QTest::newRow("check_crc: -10 mismatch")
        << Call([](uint8_t *) { return msg_check_crc(u8(hex("3F0000000000 0515")), 8); })
        << -10 << none;
    // A frame shorter than a CRC is reported as a mismatch rather than read.
    QTest::newRow("check_crc: -10 too short to hold a CRC")
        << Call([](uint8_t *) {
               static const uint8_t z[2] = {};
               return msg_check_crc(z + 1, 1);
           })
        << -10 << none;

    // Lengths
    QTest::newRow("request_length: -8 function 10")
        << Call([](uint8_t *) { return msg_request_length(10, 0, 0); }) << -8 << none;
    // A function 9 request has a fixed length of 72 bytes.
    QTest::newRow("request_length: 9 is fine")
        << Call([](uint8_t *) { return msg_request_length(9, 0, 0); }) << 72 << none;
    // The function check comes before the fault flag is looked at.
    QTest::newRow("response_length: -8 wins over fault")
        << Call([](uint8_t *) { return msg_response_length(10, 1, 1, 0); }) << -8 << none;
    // A fault response of any valid function is 9 bytes: header, one code byte, CRC.
    QTest::newRow("response_length: fault of function 9")
        << Call([](uint8_t *) { return msg_response_length(9, 1, 1, 0); }) << 9 << none;

    // msg_make_request
    QTest::newRow("make_request: -8 wins over no buffer")
        << Call([](uint8_t *) { return msg_make_request(10, 0, 0, nullptr, 0); }) << -8 << none;
    // A refused function leaves the buffer untouched.
    QTest::newRow("make_request: -8 leaves buffer alone")
        << Call([=](uint8_t *b) { return msg_make_request(15, 0, 0, b, room); }) << -8 << none;
    QTest::newRow("make_request: -2 no buffer")
        << Call([](uint8_t *) { return msg_make_request(0, 0, 0, nullptr, 100); }) << -2
        << none;
    QTest::newRow("make_request: -2 buffer 7")
        << Call([](uint8_t *b) { return msg_make_request(0, 0, 0, b, 7); }) << -2 << none;
    // Function 9 needs all 72 bytes; 71 is refused with nothing written.
    QTest::newRow("make_request: -2 function 9 needs 72")
        << Call([](uint8_t *b) { return msg_make_request(9, 0, 0, b, 71); }) << -2 << none;
    // A function 4 request with no data is header plus CRC, 8 bytes, with a data length of 0.
    QTest::newRow("make_request: function 4 is 8 bytes, length 0")
        << Call([](uint8_t *b) { return msg_make_request(4, 0x123456, 0, b, 8); }) << 8
        << hex("3F 00 04 56 34 12 72 F9");

    // msg_make_firmware_id
    QTest::newRow("make_firmware_id: -2 no buffer")
        << Call([](uint8_t *) { return msg_make_firmware_id(7, 1, 0, nullptr, 100); }) << -2
        << none;
    QTest::newRow("make_firmware_id: -2 buffer 12")
        << Call([](uint8_t *b) { return msg_make_firmware_id(7, 0x12345, 0, b, 12); }) << -2
        << none;
    // A buffer of exactly the frame length is enough.
    QTest::newRow("make_firmware_id: buffer 13 fits")
        << Call([](uint8_t *b) { return msg_make_firmware_id(7, 0x12345, 0, b, 13); }) << 13
        << hex("BF 02 02 00 00 00 07 45 23 01 00 88 0E");
    // Exponent 1 rounds 13 up to 14, so the same 13-byte buffer no longer fits.
    QTest::newRow("make_firmware_id: -2 buffer 13, exponent 1")
        << Call([](uint8_t *b) { return msg_make_firmware_id(7, 0x12345, 1, b, 13); }) << -2
        << none;

    // msg_make_block_request
    QTest::newRow("make_block_request: -2 no buffer")
        << Call([](uint8_t *) { return msg_make_block_request(0, 16, 0, nullptr, 100); }) << -2
        << none;
    // A block request is 10 bytes, so 9 is too short.
    QTest::newRow("make_block_request: -2 buffer 9")
        << Call([](uint8_t *b) { return msg_make_block_request(0, 16, 0, b, 9); }) << -2
        << none;

    // msg_make_write: -2, then -4 (buffer zeroed), then -1 (header written)
    QTest::newRow("make_write: -2 wins over -4 and -1")
        << Call([](uint8_t *) { return msg_make_write(0, nullptr, 512, 0, nullptr, 1000); })
        << -2 << none;
    // 512 data bytes would need 6 + 512 + 2 = 520; with 519 the buffer check fires before the
    // length check.
    QTest::newRow("make_write: -2 buffer short for 512")
        << Call([](uint8_t *b) { return msg_make_write(0, nullptr, 512, 0, b, 519); }) << -2
        << none;
    // The buffer is zeroed to the frame length before the length is refused, so the caller gets
    // zeros rather than stale bytes.
    QTest::newRow("make_write: -4 wins over -1, buffer zeroed")
        << Call([](uint8_t *b) { return msg_make_write(0x100, nullptr, 512, 0, b, 520); }) << -4
        << QByteArray(520, '\0');
    // At exponent 3, 520 is already a multiple of 8, so the zeroed length stays 520.
    QTest::newRow("make_write: -4 zeroes the padded length")
        << Call([=](uint8_t *b) { return msg_make_write(0, data, 512, 3, b, room); }) << -4
        << QByteArray(520, '\0');
    // With null data the header is written and the data and CRC bytes stay zero before -1 is
    // returned.
    QTest::newRow("make_write: -1 after the header")
        << Call([](uint8_t *b) { return msg_make_write(0x100, nullptr, 4, 0, b, 12); }) << -1
        << hex("3F 02 04 00 01 00 00000000 0000");
    // Even zero bytes of data need a data pointer.
    QTest::newRow("make_write: -1 for an empty write too")
        << Call([](uint8_t *b) { return msg_make_write(0x100, nullptr, 0, 0, b, 8); }) << -1
        << hex("3F 00 04 00 01 00 0000");
    // A write with no data is header plus CRC, with its CRC over the header alone.
    QTest::newRow("make_write: 0 bytes is an 8-byte frame")
        << Call([=](uint8_t *b) { return msg_make_write(0, data, 0, 0, b, 8); }) << 8
        << hex("3F 00 04 00 00 00 04 24");

    // msg_make_tags: -1, then -4, then -2
    QTest::newRow("make_tags: -1 wins over -4 and -2")
        << Call([](uint8_t *) { return msg_make_tags(1, 2, nullptr, 49, 0, nullptr, 0); }) << -1
        << none;
    QTest::newRow("make_tags: -4 wins over -2")
        << Call([](uint8_t *) { return msg_make_tags(1, 2, tags, 49, 0, nullptr, 0); }) << -4
        << none;
    QTest::newRow("make_tags: -2 no buffer")
        << Call([](uint8_t *) { return msg_make_tags(1, 2, tags, 48, 0, nullptr, 100); }) << -2
        << none;
    // A tags frame is 72 bytes, so 71 is refused.
    QTest::newRow("make_tags: -2 buffer 71")
        << Call([](uint8_t *b) { return msg_make_tags(1, 2, tags, 48, 0, b, 71); }) << -2
        << none;
    // Exponent 7 pads 72 up to 128, so 127 is refused.
    QTest::newRow("make_tags: -2 buffer 127, exponent 7")
        << Call([](uint8_t *b) { return msg_make_tags(1, 2, tags, 0, 7, b, 127); }) << -2
        << none;

    // msg_make_response: -8, then -4, then -2, then -1
    const uint8_t code = 1;
    QTest::newRow("make_response: -8 function 10")
        << Call([=](uint8_t *) { return msg_make_response(10, 0, 0, nullptr, 600, 0, nullptr, 0); })
        << -8 << none;
    // Function 0 answers carry no data, so one byte is too many, before any null pointer is looked
    // at.
    QTest::newRow("make_response: -4 wins over -2 and -1")
        << Call([](uint8_t *) { return msg_make_response(0, 0, 0, nullptr, 1, 0, nullptr, 0); }) << -4
        << none;
    // A fault carries exactly one code byte; two are refused.
    QTest::newRow("make_response: -4 fault with two bytes")
        << Call([=](uint8_t *b) { return msg_make_response(4, 1, 0, data, 2, 0, b, room); }) << -4
        << none;
    // 512 bytes exceed the 511 a data length can hold.
    QTest::newRow("make_response: -4 counted answer of 512")
        << Call([=](uint8_t *b) { return msg_make_response(3, 0, 0, data, 512, 0, b, room); }) << -4
        << none;
    // A fault response needs 9 bytes, so a buffer of 8 gives -2 before the null data is noticed.
    QTest::newRow("make_response: -2 wins over -1")
        << Call([](uint8_t *b) { return msg_make_response(4, 1, 0, nullptr, 1, 0, b, 8); }) << -2
        << none;
    // Exponent 4 pads the 8-byte frame to 16, so 15 is refused.
    QTest::newRow("make_response: -2 buffer 15, exponent 4")
        << Call([=](uint8_t *b) { return msg_make_response(8, 0, 0, nullptr, 0, 4, b, 15); }) << -2
        << none;
    QTest::newRow("make_response: -1 no data")
        << Call([](uint8_t *b) { return msg_make_response(4, 1, 0, nullptr, 1, 0, b, 9); }) << -1
        << none;
    // The one code byte after the header, then the CRC: 9 bytes in all.
    QTest::newRow("make_response: fault code 1 for function 0")
        << Call([=](uint8_t *b) { return msg_make_response(0, 1, 0, &code, 1, 0, b, 9); }) << 9
        << hex("FF 00 10 00 00 00 01 14 0C");

    // msg_parse_response, steps 1 to 8
    auto parseRow = [](const char *name, const QByteArray &frame, int expected) {
        QTest::newRow(name) << Call([frame](uint8_t *) { return parse(frame); }) << expected
                            << QByteArray();
    };
    const QByteArray good = kWriteResponse;
    QByteArray request = good;
    request[0] = char(0x3F); // direction bit cleared
    QByteArray badMarker = good;
    // Only the marker differs from the good frame, so any rejection comes from the marker check.
    badMarker[0] = char(0x7E);
    // Built through `response()`, which writes the header without the builders' checks, so
    // function 10 can reach the parser.
    QByteArray function10 = response(10, 0, 0, 0, 0, {}, 8);
    QByteArray badCrc = good;
    // Flips one bit of the stored CRC's high byte; the rest of the frame stays valid.
    badCrc[9] = char(badCrc[9] ^ 0x01);

    QTest::newRow("parse: -2 no frame")
        << Call([](uint8_t *) { return msg_parse_response(nullptr, 100); }) << -2 << none;
    // A null frame is reported before its length is looked at.
    QTest::newRow("parse: -2 wins over -3")
        << Call([](uint8_t *) { return msg_parse_response(nullptr, 0); }) << -2 << none;
    // Fewer than 8 bytes cannot hold header and CRC and are refused before the marker is read.
    parseRow("parse: -3 seven bytes", good.left(7), -3);
    parseRow("parse: -3 wins over -6", badMarker.left(7), -3);
    parseRow("parse: -6 marker", badMarker, -6);
    {
        QByteArray f = badMarker;
        f[0] = char(0x3E);
        parseRow("parse: -6 wins over -7", f, -6);
    }
    parseRow("parse: -7 request", request, -7);
    {
        // The direction check needs only the header, so it runs before the length and CRC checks.
        QByteArray f = request.left(8); // also short and with a CRC that cannot match
        parseRow("parse: -7 before length and CRC", f, -7);
        QByteArray g = request;
        // A second error in byte 2 still loses to the direction error.
        g[2] = char(0x0C);
        parseRow("parse: -7 wins over -8", g, -7);
    }
    parseRow("parse: -8 function 10", function10, -8);
    {
        QByteArray f = response(15, 1, 1, 0, 0, hex("03"), 9);
        parseRow("parse: -8 function 15 with fault", f, -8);
    }
    // The parser knows a write response is 10 bytes and reports 9 as incomplete.
    parseRow("parse: -5 nine of ten bytes", good.left(9), -5);
    {
        // The length expected for function 6 comes from the function, 6 + 64 + 2 = 72, so 71 bytes
        // is incomplete before the wrong field is checked.
        QByteArray f = response(6, 0, 63, 0, 0, QByteArray(63, 'x'), 72).left(71);
        parseRow("parse: -5 wins over -9", f, -5);
    }
    {
        QByteArray f = response(6, 0, 63, 0, 0, QByteArray(63, 'x'), 72);
        parseRow("parse: -9 function 6, field 63", f, -9);
        // The data-length field is checked before the CRC, so a damaged CRC still yields -9.
        f[71] = char(f[71] ^ 0x80);
        parseRow("parse: -9 wins over -10", f, -9);
    }
    // Each field must equal the function's fixed data length: 1 for a fault, 5 for function 2, 2
    // for function 4, 3 for function 5.
    parseRow("parse: -9 fault with field 2", response(4, 1, 2, 0, 0, hex("0300"), 9), -9);
    parseRow("parse: -9 function 2, field 4", response(2, 0, 4, 0, 0, hex("07452301"), 13), -9);
    parseRow("parse: -9 function 4, field 3", response(4, 0, 3, 0, 0, hex("040000"), 10), -9);
    parseRow("parse: -9 function 5, field 2", response(5, 0, 2, 0, 0, hex("0712"), 11), -9);
    parseRow("parse: -10 one CRC bit", badCrc, -10);
    // A good frame returns its length, 10.
    parseRow("parse: good", good, 10);
}

void TestMsgCodec::errorCodes()
{
    QFETCH(Call, call);
    QFETCH(int, expected);
    QFETCH(QByteArray, touched);

    QByteArray buffer = scratch();
    QCOMPARE(call(u8(buffer)), expected);
    // The buffer must start with exactly `touched`, and the rest must still hold the fill.
    QCOMPARE(buffer.left(touched.size()).toHex(' '), touched.toHex(' '));
    QCOMPARE(buffer.mid(touched.size()), QByteArray(kScratchSize - touched.size(), char(kFill)));
}

void TestMsgCodec::roundUp_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("exponent");
    QTest::addColumn<int>("expected");

    // Rounds up to a multiple of 2 to the power of the exponent; zero stays zero.
    QTest::newRow("0 stays 0") << 0 << 7 << 0;
    QTest::newRow("exponent 0") << 13 << 0 << 13;
    QTest::newRow("13 to 14") << 13 << 1 << 14;
    QTest::newRow("16 is a multiple of 16") << 16 << 4 << 16;
    QTest::newRow("17 to 32") << 17 << 4 << 32;
    // The largest write frame, 6 + 511 + 2 = 519, at exponent 7 rounds to 5 × 128 = 640.
    QTest::newRow("largest write") << 519 << 7 << 640;
    // The exponent is taken modulo 32: 35 acts as 3, rounding 13 up to 16.
    QTest::newRow("exponent 32 is exponent 0") << 13 << 32 << 13;
    QTest::newRow("exponent 35 is exponent 3") << 13 << 35 << 16;
    // Rounding up to a multiple of 2^31 does not fit an int, so the result is capped at INT_MAX.
    QTest::newRow("exponent 31 saturates") << 8 << 31 << INT_MAX;
}

void TestMsgCodec::roundUp()
{
    QFETCH(int, value);
    QFETCH(int, exponent);
    QFETCH(int, expected);

    QCOMPARE(msg_round_up(value, uint8_t(exponent)), expected);
}

void TestMsgCodec::builderPadding_data()
{
    QTest::addColumn<Maker>("make");
    QTest::addColumn<int>("exponent");
    QTest::addColumn<int>("expected");
    // Bytes from `dataEnd` up to the CRC must be zero padding.
    QTest::addColumn<int>("dataEnd"); // first byte after the data area

    // Only the first three bytes are set; the rest of the static array is zero.
    static const uint8_t payload[511] = {1, 2, 3};
    static const uint8_t tags[48] = {9, 8, 7};

    struct Builder {
        const char *name;
        Maker make;
        int dataEnd;
        int lengths[8];
    };
    // `lengths[e]` is the frame length at exponent e: the unpadded length rounded up to a multiple
    // of 2^e, e.g. request 2 is 13 bytes, then 14, 16, 16, 16, 32, 64 and 128.
    const Builder builders[] = {
        {"request 0",
         [](uint8_t e, uint8_t *b, uint16_t n) { return msg_make_request(0, 1, e, b, n); }, 6,
         {8, 8, 8, 8, 16, 32, 64, 128}},
        {"request 2",
         [](uint8_t e, uint8_t *b, uint16_t n) { return msg_make_request(2, 1, e, b, n); }, 6,
         {13, 14, 16, 16, 16, 32, 64, 128}},
        {"request 3",
         [](uint8_t e, uint8_t *b, uint16_t n) { return msg_make_request(3, 1, e, b, n); }, 6,
         {10, 10, 12, 16, 16, 32, 64, 128}},
        {"request 9",
         [](uint8_t e, uint8_t *b, uint16_t n) { return msg_make_request(9, 1, e, b, n); }, 6,
         {72, 72, 72, 72, 80, 96, 128, 128}},
        {"firmware id",
         [](uint8_t e, uint8_t *b, uint16_t n) {
             return msg_make_firmware_id(5, 0xFFFFFFFF, e, b, n);
         },
         11, {13, 14, 16, 16, 16, 32, 64, 128}},
        {"block request",
         [](uint8_t e, uint8_t *b, uint16_t n) {
             return msg_make_block_request(7, 0xFFFF, e, b, n);
         },
         8, {10, 10, 12, 16, 16, 32, 64, 128}},
        {"write 4",
         [](uint8_t e, uint8_t *b, uint16_t n) {
             return msg_make_write(7, u8(kDeadBeef), 4, e, b, n);
         },
         10, {12, 12, 12, 16, 16, 32, 64, 128}},
        {"write 511",
         [](uint8_t e, uint8_t *b, uint16_t n) { return msg_make_write(7, payload, 511, e, b, n); },
         517, {519, 520, 520, 520, 528, 544, 576, 640}},
        {"tags",
         [](uint8_t e, uint8_t *b, uint16_t n) { return msg_make_tags(1, 2, tags, 48, e, b, n); },
         70, {72, 72, 72, 72, 80, 96, 128, 128}},
    };
    // Nine builders at eight exponents make 72 rows.
    for (const Builder &builder : builders) {
        for (int e = 0; e < 8; ++e)
            QTest::addRow("%s, exponent %d", builder.name, e)
                << builder.make << e << builder.lengths[e] << builder.dataEnd;
    }
}

void TestMsgCodec::builderPadding()
{
    QFETCH(Maker, make);
    QFETCH(int, exponent);
    QFETCH(int, expected);
    QFETCH(int, dataEnd);

    QByteArray buffer = scratch();
    const int total = make(uint8_t(exponent), u8(buffer), kScratchSize);
    QCOMPARE(total, expected);

    const uint8_t *frame = u8(buffer);
    // The header stores the exponent as given.
    QCOMPARE(msg_alignment(frame), exponent);
    // Recomputing the length from the header's fields must give the length the builder returned,
    // so a reader can size the frame from its header.
    QCOMPARE(msg_request_length(msg_function(frame), msg_data_length(frame), uint8_t(exponent)),
             total);
    QCOMPARE(buffer.mid(dataEnd, total - 2 - dataEnd), QByteArray(total - 2 - dataEnd, '\0'));
    // The CRC covers everything before it, padding included, and is stored low byte first.
    const unsigned crc = msg_crc16(frame, uint32_t(total - 2));
    QCOMPARE(unsigned(frame[total - 2]), crc & 0xFF);
    QCOMPARE(unsigned(frame[total - 1]), crc >> 8);
    QCOMPARE(buffer.mid(total), QByteArray(kScratchSize - total, char(kFill)));

    // Exactly the padded length fits; one byte less is refused untouched.
    QByteArray exact = scratch();
    QCOMPARE(make(uint8_t(exponent), u8(exact), uint16_t(total)), total);
    QCOMPARE(exact.left(total), buffer.left(total));
    QByteArray small = scratch();
    QCOMPARE(make(uint8_t(exponent), u8(small), uint16_t(total - 1)), int(MSG_ERR_BUFFER));
    // A refused build writes nothing at all, not even the header.
    QCOMPARE(small, scratch());
}

void TestMsgCodec::responsePadding_data()
{
    QTest::addColumn<int>("exponent");
    QTest::addColumn<int>("expected");

    // A write response is 10 bytes before padding, e.g. 16 at exponent 3.
    const int lengths[8] = {10, 10, 12, 16, 16, 32, 64, 128};
    for (int e = 0; e < 8; ++e)
        QTest::addRow("write response, exponent %d", e) << e << lengths[e];
}

void TestMsgCodec::responsePadding()
{
    QFETCH(int, exponent);
    QFETCH(int, expected);

    const QByteArray frame = response(4, 0, 2, uint8_t(exponent), 0x100, hex("0400"), expected);
    QCOMPARE(parse(frame), expected);
    // One byte less than the padded length is incomplete, so the parser waits for the padding too.
    QCOMPARE(parse(frame.left(expected - 1)), int(MSG_ERR_INCOMPLETE));
    // Trailing bytes are ignored; the parser returns the frame's length, not the input's.
    QCOMPARE(parse(frame + QByteArray(3, char(0xFF))), expected);
    QCOMPARE(msg_response_length(4, 0, 2, uint8_t(exponent)), expected);
}

void TestMsgCodec::responseBuilderMatchesParser_data()
{
    QTest::addColumn<int>("function");
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("dataLength");

    // The data each answer carries; the counted answer takes any length.
    const int lengths[10] = {0, 0, 5, 7, 2, 3, 64, 0, 0, 0};
    for (int f = 0; f <= MSG_MAX_FUNCTION; ++f) {
        QTest::addRow("function %d", f) << f << 0 << lengths[f];
        // A fault always carries one code byte, whatever the function.
        QTest::addRow("function %d, fault", f) << f << 1 << 1;
    }
    QTest::newRow("counted answer of 511") << int(MSG_FUNC_BLOCK) << 0 << 511;
}

// Whatever the device side builds, the uploader's parser takes whole, at
// every alignment, with zero padding and the fields as given.
void TestMsgCodec::responseBuilderMatchesParser()
{
    QFETCH(int, function);
    QFETCH(int, fault);
    QFETCH(int, dataLength);

    QByteArray data(dataLength, '\0');
    // Data bytes from 0x81 upward, so no byte of data can be mistaken for zero padding.
    for (int i = 0; i < dataLength; ++i)
        data[i] = char(0x81 + i);
    // Each frame is built at every exponent from 0 to 7.
    for (uint8_t e = 0; e < 8; ++e) {
        QByteArray buffer = scratch();
        const int total = msg_make_response(function, fault, 0xABCDEF, u8(data), uint16_t(dataLength),
                                            e, u8(buffer), kScratchSize);
        QCOMPARE(total, msg_response_length(function, fault, dataLength, e));
        QCOMPARE(buffer.mid(total), QByteArray(kScratchSize - total, char(kFill)));
        const QByteArray frame = buffer.left(total);
        QCOMPARE(parse(frame), total);
        QCOMPARE(msg_function(u8(frame)), function);
        QCOMPARE(msg_is_fault(u8(frame)), fault);
        QCOMPARE(msg_alignment(u8(frame)), int(e));
        // 0xABCDEF fits in 24 bits, so the address comes back unchanged.
        QCOMPARE(msg_address(u8(frame)), 0xABCDEFu);
        QCOMPARE(msg_data_length(u8(frame)), dataLength);
        QCOMPARE(frame.mid(MSG_HEADER_SIZE, dataLength), data);
        // Bytes between the data and the CRC must be zero.
        QCOMPARE(frame.mid(MSG_HEADER_SIZE + dataLength, total - MSG_HEADER_SIZE - dataLength - MSG_CRC_SIZE),
                 QByteArray(total - MSG_HEADER_SIZE - dataLength - MSG_CRC_SIZE, '\0'));
    }
}

void TestMsgCodec::tagsBlock()
{
    QByteArray tags;
    for (int i = 0; i < 48; ++i)
        tags.append(char(0x40 + i));

    QByteArray buffer = scratch();
    // The tags frame is 72 bytes: header, text, two 16-bit values, four zero bytes, 48 tag bytes,
    // CRC.
    QCOMPARE(msg_make_tags(0xBEEF, 0x1234, u8(tags), 48, 0, u8(buffer), kScratchSize), 72);
    QCOMPARE(buffer.left(6), hex("3F 20 09 00 00 00"));
    QCOMPARE(buffer.mid(6, 8), QByteArray("FIRMWARE"));
    // The two 16-bit arguments are stored low byte first: 0xBEEF as EF BE, 0x1234 as 34 12.
    QCOMPARE(buffer.mid(14, 4), hex("EF BE 34 12"));
    QCOMPARE(buffer.mid(18, 4), hex("00000000"));
    QCOMPARE(buffer.mid(22, 48), tags);
    QCOMPARE(msg_check_crc(u8(buffer), 72), 0);

    // Fewer tags leave the rest of the block zero, even over old contents.
    QCOMPARE(msg_make_tags(1, 2, u8(tags), 5, 0, u8(buffer), kScratchSize), 72);
    QCOMPARE(buffer.mid(22, 5), tags.left(5));
    // 48 − 5 = 43 tag bytes from the previous build must be cleared back to zero.
    QCOMPARE(buffer.mid(27, 43), QByteArray(43, '\0'));
    QCOMPARE(msg_check_crc(u8(buffer), 72), 0);
}

void TestMsgCodec::responseLengthField_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("expected");

    // A complete write response followed by extra bytes still returns 10.
    QTest::newRow("two trailing 0xFF after a write response")
        << kWriteResponse + hex("FFFF") << 10;
    // Function 6's field must be 64; 63 is refused.
    QTest::newRow("function 6 with field 63 is refused")
        << response(6, 0, 63, 0, 0, QByteArray(63, 'x'), 72) << -9;
    // A fault frame follows the fault length, whatever the function.
    QTest::newRow("function 6 fault with field 1 is a 9-byte fault frame")
        << response(6, 1, 1, 0, 0, hex("05"), 9) << 9;
    QTest::newRow("function 6 info, field 64")
        << response(6, 0, 64, 0, 0, QByteArray("PROGINFO") + QByteArray(56, ' '), 72) << 72;
    QTest::newRow("function 5 verify, field 3") << response(5, 0, 3, 0, 0, hex("02 3412"), 11)
                                                << 11;
    QTest::newRow("function 2, field 5") << response(2, 0, 5, 0, 0, hex("07 45230100"), 13)
                                         << 13;
    // Function 3's length is read from its field: 6 + 3 + 2 = 11.
    QTest::newRow("function 3 takes its length from the field")
        << response(3, 0, 3, 0, 0x20, hex("010203"), 11) << 11;
    // 6 + 511 + 2 = 519, padded at exponent 7 to 640.
    QTest::newRow("function 3 with the largest field, padded to 128")
        << response(3, 0, 511, 7, 0, QByteArray(511, 'z'), 640) << 640;
    // Functions 0 and 9 have fixed 8-byte answers, so the field does not change their length.
    QTest::newRow("function 0 ignores its field")
        << response(0, 0, 100, 0, 0, {}, 8) << 8;
    QTest::newRow("function 9 ignores its field")
        << response(9, 0, 64, 0, 0, {}, 8) << 8;
    // A 9-byte fault frame at exponent 4 is padded to 16.
    QTest::newRow("fault frame padded to 16")
        << response(8, 1, 1, 4, 0, hex("01"), 16) << 16;
}

void TestMsgCodec::responseLengthField()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, expected);

    QCOMPARE(parse(frame), expected);
}

void TestMsgCodec::everySingleBitFlipIsRejected()
{
    // Bits in the data and CRC can only be caught by the CRC; header bits may
    // be caught earlier, but never accepted.
    for (int bit = 0; bit < kWriteResponse.size() * 8; ++bit) {
        QByteArray frame = kWriteResponse;
        // Flips exactly one bit of a fresh copy, so each pass tests a single-bit error.
        frame[bit / 8] = char(frame[bit / 8] ^ (1 << (bit % 8)));
        const int rc = parse(frame);
        // Bits from 48 on lie past the 6-byte header, in the data and CRC.
        if (bit >= 6 * 8)
            QVERIFY2(rc == MSG_ERR_CRC, qPrintable(QString("bit %1: %2").arg(bit).arg(rc)));
        else
            QVERIFY2(rc < 0, qPrintable(QString("bit %1: %2").arg(bit).arg(rc)));
    }
}

// The tests need no QCoreApplication, so the appless main is enough.
QTEST_APPLESS_MAIN(TestMsgCodec)
#include "tst_msgcodec.moc"
