// The real uploader against devices that never stop sending: random bytes on
// a pseudo-terminal, behind a TCP converter, through the remote serial port
// server, and from a UDP peer. The run ends with exit code 5 and a clear
// line, in bounded memory.

#include "ptydevice.h"
#include "serialport.h"
#include "wrentestsupport.h"

#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include "firmwareimage.h"

using namespace wrentest;

namespace {

QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator random(seed);
    for (char &c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

// A serial-to-network converter whose device sends without a pause.
class FloodingConverter : public QObject
{
public:
    FloodingConverter()
    {
        server.listen(QHostAddress(QHostAddress::LocalHost), 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                socket->setParent(this);
                auto *timer = new QTimer(socket);
                connect(timer, &QTimer::timeout, socket, [socket] {
                    static const QByteArray chunk = noise(16384, 5);
                    socket->readAll();
                    while (socket->state() == QAbstractSocket::ConnectedState
                           && socket->bytesToWrite() < 256 * 1024 && socket->write(chunk) > 0) {
                    }
                });
                timer->start(1);
            }
        });
    }
    QTcpServer server;
};

// A UDP peer that answers every request with datagrams of random bytes
// without end.
class FloodingUdpPeer : public QObject
{
public:
    FloodingUdpPeer()
    {
        socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
        connect(&socket, &QUdpSocket::readyRead, this, [this] {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram d = socket.receiveDatagram();
                peer = d.senderAddress();
                peerPort = quint16(d.senderPort());
            }
        });
        connect(&timer, &QTimer::timeout, this, [this] {
            static const QByteArray datagram = noise(1024, 9);
            for (int i = 0; peerPort != 0 && i < 64; ++i)
                socket.writeDatagram(datagram, peer, peerPort);
        });
        timer.start(1);
    }
    QUdpSocket socket;
    QTimer timer;
    QHostAddress peer;
    quint16 peerPort = 0;
};

} // namespace

class TestUploadFlood : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void deviceThatNeverStopsSending_data();
    void deviceThatNeverStopsSending();

private:
    QTemporaryDir dir;
    QString image;
};

void TestUploadFlood::initTestCase()
{
    QVERIFY(dir.isValid());
    FirmwareImageLayout layout;
    layout.bodySize = 4000;
    image = dir.filePath(QStringLiteral("image.bin"));
    QVERIFY(FirmwareImage::write(image, FirmwareImage::build(layout)));
}

void TestUploadFlood::deviceThatNeverStopsSending_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("critical");

    const QString cut = QStringLiteral("Device does not stop sending: a reply reached %1 bytes.")
                            .arg(SerialPort::MaxReplySize);
    QTest::newRow("pty") << "pty" << cut;
    QTest::newRow("tcp converter") << "tcp" << cut;
    QTest::newRow("rsp-server in front of a pty") << "rsp" << cut;
    // Each datagram is a reply of its own, never a valid one.
    QTest::newRow("udp peer") << "udp" << QStringLiteral("Entering boot mode failed.");
}

void TestUploadFlood::deviceThatNeverStopsSending()
{
    QFETCH(QString, link);
    QFETCH(QString, critical);

    PtyDevice device;
    QVERIFY(device.isOpen());
    device.startFlooding();
    FloodingConverter converter;
    FloodingUdpPeer udpPeer;
    RspServerProcess server;
    QStringList args{QStringLiteral("-f"), image, QStringLiteral("-g")};
    if (link == QLatin1String("pty")) {
        args << QStringLiteral("-n") << device.portName;
    } else if (link == QLatin1String("tcp")) {
        args << QStringLiteral("-n") << QStringLiteral("127.0.0.1:%1").arg(converter.server.serverPort());
    } else if (link == QLatin1String("rsp")) {
        QVERIFY(server.start());
        args << QStringLiteral("-u") << server.url << QStringLiteral("-n") << device.portName;
    } else {
        args << QStringLiteral("-U") << QStringLiteral("127.0.0.1:%1").arg(udpPeer.socket.localPort());
    }

    const RunResult r = runUploader(args, true, 120000);
    QVERIFY2(r.finished, r.out.right(2000).constData());
    QVERIFY2(r.exitCode == (link == QLatin1String("udp") ? 134 : 5), r.out.right(2000).constData());
    const QStringList criticals = r.texts(QStringLiteral("CRITICAL"));
    QCOMPARE(criticals, (QStringList{critical, QStringLiteral("Firmware uploading failed.")}));
    // Nothing after the first reply: one boot request.
    QCOMPARE(r.texts().filter(QStringLiteral("Entering boot mode, attempt")).size(), 1);
    QVERIFY(r.texts().contains(QStringLiteral("Done.")));
    // The floods went on all the while; the uploader's memory did not follow.
    QVERIFY2(r.peakMemoryKb > 0 && r.peakMemoryKb < 512 * 1024, qPrintable(QString::number(r.peakMemoryKb)));
    if (link == QLatin1String("rsp"))
        QCOMPARE(server.stop(), 0);
}

QTEST_GUILESS_MAIN(TestUploadFlood)
#include "tst_uploadflood.moc"
