// The real uploader through the remote serial port server to the simulator on
// a pseudo-terminal: whole uploads, the server's refusals and a connection
// that drops in the middle of the transfer. A server played by the test
// fails the final close.

#include "firmwareimage.h"
#include "rawclient.h"
#include "remoteserialportclient.h"
#include "scriptedrspserver.h"
#include "wrentestsupport.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

using namespace wrentest;

// Each slot runs the real uploader against either the server process or a ScriptedServer that
// answers commands and binary messages from lambdas. Results are judged only from the uploader's
// exit code, its log and the simulator's lines.
class TestUploadRemote : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void uploadThroughServer_data();
    void uploadThroughServer();
    void refusals_data();
    void refusals();
    void resumesAfterDroppedConnection();
    void failedCloseEndsRunAtOnce_data();
    void failedCloseEndsRunAtOnce();
    void serverSendsHugeMessage_data();
    void serverSendsHugeMessage();
    void uploadWhileHostileClientsComeAndGo();

private:
    QTemporaryDir dir;
    QString image;
    // Kept for the CRC check in uploadWhileHostileClientsComeAndGo, which must verify exactly the
    // bytes written to image.
    QByteArray file;
};

void TestUploadRemote::initTestCase()
{
    QVERIFY(dir.isValid());
    FirmwareImageLayout layout;
    // The program info "remote 1.0" must match the device report checked in uploadThroughServer.
    layout.bodySize = 10000;
    layout.hasHeader = true;
    layout.programInfo = "remote 1.0";
    file = FirmwareImage::build(layout);
    image = dir.filePath(QStringLiteral("image.bin"));
    QVERIFY(FirmwareImage::write(image, file));
}

void TestUploadRemote::uploadThroughServer_data()
{
    QTest::addColumn<QString>("link");   // empty: the pty's own name

    QTest::newRow("pty") << QString();
    // The server's port name as /dev/serial/by-path/ gives it, colons and all.
    QTest::newRow("pty by a path with colons") << dir.filePath(QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0-port0"));
}

void TestUploadRemote::uploadThroughServer()
{
    QFETCH(QString, link);
    SimulatorProcess sim;
    QStringList simArgs{QStringLiteral("--pty"), QStringLiteral("--baud"), QStringLiteral("115200")};
    // Inserting at index 1 puts the path straight after --pty, giving {"--pty", path, "--baud",
    // "115200"}.
    if (!link.isEmpty())
        simArgs.insert(1, link);
    QVERIFY(sim.start(simArgs));
    const QString portName = link.isEmpty() ? sim.ptyPath : sim.linkPath;
    QVERIFY(!portName.isEmpty());
    RspServerProcess server;
    QVERIFY(server.start());

    const RunResult r = runUploader({QStringLiteral("-u"), server.url, QStringLiteral("-n"), portName,
                                     QStringLiteral("-b"), QStringLiteral("115200"), QStringLiteral("-f"), image,
                                     QStringLiteral("-i"), QStringLiteral("2"), QStringLiteral("-z"),
                                     QStringLiteral("256"), QStringLiteral("-a"), QStringLiteral("8"),
                                     QStringLiteral("-l"), QStringLiteral("4"), QStringLiteral("-t"),
                                     QStringLiteral("12"), QStringLiteral("-g"), QStringLiteral("-r")});
    QVERIFY2(r.exitCode == 0, r.out.constData());
    const QStringList texts = r.texts();
    const QString settings = portName + QStringLiteral(" 115200-8-N-1");
    QCOMPARE(texts.mid(3, 6),
             (QStringList{QStringLiteral("Preparing remote serial port on server (%1)...").arg(server.url),
                          QStringLiteral("Done."),
                          QStringLiteral("Setting remote serial port's handling parameters (boot)..."),
                          QStringLiteral("Done."),
                          QStringLiteral("Opening remote serial port (%1)...").arg(settings),
                          QStringLiteral("Done.")}));
    QVERIFY(texts.contains(QStringLiteral("DEVICE REPORTS: firmware id 2 info remote 1.0.")));
    QCOMPARE(texts.mid(texts.size() - 3),
             (QStringList{QStringLiteral("Closing remote serial port, if opened..."), QStringLiteral("Done."),
                          QStringLiteral("Firmware successfully uploaded.")}));
    QCOMPARE(r.texts(QStringLiteral("Warning")), QStringList());
}

void TestUploadRemote::refusals_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<QString>("portName");   // empty: the simulator's pty
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("critical");
    QTest::addColumn<int>("otherClients");   // connected before the uploader

    // The answer is given as command:result:comment. Command 7 is the one the raw clients in
    // uploadWhileHostileClientsComeAndGo send with usage_type.
    QTest::newRow("usage type refused") << QStringList{"--answer", "7:-30:Port is occupied by another client."}
                                        << QString() << 134 << "Port is occupied by another client." << 0;
    QTest::newRow("port not released") << QStringList{"--answer", "3:-31:Port is busy."} << QString() << 16
                                       << "Port is busy." << 0;
    // No critical text is expected here, so only a non-empty first CRITICAL line is required.
    QTest::newRow("port does not open") << QStringList() << "/dev/no-such-serial-port" << 5 << QString() << 0;
    QTest::newRow("no server") << QStringList() << QString() << 6 << "Unable to connect to RSP server." << 0;
    // Two clients connect before the uploader, so the uploader is the third on a server limited to
    // 2.
    QTest::newRow("too many clients") << QStringList{"--max-clients", "2"} << QString() << 134
                                      << "Too many clients: this server serves 2 at once." << 2;
    QTest::newRow("address not allowed") << QStringList{"--allow", "127.0.0.2"} << QString() << 6
                                         << "Unable to connect to RSP server." << 0;
}

void TestUploadRemote::refusals()
{
    QFETCH(QStringList, serverArgs);
    QFETCH(QString, portName);
    QFETCH(int, exitCode);
    QFETCH(QString, critical);
    QFETCH(int, otherClients);

    SimulatorProcess sim;
    QVERIFY(sim.start({QStringLiteral("--pty")}));
    RspServerProcess server;
    QString url;
    std::vector<std::unique_ptr<RemoteSerialPortClient>> others;
    // Only the "no server" row has exit code 6 and no server arguments. The "address not allowed"
    // row still starts a real server.
    if (exitCode == 6 && serverArgs.isEmpty()) {
        // A port where nobody listens: bind one, then let it go.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        url = QStringLiteral("ws://127.0.0.1:%1/").arg(probe.serverPort());
    } else {
        QVERIFY(server.start(serverArgs));
        url = server.url;
    }
    // Each extra client connects and asks for the usage type, so it holds a slot before the
    // uploader arrives.
    for (int i = 0; i < otherClients; ++i) {
        others.push_back(std::make_unique<RemoteSerialPortClient>());
        int error = 99;
        QVERIFY(others.back()->connectToServer(QUrl(url), &error));
        QVERIFY(others.back()->getUsageType(nullptr, &error));
    }
    const RunResult r = runUploader({QStringLiteral("-u"), url, QStringLiteral("-n"),
                                     portName.isEmpty() ? sim.ptyPath : portName, QStringLiteral("-f"), image},
                                    false);
    QCOMPARE(r.exitCode, exitCode);
    QStringList criticals;
    // Every stderr line must parse as a log line, not just the CRITICAL ones.
    for (const QString &line : QString::fromUtf8(r.err).split('\n', Qt::SkipEmptyParts)) {
        LogLine l;
        QVERIFY2(parseLogLine(line, &l), qPrintable(line));
        if (l.level == QLatin1String("CRITICAL"))
            criticals << l.text;
    }
    // Exactly two CRITICAL lines are allowed: the cause and the closing failure line.
    QCOMPARE(criticals.size(), 2);
    if (!critical.isEmpty())
        QCOMPARE(criticals.first(), critical);
    else
        QVERIFY(!criticals.first().isEmpty());
    QCOMPARE(criticals.last(), QStringLiteral("Firmware uploading failed."));
    // Whatever failed, the run closes the remote port before it ends.
    const QStringList info = r.texts(QStringLiteral("Info"));
    QVERIFY(info.mid(info.size() - 2).contains(QStringLiteral("Closing remote serial port, if opened...")));
}

void TestUploadRemote::resumesAfterDroppedConnection()
{
    // A plain image of 40 fragments; the server drops the connection at the
    // 25th data message (boot, firmware id, then the 23rd fragment).
    FirmwareImageLayout layout;
    layout.bodySize = 40 * 256;
    layout.seed = 99;
    const QByteArray plain = FirmwareImage::build(layout);
    const QString path = dir.filePath(QStringLiteral("plain.bin"));
    QVERIFY(FirmwareImage::write(path, plain));

    SimulatorProcess sim;
    QVERIFY(sim.start({QStringLiteral("--pty")}));
    RspServerProcess server;
    // The server is told to drop the connection at the 25th data message. That falls in the middle
    // of the 40 fragments.
    QVERIFY(server.start({QStringLiteral("--drop-after"), QStringLiteral("25")}));

    const RunResult r = runUploader({QStringLiteral("-u"), server.url, QStringLiteral("-n"), sim.ptyPath,
                                     QStringLiteral("-f"), path, QStringLiteral("-i"), QStringLiteral("6"),
                                     QStringLiteral("-z"), QStringLiteral("256"), QStringLiteral("-e")});
    QVERIFY2(r.exitCode == 0, r.out.constData());
    const QStringList texts = r.texts();
    QCOMPARE(texts.count(QStringLiteral("Sleeping for 5 seconds.")), 1);
    // A single firmware id line across both runs means the resumed run does not start the image
    // over.
    QCOMPARE(texts.count(QStringLiteral("Sending firmware id and size, attempt 1...")), 1);
    // The lost connection ends the run (an Error line), and closing finds it gone.
    const QStringList errors = r.texts(QStringLiteral("Error"));
    // Two Error lines are expected: one for the lost link, whose text depends on timing, and one
    // when closing finds the connection gone.
    QCOMPARE(errors.size(), 2);
    QVERIFY(errors.first() == QLatin1String("Not connected to RSP server.")
            || errors.first() == QLatin1String("Timed out, RSP server is not responding."));
    QCOMPARE(errors.last(), QStringLiteral("Not connected to RSP server."));

    // The new run goes on with the fragment that was in flight.
    const int sleep = texts.indexOf(QStringLiteral("Sleeping for 5 seconds."));
    const QStringList before = texts.mid(0, sleep).filter(QStringLiteral("Sending data from address"));
    const QStringList after = texts.mid(sleep).filter(QStringLiteral("Sending data from address"));
    QVERIFY(!before.isEmpty() && !after.isEmpty());
    // The first two comma-separated fields of a send line are compared. The resumed run's first
    // send must repeat the one that was in flight.
    QCOMPARE(after.first().section(',', 0, 1), before.last().section(',', 0, 1));
    // The repeated fragment is counted once. For example, 23 sends before the sleep and 18 after
    // give 23 + 18 - 1 = 40.
    QCOMPARE(after.size() + before.size() - 1, 40);
    QCOMPARE(texts.last(), QStringLiteral("Firmware successfully uploaded."));

    // The device ends with the whole image, verified against what it stored.
    const quint16 crc = FirmwareImage::fileCrc(plain);
    // The CRC is printed as four zero-padded hex digits, so 0x0a3f becomes "0a3f".
    const QString verified = QStringLiteral("verify id 6 crc 0x%1 ok").arg(crc, 4, 16, QLatin1Char('0'));
    QTRY_VERIFY_WITH_TIMEOUT(sim.lines().contains(verified), 10000);
}

void TestUploadRemote::failedCloseEndsRunAtOnce_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("isDropped");      // else the close is answered with an error
    QTest::addColumn<bool>("isBootRefused");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("lastLine");    // after the close's Error line; empty: none

    const QString success = QStringLiteral("Firmware successfully uploaded.");
    // These rows pass arguments from the uploader's own option set; the three rows after the first
    // failure row only query or command the device and transfer nothing.
    QTest::newRow("upload, close refused") << QStringList{"-z", "256", "-g"} << false << false << 0 << success;
    QTest::newRow("upload, connection gone") << QStringList{"-z", "256", "-r"} << true << false << 0 << success;
    // A refused boot makes the upload fail, so this row alone ends with a nonzero code.
    QTest::newRow("failed upload, close refused")
            << QStringList() << false << true << 134 << QStringLiteral("Firmware uploading failed.");
    QTest::newRow("get info only") << QStringList{"-G"} << false << false << 0 << QString();
    QTest::newRow("restart only, connection gone") << QStringList{"-R"} << true << false << 0 << QString();
    QTest::newRow("free command") << QStringList{"-F", "0a0b"} << false << false << 0 << QString();
}

void TestUploadRemote::failedCloseEndsRunAtOnce()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, isDropped);
    QFETCH(bool, isBootRefused);
    QFETCH(int, exitCode);
    QFETCH(QString, lastLine);

    // The server lends its port at once; the close of the preparation
    // succeeds, the final one fails: refused, or the connection is gone.
    ScriptedServer server;
    QVERIFY(server.isListening);
    int closes = 0;
    // The command-3 messages are counted. The first one, from the preparation, gets result 0. The
    // second is refused with -15 unless the connection is to drop instead. Every other command is
    // answered with result 0.
    server.onCommand = [&closes, isDropped](QWebSocket *socket, const QJsonObject &command) {
        const int number = command.value("command").toInt();
        if (number == 3 && ++closes > 1 && !isDropped) {
            ScriptedServer::reply(socket, {{"command", 3}, {"result", -15}, {"comment", "Port vanished."}});
            return;
        }
        ScriptedServer::reply(socket, {{"command", number}, {"result", 0}});
    };
    QByteArray stored;
    // Every binary message is first confirmed as written with its size. Anything too short, or
    // whose first byte masked with 0x7F is not 0x3F, gets a one-byte answer for a free command.
    server.onBinary = [&stored, isDropped, isBootRefused](QWebSocket *socket, const QByteArray &data) {
        // The write is confirmed, then the device answers.
        ScriptedServer::reply(socket, {{"command", 8}, {"result", data.size()}});
        const QByteArray frame = requestFrame(data);
        const auto *p = reinterpret_cast<const uint8_t *>(frame.constData());
        if (frame.size() < MSG_MIN_FRAME || (p[0] & 0x7F) != 0x3F) {
            socket->sendBinaryMessage(QByteArray(1, '\x06'));   // a free command's answer
            return;
        }
        const int function = msg_function(p);
        // A boot request (function 0) in the refusing row gets a one-byte response frame. Every
        // other request gets goodReply, which also fills stored.
        socket->sendBinaryMessage(function == 0 && isBootRefused
                                          ? responseFrame(0, 0, QByteArray(1, '\x03'), 0, true)
                                          : goodReply(frame, &stored));
        // After the last request of the run the server goes away.
        if (isDropped && function == 8)
            socket->close();
    };

    // A plain image, whose CRC the scripted device computes over the body.
    FirmwareImageLayout layout;
    layout.bodySize = 3000;
    const QString path = dir.filePath(QStringLiteral("close.bin"));
    QVERIFY(FirmwareImage::write(path, FirmwareImage::build(layout)));

    // The port name is only passed on; the scripted server accepts any command.
    const RunResult r = runUploader(QStringList{QStringLiteral("-u"), server.url().toString(),
                                                QStringLiteral("-n"), QStringLiteral("/dev/ttyUSB0"),
                                                QStringLiteral("-f"), path}
                                    + arguments);
    QVERIFY2(r.finished, r.out.constData());
    QVERIFY2(r.exitCode == exitCode, r.out.right(900).constData());
    // When the close is refused, exactly two closes reach the server. When the connection drops,
    // the second close may never arrive.
    if (!isDropped)
        QCOMPARE(server.commands().count(3), 2);
    QVERIFY(!r.has(QStringLiteral("CRITICAL"), QStringLiteral("Utility isn't responding.")));

    // The close logs its Error line and the run ends: no "Done." for it.
    const QStringList texts = r.texts();
    // lastIndexOf finds the final close, not the one from the preparation.
    const int closing = texts.lastIndexOf(QStringLiteral("Closing remote serial port, if opened..."));
    QVERIFY2(closing > 0, r.out.constData());
    // After the close only its Error line and, if set, lastLine may follow. No "Done." is allowed.
    QStringList expected{texts.value(closing + 1)};
    if (!lastLine.isEmpty())
        expected << lastLine;
    QCOMPARE(texts.mid(closing + 1), expected);
    const QStringList errors = r.texts(QStringLiteral("Error"));
    QCOMPARE(errors.last(), texts.value(closing + 1));
    if (isDropped)
        QVERIFY2(errors.last() == QLatin1String("Not connected to RSP server.")
                         || errors.last() == QLatin1String("Timed out, RSP server is not responding."),
                 qPrintable(errors.last()));
    else
        QCOMPARE(errors.last(), QStringLiteral("Port vanished."));
}

void TestUploadRemote::serverSendsHugeMessage_data()
{
    // A value of -1 replaces the third binary reply. Otherwise it names the command whose answer
    // is made huge.
    QTest::addColumn<int>("hugeAnswerTo");   // a command, or -1: the third data message
    QTest::addColumn<QString>("level");      // of the line that tells it

    QTest::newRow("data message during the transfer") << -1 << "Error";
    QTest::newRow("reply to the handling parameters") << 5 << "CRITICAL";
}

// A server whose message exceeds 1 MiB: the connection is closed at once and
// the run ends with 5, saying why.
void TestUploadRemote::serverSendsHugeMessage()
{
    QFETCH(int, hugeAnswerTo);
    QFETCH(QString, level);

    // 2 MiB is twice the 1048576-byte limit named in the expected message.
    const QByteArray huge(2 * 1024 * 1024, 'h');
    ScriptedServer server;
    QVERIFY(server.isListening);
    server.onCommand = [&](QWebSocket *socket, const QJsonObject &command) {
        const int number = command.value("command").toInt();
        if (number == hugeAnswerTo) {
            // In frames of 64 KiB, as a message without end would come.
            socket->setOutgoingFrameSize(64 * 1024);
            socket->sendTextMessage(QString::fromLatin1(huge));
            return;
        }
        ScriptedServer::reply(socket, {{"command", number}, {"result", 0}});
    };
    int data = 0;
    server.onBinary = [&](QWebSocket *socket, const QByteArray &message) {
        ScriptedServer::reply(socket, {{"command", 8}, {"result", message.size()}});
        // The counter counts every binary message. Only with -1 is the third one answered with the
        // huge message.
        if (++data == 3 && hugeAnswerTo < 0)
            socket->sendBinaryMessage(huge);
        else
            socket->sendBinaryMessage(goodReply(requestFrame(message)));
    };
    FirmwareImageLayout layout;
    layout.bodySize = 3000;
    const QString path = dir.filePath(QStringLiteral("huge.bin"));
    QVERIFY(FirmwareImage::write(path, FirmwareImage::build(layout)));

    const RunResult r = runUploader({QStringLiteral("-u"), server.url().toString(), QStringLiteral("-n"),
                                     QStringLiteral("/dev/ttyUSB0"), QStringLiteral("-f"), path,
                                     QStringLiteral("-z"), QStringLiteral("256")});
    QVERIFY2(r.exitCode == 5, r.out.right(2000).constData());
    QVERIFY2(r.has(level, QStringLiteral("Message from RSP server exceeds 1048576 bytes; connection closed.")),
             r.out.right(2000).constData());
    QCOMPARE(r.texts(QStringLiteral("CRITICAL")).last(), QStringLiteral("Firmware uploading failed."));
    // No timeout line shows the connection was closed on the size alone, not after waiting.
    QVERIFY(!r.has(QStringLiteral("Error"), QStringLiteral("Timed out, RSP server is not responding.")));
    // A count of 3 proves the transfer reached the third data message. For command 5, the huge
    // reply arrives before any data is sent.
    QCOMPARE(data, hugeAnswerTo < 0 ? 3 : 0);
}

// An upload through the server while hostile clients come and go, round
// after round until the upload has ended: malformed JSON, a message over the
// size limit, a connection without a handshake, and clients beyond the limit.
// The upload ends verified; every hostile client met its refusal.
void TestUploadRemote::uploadWhileHostileClientsComeAndGo()
{
    SimulatorProcess sim;
    QVERIFY(sim.start({QStringLiteral("--pty"), QStringLiteral("--baud"), QStringLiteral("115200")}));
    RspServerProcess server;
    QVERIFY(server.start({QStringLiteral("--max-clients"), QStringLiteral("4"),
                          QStringLiteral("--handshake-timeout"), QStringLiteral("500")},
                         true));
    // The uploader is started directly, not through runUploader, so the rounds below can run while
    // the upload goes on.
    QProcess uploader;
    uploader.setProcessChannelMode(QProcess::MergedChannels);
    uploader.start(QStringLiteral(WREN_UPLOADER_PATH),
                   {QStringLiteral("-u"), server.url, QStringLiteral("-n"), sim.ptyPath, QStringLiteral("-b"),
                    QStringLiteral("115200"), QStringLiteral("-f"), image, QStringLiteral("-i"),
                    QStringLiteral("2"), QStringLiteral("-z"), QStringLiteral("256")});
    QVERIFY(uploader.waitForStarted(30000));
    // The uploader owns the port before anyone else comes.
    QTRY_VERIFY2_WITH_TIMEOUT(server.log().contains(QStringLiteral("owns the port")), qPrintable(server.log()),
                              30000);

    int rounds = 0;
    // A do loop makes sure at least one round runs even if the upload is very fast.
    do {
        RawClient malformed;
        QVERIFY(malformed.open(server.url));
        // The truncated JSON must be answered with result -11.
        malformed.socket.sendTextMessage(QStringLiteral("{\"command\":"));
        QCOMPARE(malformed.next(1).value("result").toInt(), -11);

        RawClient oversized;
        QVERIFY(oversized.open(server.url));
        // One byte over 64 KiB must close the connection with WebSocket code 1009, message too
        // big.
        oversized.socket.sendBinaryMessage(QByteArray(64 * 1024 + 1, 'x'));
        QTRY_VERIFY_WITH_TIMEOUT(oversized.isGone, 20000);
        QCOMPARE(int(oversized.socket.closeCode()), 1009);

        // A plain TCP connection never performs the WebSocket handshake. The server must drop it,
        // given the 500 ms handshake timeout.
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, QUrl(server.url).port());
        QVERIFY(silent.waitForConnected(20000));
        QTRY_VERIFY_WITH_TIMEOUT(silent.state() == QAbstractSocket::UnconnectedState, 20000);

        // With the uploader, the limit; one more is refused.
        RawClient others[3];
        for (RawClient &other : others)
            QVERIFY(other.open(server.url));
        RawClient refused;
        QVERIFY(refused.open(server.url));
        refused.socket.sendTextMessage(QStringLiteral("{\"command\":7,\"usage_type\":3}"));
        QCOMPARE(refused.next(1).value("result").toInt(), -17);
        QTRY_VERIFY_WITH_TIMEOUT(refused.isGone, 20000);
        QCOMPARE(int(refused.socket.closeCode()), 1008);
        // Each of the three must be gone before the next round, or the next round would hit the
        // limit early.
        for (RawClient &other : others) {
            other.socket.close();
            QTRY_VERIFY_WITH_TIMEOUT(other.isGone, 20000);
        }
        ++rounds;
    } while (uploader.state() != QProcess::NotRunning);
    // The channels are merged, so this holds all the uploader's output for the failure message.
    const QByteArray out = uploader.readAll();
    QVERIFY2(uploader.exitStatus() == QProcess::NormalExit && uploader.exitCode() == 0, out.constData());
    qInfo("%d rounds of hostile clients during the upload", rounds);

    // The CRC is taken over file, the whole image with its header, as it was written to disk.
    const quint16 crc = FirmwareImage::fileCrc(file);
    const QString verified = QStringLiteral("verify id 2 crc 0x%1 ok").arg(crc, 4, 16, QLatin1Char('0'));
    QTRY_VERIFY_WITH_TIMEOUT(sim.lines().contains(verified), 10000);
    // Zero is the only accepted result of stopping the server after all the rounds.
    QCOMPARE(server.stop(), 0);
}

QTEST_GUILESS_MAIN(TestUploadRemote)
#include "tst_uploadremote.moc"
