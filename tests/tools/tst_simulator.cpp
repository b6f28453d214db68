// The simulator program as users run it: a child process reached over
// loopback sockets and a pseudo-terminal.

#include "wrentestsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <cerrno>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

using wrentest::responseFrame;
using wrentest::SimulatorProcess;

namespace {

// Four 0xFF bytes placed both before and after every message these helpers build;
// requestsArriveAtTheLineRate subtracts its size because the trailing filler arrives after the
// frame's last byte.
const QByteArray kFiller(4, char(0xFF));

// A length of zero or below, as a msg_make_* builder may return, gives an empty array, so the
// caller gets just the two fillers.
QByteArray fromBuffer(const uint8_t *buffer, int length)
{
    return length > 0 ? QByteArray(reinterpret_cast<const char *>(buffer), length) : QByteArray();
}

// Builds a request for the given function code with the builder's other arguments set to zero,
// then wraps it in filler.
QByteArray request(int function)
{
    uint8_t buffer[512];
    return kFiller + fromBuffer(buffer, msg_make_request(function, 0, 0, buffer, sizeof buffer)) + kFiller;
}

// The id is narrowed to one byte; the reply to this message echoes the id and a size.
QByteArray firmwareId(int id, quint32 size)
{
    uint8_t buffer[512];
    return kFiller + fromBuffer(buffer, msg_make_firmware_id(uint8_t(id), size, 0, buffer, sizeof buffer))
           + kFiller;
}

// The data length is narrowed to 16 bits and the frame has to fit the 1024-byte buffer;
// storeSurvivesRestart sends 100-byte blocks.
QByteArray writeBlock(quint32 address, const QByteArray &data)
{
    uint8_t buffer[1024];
    return kFiller
           + fromBuffer(buffer, msg_make_write(address, reinterpret_cast<const uint8_t *>(data.constData()),
                                               uint16_t(data.size()), 0, buffer, sizeof buffer))
           + kFiller;
}

// Asks for count bytes from address 0; baudRatePacesReplies asks for 192 and times the 200-byte
// reply.
QByteArray blockRequest(int count)
{
    uint8_t buffer[512];
    return kFiller + fromBuffer(buffer, msg_make_block_request(0, uint16_t(count), 0, buffer, sizeof buffer))
           + kFiller;
}

// Little-endian, lowest byte first: 300 (0x12C) becomes 2C 01 00 00, the form the firmware-id
// reply carries its size in.
QByteArray le32(quint32 v)
{
    QByteArray b(4, 0);
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (8 * i));
    return b;
}

// "PROGINFO" plus text, zero-padded to 64 bytes: "wren simulator" gives 8 + 14 = 22 bytes and 42
// zeros. The record is 64 bytes only when text is at most 56 bytes long.
QByteArray infoRecord(const QByteArray &text)
{
    QByteArray record = "PROGINFO" + text;
    record.append(QByteArray(64 - record.size(), 0));
    return record;
}

// A client of the pseudo-terminal, opened like a serial port.
class PtyClient
{
public:
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, O_NONBLOCK lets
    // read() rely on poll(), and cfmakeraw turns off echo and line editing so binary frames pass
    // unchanged. If the open fails, m_fd stays -1 and isOpen() reports it.
    explicit PtyClient(const QString &path)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd >= 0) {
            termios tio;
            ::tcgetattr(m_fd, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(m_fd, TCSANOW, &tio);
        }
    }
    // Closing the descriptor is the hang-up that ptyServesOneClientAfterAnother expects the
    // simulator to survive.
    ~PtyClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }
    bool write(const QByteArray &bytes)
    {
        // True only when one write() call took every byte; on a non-blocking descriptor a short
        // write counts as failure.
        return ::write(m_fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }
    // Reads until count bytes have come or the time is up.
    QByteArray read(int count, int timeoutMs = 10000)
    {
        // Each read() takes up to 512 bytes, so the result can be longer than count when more is
        // already waiting, and it is shorter when the time runs out.
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        while (got.size() < count && clock.elapsed() < timeoutMs) {
            pollfd p{m_fd, POLLIN, 0};
            // Polling in 50 ms slices keeps the deadline checked even while nothing arrives; a
            // timeout or error just goes round again.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, int(n));
        }
        return got;
    }

private:
    int m_fd = -1;
};

// Reads one datagram, waiting for it while the event loop turns.
QByteArray receiveDatagram(QUdpSocket &socket, int timeoutMs = 10000)
{
    // Checks the queue before waiting, so an already queued datagram costs no delay; an empty
    // array means nothing came within timeoutMs.
    if (!socket.hasPendingDatagrams() && !QTest::qWaitFor([&] { return socket.hasPendingDatagrams(); }, timeoutMs))
        return QByteArray();
    return socket.receiveDatagram().data();
}

bool waitForLine(SimulatorProcess &sim, const QString &line, int timeoutMs = 10000)
{
    // QStringList::contains needs an exact match of the whole line, and qWaitFor runs the event
    // loop so the process output keeps being collected.
    return QTest::qWaitFor([&] { return sim.lines().contains(line); }, timeoutMs);
}

} // namespace

// Each slot starts its own simulator process through SimulatorProcess and talks to it only through
// the front ends that the command line enabled.
class TestSimulator : public QObject
{
    Q_OBJECT

private slots:
    void roundTripOverEveryFrontEnd();
    void ptyLinkNeverReplacesAFile();
    void ptyServesOneClientAfterAnother();
    void baudRatePacesReplies();
    void requestsArriveAtTheLineRate_data();
    void requestsArriveAtTheLineRate();
    void splitPiecesAndLeadingZeros();
    void optionsReachTheDevice();
    void storeSurvivesRestart();
    void commandLineErrors_data();
    void commandLineErrors();
};

void TestSimulator::roundTripOverEveryFrontEnd()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath("wren-dev");
    SimulatorProcess sim;
    // Port 0 lets the system pick a free port; the next check requires start() to have filled in
    // the real port of all three.
    QVERIFY(sim.start({"--udp", "0", "--tcp", "0", "--udp-converter", "0", "--pty", link}));
    QVERIFY(sim.udpPort && sim.tcpPort && sim.udpConverterPort);
    QVERIFY2(sim.ptyPath.startsWith("/dev/pts/"), qPrintable(sim.ptyPath));
    QVERIFY(sim.output.contains("link " + link));
    QVERIFY(sim.output.contains(QStringLiteral("udp 127.0.0.1:%1").arg(sim.udpPort)));
    // The link given on the command line must point at the exact pseudo-terminal the simulator
    // reported.
    QCOMPARE(QFileInfo(link).symLinkTarget(), sim.ptyPath);

    // Datagram device: the reply comes from the device's port to ours.
    QUdpSocket udp;
    QVERIFY(udp.bind(QHostAddress(QHostAddress::LocalHost), 0));
    udp.writeDatagram(request(0), QHostAddress::LocalHost, sim.udpPort);
    QVERIFY(QTest::qWaitFor([&] { return udp.hasPendingDatagrams(); }, 10000));
    const QNetworkDatagram datagram = udp.receiveDatagram();
    // Function 0 is answered with an empty payload.
    QCOMPARE(datagram.data(), responseFrame(0, 0, QByteArray()));
    QCOMPARE(datagram.senderPort(), int(sim.udpPort));

    // TCP converter: a byte stream.
    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, sim.tcpPort);
    QVERIFY(tcp.waitForConnected(10000));
    tcp.write(firmwareId(2, 100));
    // 13 bytes are the reply's 8 bytes of framing plus the one-byte id and the four-byte size.
    QTRY_VERIFY_WITH_TIMEOUT(tcp.bytesAvailable() >= 13, 10000);
    QCOMPARE(tcp.readAll(), responseFrame(2, 0, QByteArray(1, 2) + le32(100)));

    // UDP converter: the request may come in several datagrams.
    QUdpSocket converter;
    QVERIFY(converter.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const QByteArray restart = request(8);
    // Cutting after 7 bytes leaves four filler bytes and only the first three bytes of the frame
    // in the first datagram, so the converter has to join the datagrams.
    converter.writeDatagram(restart.left(7), QHostAddress::LocalHost, sim.udpConverterPort);
    converter.writeDatagram(restart.mid(7), QHostAddress::LocalHost, sim.udpConverterPort);
    QCOMPARE(receiveDatagram(converter), responseFrame(8, 0, QByteArray()));

    // Serial line on the pseudo-terminal, opened through the link.
    PtyClient pty(link);
    QVERIFY(pty.isOpen());
    QVERIFY(pty.write(request(6)));
    // 72 bytes are 8 bytes of framing around the 64-byte info record.
    QCOMPARE(pty.read(72), responseFrame(6, 0, infoRecord("wren simulator")));

    // "info" belongs to the request sent last; the other lines are checked in one snapshot after
    // it.
    QVERIFY(waitForLine(sim, "info"));
    const QStringList lines = sim.lines();
    QVERIFY(lines.contains("boot"));
    QVERIFY(lines.contains("firmware id 2 size 100"));
    QVERIFY(lines.contains("restart"));

    sim.stop();
    QCOMPARE(sim.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process.exitCode(), 0);
    // On a normal exit the simulator removes the link it made.
    QVERIFY(!QFileInfo(link).isSymLink());
}

void TestSimulator::ptyLinkNeverReplacesAFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("precious");
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    SimulatorProcess refused;
    // A regular file at the link path makes start() fail and leaves the file untouched.
    QVERIFY(!refused.start({"--pty", path}));
    // The exit code is only valid once the process has finished, so a process still running is
    // waited for first.
    QVERIFY(refused.process.state() == QProcess::NotRunning || refused.process.waitForFinished(10000));
    // Exit code 2 here, unlike the 1 that commandLineErrors expects for bad arguments.
    QCOMPARE(refused.process.exitCode(), 2);
    QVERIFY(!QFileInfo(path).isSymLink());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("keep me"));

    // An old link (a previous run's) is replaced.
    const QString link = dir.filePath("old-link");
    // A link to /dev/null is left behind as if by an earlier run.
    QVERIFY(QFile::link("/dev/null", link));
    SimulatorProcess sim;
    QVERIFY(sim.start({"--pty", link, "--quiet"}));
    QCOMPARE(QFileInfo(link).symLinkTarget(), sim.ptyPath);
    sim.stop();
    QCOMPARE(sim.process.exitCode(), 0);
    // exists() follows links and is false for a dangling one, so isSymLink() is needed to show the
    // link itself is gone.
    QVERIFY(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink());
}

void TestSimulator::ptyServesOneClientAfterAnother()
{
    SimulatorProcess sim;
    QVERIFY(sim.start({"--pty", "--udp", "0"}));
    QUdpSocket udp;
    QVERIFY(udp.bind(QHostAddress(QHostAddress::LocalHost), 0));
    for (int client = 0; client < 3; ++client) {
        {
            // Leaves without reading its reply.
            PtyClient leaving(sim.ptyPath);
            QVERIFY(leaving.isOpen());
            QVERIFY(leaving.write(request(0)));
            // Once "boot" is logged the request has been handled and its reply may sit unread in
            // the pseudo-terminal when the client closes.
            QVERIFY(waitForLine(sim, QStringLiteral("boot")));
            // Cleared so that the next round's waitForLine has to see a new "boot" line.
            sim.output.clear();
        }
        // Two UDP round trips after the close: the simulator's event loop has
        // seen the hang-up by the time the second one is answered.
        for (int i = 0; i < 2; ++i) {
            // Function 7 is answered with an empty payload.
            udp.writeDatagram(request(7), QHostAddress::LocalHost, sim.udpPort);
            QCOMPARE(receiveDatagram(udp), responseFrame(7, 0, QByteArray()));
        }
        // The next client gets its own reply only, not the one left behind.
        PtyClient next(sim.ptyPath);
        QVERIFY(next.isOpen());
        QVERIFY(next.write(request(8)));
        QCOMPARE(next.read(8), responseFrame(8, 0, QByteArray()));
        // A short second read shows that the reply left behind by the closed client did not reach
        // this one.
        QVERIFY(next.read(1, 200).isEmpty());
    }
}

void TestSimulator::baudRatePacesReplies()
{
    SimulatorProcess sim;
    // 9600 baud with the default frame; the 208 ms in the comment below assume 10 bits per byte.
    QVERIFY(sim.start({"--tcp", "0", "--baud", "9600", "--quiet"}));
    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, sim.tcpPort);
    QVERIFY(tcp.waitForConnected(10000));

    // A 192-byte block comes in a 200-byte reply: 208 ms on a 9600 baud line.
    QElapsedTimer clock;
    clock.start();
    // Asks for 192 bytes from address 0, which the simulator returns as zeros under function 3.
    tcp.write(blockRequest(192));
    QTRY_VERIFY_WITH_TIMEOUT(tcp.bytesAvailable() >= 200, 20000);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(tcp.readAll(), responseFrame(3, 0, QByteArray(192, 0)));
    // 190 ms leaves 18 ms of slack below the computed 208.
    QVERIFY2(elapsed >= 190, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
}

// Bits per byte are one start bit plus data, parity and stop bits: 8N1 gives 1+8+0+1 = 10, 8E2
// gives 12, 7O1 gives 10 and 8N2 gives 11.
void TestSimulator::requestsArriveAtTheLineRate_data()
{
    QTest::addColumn<QString>("frontEnd");
    QTest::addColumn<QString>("frame");
    QTest::addColumn<int>("bitsPerByte");

    QTest::newRow("pty 8N1") << "pty" << "8N1" << 10;
    QTest::newRow("tcp 8E2") << "tcp" << "8E2" << 12;
    QTest::newRow("udp-converter 7O1") << "udp-converter" << "7O1" << 10;
    QTest::newRow("pty 8N2") << "pty" << "8N2" << 11;
}

// The peer writes a request at once, but the device sees it only when its
// last byte would have come in over the line, and answers right then, even
// while filler behind it is still arriving; a second request waits for the
// line to bring everything before it.
void TestSimulator::requestsArriveAtTheLineRate()
{
    QFETCH(QString, frontEnd);
    QFETCH(QString, frame);
    QFETCH(int, bitsPerByte);
    const int baud = 9600;

    SimulatorProcess sim;
    QStringList args{"--baud", QString::number(baud), "--frame", frame, "--quiet"};
    // The pseudo-terminal front end takes no value, the network ones take port 0.
    args << (frontEnd == "pty" ? QStringList{"--pty"} : QStringList{"--" + frontEnd, "0"});
    QVERIFY(sim.start(args));

    // One way in for every front end: bytes written, and a blocking read of
    // a byte count that tells when the count was complete.
    QElapsedTimer clock;
    // Created only for the pseudo-terminal case, so the other front ends never open it.
    std::unique_ptr<PtyClient> pty;
    QTcpSocket tcp;
    QUdpSocket udp;
    std::function<void(const QByteArray &)> write;
    std::function<QByteArray(int)> read;
    if (frontEnd == "pty") {
        pty.reset(new PtyClient(sim.ptyPath));
        QVERIFY(pty->isOpen());
        write = [&](const QByteArray &b) { QVERIFY(pty->write(b)); };
        read = [&](int count) { return pty->read(count); };
    } else if (frontEnd == "tcp") {
        tcp.connectToHost(QHostAddress::LocalHost, sim.tcpPort);
        QVERIFY(tcp.waitForConnected(10000));
        // flush() hands the bytes to the socket at once, so the whole write leaves before the
        // clock can be read.
        write = [&](const QByteArray &b) { tcp.write(b); tcp.flush(); };
        read = [&](int count) {
            QByteArray got;
            while (got.size() < count && (tcp.bytesAvailable() > 0 || tcp.waitForReadyRead(10000)))
                got += tcp.read(count - got.size());
            return got;
        };
    } else {
        QVERIFY(udp.bind(QHostAddress(QHostAddress::LocalHost), 0));
        write = [&](const QByteArray &b) { udp.writeDatagram(b, QHostAddress::LocalHost, sim.udpConverterPort); };
        // Whole datagrams are appended, so a read may return more than count bytes.
        read = [&](int count) {
            QByteArray got;
            while (got.size() < count && (udp.hasPendingDatagrams() || udp.waitForReadyRead(10000)))
                got += udp.receiveDatagram().data();
            return got;
        };
    }
    // Milliseconds the line needs for a number of bytes, rounded down: 72 bytes at 10 bits and
    // 9600 baud take 720000 / 9600 = 75 ms.
    auto byteTimes = [&](int bytes) { return qint64(bytes) * bitsPerByte * 1000 / baud; };

    // Restart, then 600 bytes of filler; get-info behind them.
    const QByteArray restart = request(8);
    // The first write holds the restart request followed by 600 filler bytes, and the info request
    // is sent in the same write after them.
    const QByteArray first = restart + QByteArray(600, char(0xFF));
    const QByteArray second = request(6);
    const QByteArray restartReply = responseFrame(8, 0, QByteArray());
    const QByteArray infoReply = responseFrame(6, 0, infoRecord("wren simulator"));
    // Bytes up to the restart frame's last byte: its leading filler and the frame, without the
    // trailing filler.
    const int restartIn = restart.size() - kFiller.size();
    // Bytes up to the info frame's last byte: all of first plus second, minus second's trailing
    // filler.
    const int infoIn = first.size() + second.size() - kFiller.size();

    clock.start();
    write(first + second);
    QCOMPARE(read(restartReply.size()), restartReply);
    const qint64 restartAt = clock.elapsed();
    QCOMPARE(read(infoReply.size()), infoReply);
    const qint64 infoAt = clock.elapsed();

    // Never before the request was in and the reply out.
    QVERIFY2(restartAt >= byteTimes(restartIn + restartReply.size()),
             qPrintable(QStringLiteral("%1 ms").arg(restartAt)));
    // The info reply cannot come before the 600 filler bytes and the info request have crossed the
    // line and the reply has gone back.
    QVERIFY2(infoAt >= byteTimes(infoIn + infoReply.size()), qPrintable(QStringLiteral("%1 ms").arg(infoAt)));
    // The first reply did not wait for the filler behind its request (which
    // takes over half a second more).
    QVERIFY2(restartAt < byteTimes(infoIn), qPrintable(QStringLiteral("%1 ms").arg(restartAt)));
}

void TestSimulator::splitPiecesAndLeadingZeros()
{
    SimulatorProcess sim;
    // Replies leave in 16-byte pieces spaced 60 ms apart, behind three zero bytes.
    QVERIFY(sim.start({"--udp-converter", "0", "--split", "16:60", "--leading-zeros", "3", "--quiet"}));
    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));

    // Each piece leaves the converter as its own datagram.
    QElapsedTimer clock;
    clock.start();
    socket.writeDatagram(request(6), QHostAddress::LocalHost, sim.udpConverterPort);
    QList<int> sizes;
    QByteArray all;
    // 75 bytes are the three leading zeros and the 72-byte info reply; an empty result after the
    // 10 s wait ends the loop early.
    while (all.size() < 75) {
        const QByteArray piece = receiveDatagram(socket);
        if (piece.isEmpty())
            break;
        sizes << piece.size();
        all += piece;
    }
    const qint64 elapsed = clock.elapsed();
    // 75 bytes in 16-byte pieces are four full pieces and a last piece of 11.
    QCOMPARE(sizes, (QList<int>{16, 16, 16, 16, 11}));
    QCOMPARE(all, QByteArray(3, 0) + responseFrame(6, 0, infoRecord("wren simulator")));
    // Four gaps of 60 ms lie between the first piece and the last.
    QVERIFY2(elapsed >= 235, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
}

void TestSimulator::optionsReachTheDevice()
{
    SimulatorProcess sim;
    // Boot requests are refused, function 8 is answered with fault value 0x21, and get-info
    // reports "bench unit".
    QVERIFY(sim.start({"--udp", "0", "--refuse-boot", "--fault", "8:0x21", "--info", "bench unit"}));
    QUdpSocket udp;
    QVERIFY(udp.bind(QHostAddress(QHostAddress::LocalHost), 0));
    // The refused boot request gets no reply: the first to come answers the
    // request sent after it.
    udp.writeDatagram(request(0), QHostAddress::LocalHost, sim.udpPort);
    udp.writeDatagram(request(6), QHostAddress::LocalHost, sim.udpPort);
    QCOMPARE(receiveDatagram(udp), responseFrame(6, 0, infoRecord("bench unit")));
    udp.writeDatagram(request(8), QHostAddress::LocalHost, sim.udpPort);
    // The fault value is the single payload byte; the simulator logs it in decimal, as 33.
    QCOMPARE(receiveDatagram(udp), responseFrame(8, 0, QByteArray(1, 0x21), 0, true));
    QVERIFY(waitForLine(sim, "restart (fault 33)"));
    QVERIFY(sim.lines().contains("boot (refused)"));
}

void TestSimulator::storeSurvivesRestart()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString store = dir.filePath("store");
    // 236 filler bytes and the 64-byte info record make a 300-byte image with the record at its
    // end.
    const QByteArray body = QByteArray(236, 'w') + infoRecord("kept 3.1");
    const quint16 crc = quint16(msg_crc16(reinterpret_cast<const uint8_t *>(body.constData()), 300));
    // The CRC reply carries the image id 4, then the CRC's low byte and high byte.
    const QByteArray crcReply = responseFrame(5, 0, QByteArray(1, 4) + QByteArray(1, char(crc)) + QByteArray(1, char(crc >> 8)));
    {
        SimulatorProcess sim;
        QVERIFY(sim.start({"--udp", "0", "--store", store}));
        QUdpSocket udp;
        QVERIFY(udp.bind(QHostAddress(QHostAddress::LocalHost), 0));
        auto exchange = [&](const QByteArray &message) {
            udp.writeDatagram(message, QHostAddress::LocalHost, sim.udpPort);
            return receiveDatagram(udp);
        };
        QCOMPARE(exchange(request(0)), responseFrame(0, 0, QByteArray()));
        QCOMPARE(exchange(firmwareId(4, 300)), responseFrame(2, 0, QByteArray(1, 4) + le32(300)));
        // Three 100-byte writes at 0, 100 and 200 fill the 300 bytes the firmware id announced.
        for (int at = 0; at < 300; at += 100) {
            QCOMPARE(exchange(writeBlock(quint32(at), body.mid(at, 100))),
                     responseFrame(4, quint32(at), QByteArray::fromHex("6400")));
        }
        QCOMPARE(exchange(request(5)), crcReply);
        sim.stop();
        // The stored file is read only after this process has exited with code 0.
        QCOMPARE(sim.process.exitCode(), 0);
    }
    // The store directory keeps each image as firmware-<id>.bin.
    QFile stored(store + "/firmware-4.bin");
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), body);

    SimulatorProcess sim;
    QVERIFY(sim.start({"--udp", "0", "--store", store}));
    QUdpSocket udp;
    QVERIFY(udp.bind(QHostAddress(QHostAddress::LocalHost), 0));
    auto exchange = [&](const QByteArray &message) {
        udp.writeDatagram(message, QHostAddress::LocalHost, sim.udpPort);
        return receiveDatagram(udp);
    };
    // After the restart, asking for id 4 with size 0 reports the stored size of 300.
    QCOMPARE(exchange(firmwareId(4, 0)), responseFrame(2, 0, QByteArray(1, 4) + le32(300)));
    QCOMPARE(exchange(request(5)), crcReply);
    // The info text now comes from the PROGINFO record inside the stored image instead of the
    // default text.
    QCOMPARE(exchange(request(6)), responseFrame(6, 0, infoRecord("kept 3.1")));
    // The CRC is written as four lowercase hexadecimal digits with leading zeros.
    QVERIFY(waitForLine(sim, QStringLiteral("verify id 4 crc 0x%1 ok").arg(crc, 4, 16, QLatin1Char('0'))));
}

void TestSimulator::commandLineErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");

    // Each row is expected to stop the simulator with exit code 1.
    QTest::newRow("no front end") << QStringList{"--baud", "9600"} << 1;
    QTest::newRow("bad port") << QStringList{"--udp", "70000"} << 1;
    QTest::newRow("function above 9") << QStringList{"--udp", "0", "--fault", "12:3"} << 1;
    QTest::newRow("bad split") << QStringList{"--tcp", "0", "--split", "0:5"} << 1;
    QTest::newRow("bad bind") << QStringList{"--udp", "0", "--bind", "localhost.invalid"} << 1;
    QTest::newRow("stray argument") << QStringList{"--udp", "0", "extra"} << 1;
    QTest::newRow("write fault from 0") << QStringList{"--udp", "0", "--fault-from-write", "0"} << 1;
    QTest::newRow("nine data bits") << QStringList{"--pty", "--baud", "9600", "--frame", "9N1"} << 1;
    QTest::newRow("parity word") << QStringList{"--pty", "--frame", "8X1"} << 1;
}

void TestSimulator::commandLineErrors()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);

    const wrentest::RunResult run = wrentest::runProgram(QStringLiteral(WREN_SIM_PATH), args, false);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY(!run.err.isEmpty());
    // With arguments rejected, no "ready" text appears on standard output.
    QVERIFY(!run.out.contains("ready"));
}

QTEST_GUILESS_MAIN(TestSimulator)
#include "tst_simulator.moc"
