// The real uploader against a UDP device scripted by the test: every way a
// reply can be rejected, and how each step retries or ends the run.

#include "wrentestsupport.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace wrentest;

namespace {
// Reads the function code out of a raw frame so the scripted peers can pick which requests to
// tamper with. The bytes are reinterpreted in place and not copied.
int functionOf(const QByteArray &frame)
{
    return msg_function(reinterpret_cast<const uint8_t *>(frame.constData()));
}
} // namespace

using Mangle = std::function<QList<QByteArray>(const QByteArray &request, const QByteArray &good)>;
// Registering the type lets a Mangle be a QTest data column. A Mangle gets the request and the
// reply the peer would have sent, and returns the datagrams to send instead; an empty list means
// no reply at all.
Q_DECLARE_METATYPE(Mangle)

class TestUploadRetries : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // The 600 bytes follow i*13+1 wrapped to a char, so byte 0 is 1 and byte 1 is 14. A
        // misplaced or repeated block therefore shows up in the comparisons. With -z 256 the image
        // splits into writes of 256, 256 and 88 bytes.
        image = QByteArray(600, '\0');
        for (int i = 0; i < image.size(); ++i)
            image[i] = char(i * 13 + 1);
        // Written once into the temporary directory; every run gets this path through -f.
        imagePath = dir.filePath(QStringLiteral("plain.bin"));
        QFile f(imagePath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(image);
    }

    void rejectedWriteIsSentAgain_data();
    void rejectedWriteIsSentAgain();
    void exhaustedAttemptsEndWith5();
    void rejectedRestartIsFatal();
    void frameBytesOnTheWire();

private:
    QTemporaryDir dir;
    QByteArray image;
    QString imagePath;
};

void TestUploadRetries::rejectedWriteIsSentAgain_data()
{
    QTest::addColumn<Mangle>("mangle");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("warning");

    QTest::newRow("bad CRC") << Mangle([](const QByteArray &, const QByteArray &good) {
        QByteArray bad = good;
        // Flips the low bit of the last byte of an otherwise correct reply, which the uploader
        // reports as validation error -10.
        bad[bad.size() - 1] = char(bad[bad.size() - 1] ^ 0x01);
        return QList<QByteArray>{bad};
    }) << "Warning" << "Unable to validate response, error code = -10.";
    QTest::newRow("wrong function") << Mangle([](const QByteArray &, const QByteArray &) {
        // Answers the write (function 4) with function 5 and a 3-byte zero payload.
        return QList<QByteArray>{responseFrame(5, 0, QByteArray(3, '\0'))};
    }) << "Warning" << "Wrong response received, expected func = 4, received func = 5.";
    QTest::newRow("wrong address") << Mangle([](const QByteArray &, const QByteArray &) {
        // A reply for address 0xABC where 0 was written; the warning prints both addresses
        // right-justified in 8 columns.
        return QList<QByteArray>{responseFrame(4, 0xABC, QByteArray::fromHex("0001"))};
    }) << "Warning" << "Wrong address received, expected address =        0, received address =      ABC.";
    QTest::newRow("wrong count") << Mangle([](const QByteArray &, const QByteArray &) {
        // Same function and address, but the uploader reads a data size of 0 instead of the 256
        // bytes it sent.
        return QList<QByteArray>{responseFrame(4, 0, QByteArray::fromHex("0000"))};
    }) << "Warning" << "Wrong data size received, expected size = 256, received size = 0.";
    QTest::newRow("device fault") << Mangle([](const QByteArray &, const QByteArray &) {
        // A reply with the fault flag set and payload byte 7, which the uploader reports as the
        // device's fault code.
        return QList<QByteArray>{responseFrame(4, 0, QByteArray(1, '\x07'), 0, true)};
    }) << "Warning" << "Device reported a fault, code = 7.";
    QTest::newRow("cut short") << Mangle([](const QByteArray &, const QByteArray &good) {
        // Only the first 9 bytes of a correct reply, which gives validation error -5.
        return QList<QByteArray>{good.left(9)};
    }) << "Warning" << "Unable to validate response, error code = -5.";
    QTest::newRow("rx time-out") << Mangle([](const QByteArray &, const QByteArray &) {
        // No datagram at all, so the write step waits until its receive time-out.
        return QList<QByteArray>{};
    }) << "Warning" << "Device isn't responding: Rx timed out.";
}

void TestUploadRetries::rejectedWriteIsSentAgain()
{
    QFETCH(Mangle, mangle);
    QFETCH(QString, level);
    QFETCH(QString, warning);

    // Filled by goodReply from the write requests the peer accepts, and compared with the image at
    // the end.
    QByteArray stored;
    // Only the first write request is mangled. Its retry and every later write get the correct
    // reply, so each row expects exactly one warning and one second attempt, at address 0.
    bool mangled = false;
    ScriptedUdpPeer peer([&](const QByteArray &frame, int) {
        const QByteArray good = goodReply(frame, &stored);
        if (functionOf(frame) == 4 && !mangled) {
            mangled = true;
            return mangle(frame, good);
        }
        return QList<QByteArray>{good};
    });

    const RunResult r = runUploader({QStringLiteral("-U"), QStringLiteral("127.0.0.1:%1").arg(peer.port()),
                                     QStringLiteral("-f"), imagePath, QStringLiteral("-z"),
                                     QStringLiteral("256")});
    // finished is false if the uploader did not end on its own; the captured output is shown as
    // the failure message.
    QVERIFY2(r.finished, r.out.constData());
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.count(level, warning), 1);
    const QStringList info = r.texts(QStringLiteral("Info"));
    const QStringList progress = info.filter(QStringLiteral("Sending data from address"));
    // The percentage is the bytes sent before this block over 600: 0, then 256/600 = 42.67%, then
    // 512/600 = 85.33%. The rejected block at address 0 is sent again with attempt 2 and unchanged
    // figures.
    QCOMPARE(progress,
             (QStringList{QStringLiteral("Sending data from address 0x00000000h, 256 bytes ( 0.00%), attempt 1..."),
                          QStringLiteral("Sending data from address 0x00000000h, 256 bytes ( 0.00%), attempt 2..."),
                          QStringLiteral("Sending data from address 0x00000100h, 256 bytes (42.67%), attempt 1..."),
                          QStringLiteral("Sending data from address 0x00000200h,  88 bytes (85.33%), attempt 1...")}));
    // "Sending firmware image..." belongs to the first attempt only.
    QCOMPARE(info.count(QStringLiteral("Sending firmware image...")), 1);
    // The retried block overwrites the same address, so the stored bytes must still equal the file
    // exactly.
    QCOMPARE(stored, image);
    QCOMPARE(info.last(), QStringLiteral("Firmware successfully uploaded."));
}

void TestUploadRetries::exhaustedAttemptsEndWith5()
{
    // Every verify reply carries a wrong CRC: five warnings, then the end.
    ScriptedUdpPeer peer([&](const QByteArray &frame, int) {
        // Every verify request (function 5) gets a reply whose checksum the warning shows as
        // 1234h, so no attempt can succeed.
        if (functionOf(frame) == 5)
            return QList<QByteArray>{responseFrame(5, 0, QByteArray::fromHex("003412"))};
        return QList<QByteArray>{goodReply(frame)};
    });
    const RunResult r = runUploader({QStringLiteral("-U"), QStringLiteral("127.0.0.1:%1").arg(peer.port()),
                                     QStringLiteral("-f"), imagePath});
    QCOMPARE(r.exitCode, 5);
    // The expected checksum is the CRC-16 of all 600 image bytes, printed in upper-case hex and
    // space-padded to 4 columns, as the uploader formats it.
    const quint16 crc = quint16(msg_crc16(reinterpret_cast<const uint8_t *>(image.constData()), uint32_t(image.size())));
    const QString warning = QStringLiteral("Wrong checksum received, expected checksum = %1h, received checksum = 1234h.")
                                .arg(QString::number(crc, 16).toUpper().rightJustified(4, QLatin1Char(' ')));
    QCOMPARE(r.count(QStringLiteral("Warning"), warning), 5);
    // One verify attempt per warning: the step is tried five times before it gives up with exit
    // code 5.
    QCOMPARE(r.texts(QStringLiteral("Info")).filter(QStringLiteral("Verifying uploaded firmware")).size(), 5);
    // Joins level and text of every log line and keeps the last five, so the check also covers the
    // order of the final lines.
    const QStringList tail = [&] {
        QStringList t;
        for (const LogLine &l : r.lines)
            t << l.level + QLatin1Char(' ') + l.text;
        return t.mid(t.size() - 5);
    }();
    // Even after the attempts run out, the socket is closed and "Done." is logged before the
    // closing CRITICAL line.
    QCOMPARE(tail, (QStringList{QStringLiteral("Warning ") + warning,
                                QStringLiteral("CRITICAL Maximum number of attempts exceeded."),
                                QStringLiteral("Info Closing UDP socket, if binded..."),
                                QStringLiteral("Info Done."),
                                QStringLiteral("CRITICAL Firmware uploading failed.")}));
}

void TestUploadRetries::rejectedRestartIsFatal()
{
    // Step 18 allows one attempt: its warning is an Error line.
    ScriptedUdpPeer peer([&](const QByteArray &frame, int) {
        // The restart request (function 8) is answered with function 0 and an empty payload; every
        // other request gets the correct reply.
        if (functionOf(frame) == 8)
            return QList<QByteArray>{responseFrame(0, 0, QByteArray())};
        return QList<QByteArray>{goodReply(frame)};
    });
    const RunResult r = runUploader({QStringLiteral("-U"), QStringLiteral("127.0.0.1:%1").arg(peer.port()),
                                     QStringLiteral("-R")});
    // A refused restart ends the run with 134, after a single Error line and no retry.
    QCOMPARE(r.exitCode, 134);
    QVERIFY(r.has(QStringLiteral("Error"), QStringLiteral("Wrong response received, expected func = 8, received func = 0.")));
    QVERIFY(r.has(QStringLiteral("CRITICAL"), QStringLiteral("Restarting device failed.")));
    // Restart-only mode reports no overall outcome.
    QVERIFY(!r.has(QStringLiteral("CRITICAL"), QStringLiteral("Firmware uploading failed.")));
}

// -i 7 sets the firmware id, -a 8 the alignment, -l 4 and -t 12 the counts of 0xFF bytes before
// and after each frame.
void TestUploadRetries::frameBytesOnTheWire()
{
    // The updater's settings: alignment 8, 4 leading and 12 trailing 0xFF bytes.
    QByteArray stored;
    ScriptedUdpPeer peer([&](const QByteArray &frame, int) {
        return QList<QByteArray>{goodReply(frame, &stored)};
    });
    const RunResult r = runUploader({QStringLiteral("-U"), QStringLiteral("127.0.0.1:%1").arg(peer.port()),
                                     QStringLiteral("-f"), imagePath, QStringLiteral("-i"), QStringLiteral("7"),
                                     QStringLiteral("-a"), QStringLiteral("8"), QStringLiteral("-l"),
                                     QStringLiteral("4"), QStringLiteral("-t"), QStringLiteral("12"),
                                     QStringLiteral("-z"), QStringLiteral("256")});
    QCOMPARE(r.exitCode, 0);
    // Every datagram the peer received, in order: 0 is the boot request, 1 the firmware id, and 2
    // to 4 are the three writes. The indices hold only while nothing else is sent in between.
    const QList<QByteArray> &raw = peer.datagrams;
    const QByteArray lead(4, '\xFF'), trail(12, '\xFF');
    // Enter boot mode: 8-byte frame, E = 3.
    uint8_t frame[384];
    int n = msg_make_request(0, 0, 3, frame, sizeof frame);
    // The whole datagram is the frame wrapped in exactly the leading and trailing filler, with
    // nothing else added.
    QCOMPARE(raw.at(0), lead + QByteArray(reinterpret_cast<char *>(frame), n) + trail);
    QCOMPARE(raw.at(0).size(), 4 + 8 + 12);
    // Firmware id 7 and size 600 give a 16-byte frame.
    n = msg_make_firmware_id(7, 600, 3, frame, sizeof frame);
    QCOMPARE(n, 16);
    QCOMPARE(raw.at(1), lead + QByteArray(reinterpret_cast<char *>(frame), n) + trail);
    // Datagram 4 is the third write: 88 bytes from offset 0x200. 88 is already a multiple of 8,
    // and the frame around it is 96 bytes.
    n = msg_make_write(0x200, reinterpret_cast<const uint8_t *>(image.constData()) + 0x200, 88, 3, frame, sizeof frame);
    QCOMPARE(n, 96);
    QCOMPARE(raw.at(4), lead + QByteArray(reinterpret_cast<char *>(frame), n) + trail);
}

// Runs the tests without a GUI application. The moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestUploadRetries)
#include "tst_uploadretries.moc"
