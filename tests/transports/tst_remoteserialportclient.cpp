/*
 * Tests RemoteSerialPortClient, a WebSocket client of an RSP server, against a ScriptedServer that
 * records the text commands and binary messages it receives and answers through its onCommand and
 * onBinary hooks. Two raw TCP servers defined here cover the cases the scripted one cannot
 * produce: a handshake that never completes and a binary message that never ends. Most tests
 * connect through connectClient, call the client's blocking commands with an error out-parameter
 * and a time limit, and then check the error code, lastMessage() and the errorOccured,
 * bytesWritten and dataReceived signals caught by QSignalSpy. The codes checked are -1 for an
 * invalid URL, -2 for already connected, -3 for not connected, -6 for a wrong response, -7 for a
 * timeout and -8 for an oversized message, while a server's own result codes pass through
 * unchanged. initTestCase moves the process time zone away from UTC before any test runs, so that
 * binaryMessages can tell a local-time stamp from a UTC one.
 */
#include "remoteserialportclient.h"
#include "scriptedrspserver.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <ctime>
#include <QCryptographicHash>
#include <QTimer>
#include <functional>

namespace {

// Exact texts that lastMessage() must return; the tests compare whole strings.
const QString TimedOutText = QStringLiteral("Timed out, RSP server is not responding.");
const QString WrongResponseText =
    QStringLiteral("Wrong response message received from RSP server.");
const QString NotConnectedText = QStringLiteral("Not connected to RSP server.");
const QString ConnectedText = QStringLiteral("Successfully connected to RSP server.");
const QString UnableToConnectText = QStringLiteral("Unable to connect to RSP server.");

} // namespace

using wrentest::ScriptedServer;

// Accepts TCP connections and never answers the WebSocket handshake.
class SilentServer : public QObject
{
    Q_OBJECT

public:
    // Accepted sockets are kept, as children of this object, but never read or answered, so the
    // client's handshake waits until its time limit.
    SilentServer()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                socket->setParent(this);
        });
        // Port 0 takes any free port; isListening tells the test whether that worked.
        isListening = server.listen(QHostAddress::LocalHost, 0);
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort())); }
    bool isListening = false;

private:
    QTcpServer server;
};

// Completes the WebSocket handshake, then sends one binary message that never
// ends: a first frame without its final bit, then continuation frames.
class EndlessServer : public QObject
{
    Q_OBJECT

public:
    // Each accepted socket gets its own readyRead handler, while request and isUpgraded are shared
    // by all connections.
    EndlessServer()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *socket = server.nextPendingConnection();
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { onReadyRead(socket); });
        });
        isListening = server.listen(QHostAddress::LocalHost, 0);
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort())); }
    bool isListening = false;
    qint64 sent = 0;

private:
    // The first byte is the bare opcode with the final bit clear; length code 126 means a 16-bit
    // big-endian length follows, so 4096 becomes 10 00. The frame carries no mask.
    static QByteArray frameHeader(int opcode, int length)
    {
        QByteArray header(1, char(opcode));   // no final bit
        header.append(char(126));
        header.append(char(length >> 8));
        header.append(char(length & 0xFF));
        return header;
    }
    void onReadyRead(QTcpSocket *socket)
    {
        request += socket->readAll();
        // Returns until the blank line that ends the HTTP request has come, and for every read
        // after the upgrade.
        if (isUpgraded || !request.contains("\r\n\r\n"))
            return;
        QByteArray key;
        for (const QByteArray &line : request.split('\n')) {
            // 18 is the length of "sec-websocket-key:", so the rest of the line is the key;
            // lowering the case accepts any spelling of the header name.
            if (line.toLower().startsWith("sec-websocket-key:"))
                key = line.mid(18).trimmed();
        }
        // The accept value the WebSocket handshake requires: the base64 SHA-1 of the key joined to
        // the fixed handshake string.
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                .toBase64();
        socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
        isUpgraded = true;
        // Opcode 2 opens a binary message of 4096 'x' bytes without the final bit, so every later
        // frame continues it.
        socket->write(frameHeader(2, 4096) + QByteArray(4096, 'x'));
        // The timer is a child of the socket and goes away with it.
        auto *timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [this, socket] {
            // Adds 4096-byte continuation frames while fewer than 64 KiB wait in the socket, so
            // the stream goes on as long as the client reads without queuing without limit; sent
            // counts the payload bytes that followed the first frame.
            while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 65536
                   && socket->write(frameHeader(0, 4096) + QByteArray(4096, 'y')) > 0)
                sent += 4096;
        });
        timer->start(1);
    }

    QTcpServer server;
    QByteArray request;
    bool isUpgraded = false;
};

class TestRemoteSerialPortClient : public QObject
{
    Q_OBJECT

private:
    void connectClient(RemoteSerialPortClient &client, ScriptedServer &server);

private slots:
    void initTestCase();

    void portSettingsText_data();
    void portSettingsText();
    void usageTypeText();

    void connectsAndDisconnectsNormally();
    void reconnectsRightAfterDisconnect();
    void rejectsInvalidUrl();
    void failedConnect_data();
    void failedConnect();
    void commandsBeforeConnectFail();

    void commandTextOnTheWire_data();
    void commandTextOnTheWire();
    void replyWithOtherCommandIsIgnored();
    void lateReplyIsReportedAsWrongResponse();
    void malformedReplyEndsTheWait_data();
    void malformedReplyEndsTheWait();
    void queryReplies_data();
    void queryReplies();

    void unsolicitedTextMessages_data();
    void unsolicitedTextMessages();
    void notificationWhileAwaitingIsIgnored_data();
    void notificationWhileAwaitingIsIgnored();

    void binaryMessages_data();
    void binaryMessages();
    void sendsDataAsOneBinaryMessage();
    void serverClosingTheConnection();

    void supervisionTimers_data();
    void supervisionTimers();

    void messagesOverTheLimit_data();
    void messagesOverTheLimit();
};

void TestRemoteSerialPortClient::connectClient(RemoteSerialPortClient &client,
                                               ScriptedServer &server)
{
    QVERIFY(server.isListening);
    // 99 is never a result, so the comparison with 0 shows that connectToServer wrote the code.
    int error = 99;
    QVERIFY2(client.connectToServer(server.url(), &error, 10000), qPrintable(client.lastMessage()));
    QCOMPARE(error, 0);
    QCOMPARE(client.lastMessage(), ConnectedText);
    // The server sets peer only after it has accepted the connection; the tests use it to send
    // messages to the client.
    QTRY_VERIFY_WITH_TIMEOUT(server.peer != nullptr, 10000);
}

void TestRemoteSerialPortClient::initTestCase()
{
    // A local zone far from UTC shows a stamp made in local time.
    qputenv("TZ", "WRN-05:30");
    // tzset() makes the C library read the new TZ. The POSIX value puts local time 5 h 30 min
    // ahead of UTC, so binaryMessages' one-minute check fails on a stamp made in local time.
    tzset();
}

void TestRemoteSerialPortClient::portSettingsText_data()
{
    QTest::addColumn<QJsonObject>("settings");
    QTest::addColumn<QString>("expected");

    // Settings are written as "name baud-data-parity-stop"; parity 0, 2 and 3 read N, E and O, and
    // stop-bit value 3 reads 1.5.
    QTest::newRow("8N1") << QJsonObject{{"port_name", "COM3"}, {"baud_rate", 115200},
                                        {"data_bits", 8}, {"parity", 0}, {"stop_bits", 1}}
                         << "COM3 115200-8-N-1";
    QTest::newRow("7E2") << QJsonObject{{"port_name", "/dev/ttyUSB0"}, {"baud_rate", 9600},
                                        {"data_bits", 7}, {"parity", 2}, {"stop_bits", 2}}
                         << "/dev/ttyUSB0 9600-7-E-2";
    QTest::newRow("odd, one and a half")
        << QJsonObject{{"port_name", "ttyS1"}, {"baud_rate", 300}, {"data_bits", 5},
                       {"parity", 3}, {"stop_bits", 3}}
        << "ttyS1 300-5-O-1.5";
    // A baud rate of 0, parity 1 and stop bits 0 each come out as "?".
    QTest::newRow("unknown values")
        << QJsonObject{{"port_name", "ttyS1"}, {"baud_rate", 0}, {"data_bits", 8},
                       {"parity", 1}, {"stop_bits", 0}}
        << "ttyS1 ?-8-?-?";
    QTest::newRow("name only") << QJsonObject{{"port_name", "ttyS0"}} << "ttyS0 ?-?-?-?";
    // A host:port name, also a bracketed IPv6 one with "(5000)" after it, is shown alone without
    // the settings, while the device path with colons below keeps them.
    QTest::newRow("network name")
        << QJsonObject{{"port_name", "10.0.0.5:4001"}, {"baud_rate", 9600}, {"data_bits", 8},
                       {"parity", 0}, {"stop_bits", 1}}
        << "10.0.0.5:4001";
    QTest::newRow("network name, UDP mode")
        << QJsonObject{{"port_name", "[::1]:4001(5000)"}, {"baud_rate", 9600}} << "[::1]:4001(5000)";
    QTest::newRow("device path with colons")
        << QJsonObject{{"port_name", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"},
                       {"baud_rate", 115200}, {"data_bits", 8}, {"parity", 0}, {"stop_bits", 1}}
        << "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0 115200-8-N-1";
}

void TestRemoteSerialPortClient::portSettingsText()
{
    QFETCH(QJsonObject, settings);
    QFETCH(QString, expected);
    QCOMPARE(RemoteSerialPortClient::portSettingsText(settings), expected);
}

void TestRemoteSerialPortClient::usageTypeText()
{
    // Values 0 to 3 have names; 4 and -1 show that anything else reads "unknown".
    QCOMPARE(RemoteSerialPortClient::usageTypeText(0), QStringLiteral("no access (port occupied)"));
    QCOMPARE(RemoteSerialPortClient::usageTypeText(1), QStringLiteral("receiving only"));
    QCOMPARE(RemoteSerialPortClient::usageTypeText(2), QStringLiteral("sending and receiving"));
    QCOMPARE(RemoteSerialPortClient::usageTypeText(3), QStringLiteral("port owner"));
    QCOMPARE(RemoteSerialPortClient::usageTypeText(4), QStringLiteral("unknown"));
    QCOMPARE(RemoteSerialPortClient::usageTypeText(-1), QStringLiteral("unknown"));
}

void TestRemoteSerialPortClient::connectsAndDisconnectsNormally()
{
    ScriptedServer server;
    RemoteSerialPortClient client;
    connectClient(client, server);
    if (QTest::currentTestFailed())
        return;

    client.disconnectFromServer();
    QTRY_VERIFY_WITH_TIMEOUT(server.isPeerGone, 10000);
    // disconnectFromServer() closes with the normal close code.
    QCOMPARE(server.closeCode, int(QWebSocketProtocol::CloseCodeNormal));
}

void TestRemoteSerialPortClient::reconnectsRightAfterDisconnect()
{
    // Disconnect and connect again in a row, from inside an event loop as the
    // engine's timer slot does it, while the old socket is still closing.
    ScriptedServer server;
    RemoteSerialPortClient client;
    QStringList failures;
    QEventLoop loop;
    // A zero-delay single shot runs the rounds from inside loop.exec(), so each reconnect starts
    // while the previous socket may still be closing.
    QTimer::singleShot(0, &loop, [&] {
        for (int round = 0; round < 3; ++round) {
            int error = 99;
            if (!client.connectToServer(server.url(), &error, 10000) || error != 0)
                failures.append(QStringLiteral("connect %1: %2 %3")
                                    .arg(round).arg(error).arg(client.lastMessage()));
            else if (!client.closePort(&error, 10000))
                failures.append(QStringLiteral("close %1: %2").arg(round).arg(error));
            client.disconnectFromServer();
        }
        loop.quit();
    });
    loop.exec();
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral("; "))));
    // Connecting sends no text, so three texts are the three close commands.
    QCOMPARE(server.texts.count(), 3);
}

void TestRemoteSerialPortClient::rejectsInvalidUrl()
{
    RemoteSerialPortClient client;
    int error = 0;
    QVERIFY(!client.connectToServer(QUrl(), &error, 1000));
    // An empty URL fails at once with -1 and the "Invalid URL." text.
    QCOMPARE(error, -1);
    QCOMPARE(client.lastMessage(), QStringLiteral("Invalid URL."));

    // No socket was made, so a valid connect may follow.
    ScriptedServer server;
    connectClient(client, server);
}

void TestRemoteSerialPortClient::failedConnect_data()
{
    QTest::addColumn<bool>("isRefused");
    QTest::addColumn<int>("expectedError");

    QTest::newRow("refused") << true << -3;
    QTest::newRow("handshake never completes") << false << -7;
}

void TestRemoteSerialPortClient::failedConnect()
{
    QFETCH(bool, isRefused);
    QFETCH(int, expectedError);

    QUrl url;
    SilentServer silent;
    QVERIFY(silent.isListening);
    // Listening and closing again yields a local port with nothing on it, so the connect is
    // refused.
    if (isRefused) {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        url = QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(probe.serverPort()));
        probe.close();
    } else {
        url = silent.url();
    }

    RemoteSerialPortClient client;
    int error = 0;
    QElapsedTimer clock;
    clock.start();
    // The silent server needs only the 500 ms limit, after which the handshake counts as timed
    // out.
    QVERIFY(!client.connectToServer(url, &error, isRefused ? 10000 : 500));
    QCOMPARE(error, expectedError);
    QCOMPARE(client.lastMessage(), UnableToConnectText);
    if (!isRefused)
        QVERIFY(clock.elapsed() >= 500);

    // The failed socket stays until it is released explicitly.
    ScriptedServer server;
    // After a failed connect the client still holds the socket, so a new connect gets -2 and
    // commands get -3 until disconnectFromServer() releases it.
    QVERIFY(!client.connectToServer(server.url(), &error, 10000));
    QCOMPARE(error, -2);
    QCOMPARE(client.lastMessage(), QStringLiteral("Already connected to RSP server."));
    QVERIFY(!client.closePort(&error, 1000));
    QCOMPARE(error, -3);

    client.disconnectFromServer();
    connectClient(client, server);
}

void TestRemoteSerialPortClient::commandsBeforeConnectFail()
{
    RemoteSerialPortClient client;
    QSignalSpy errors(&client, &RemoteSerialPortClient::errorOccured);
    int error = 0;
    QVERIFY(!client.setUsageType(3, &error, 1000));
    QCOMPARE(error, -3);
    QCOMPARE(client.lastMessage(), NotConnectedText);
    // sendData() has no error out-parameter and reports -3 through errorOccured, the only signal
    // counted here; setUsageType() reported through its out-parameter.
    QVERIFY(!client.sendData(QByteArray("x"), 1000, 1000));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), -3);
}

void TestRemoteSerialPortClient::commandTextOnTheWire_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QJsonObject>("parameters");
    QTest::addColumn<QString>("expected");

    // The command text is compact JSON with keys in sorted order and "command" inserted among the
    // parameters.
    QTest::newRow("2 open") << 2
                            << QJsonObject{{"port_name", "/dev/ttyUSB0"}, {"baud_rate", 115200},
                                           {"data_bits", 8}, {"parity", 2}, {"stop_bits", 1},
                                           {"flow_control", 0}}
                            << "{\"baud_rate\":115200,\"command\":2,\"data_bits\":8,"
                               "\"flow_control\":0,\"parity\":2,\"port_name\":\"/dev/ttyUSB0\","
                               "\"stop_bits\":1}";
    // A "command" key in the parameters is replaced by the method's own command number.
    QTest::newRow("2 open, stray command key")
        << 2 << QJsonObject{{"port_name", "COM3"}, {"command", 99}}
        << "{\"command\":2,\"port_name\":\"COM3\"}";
    QTest::newRow("3 close") << 3 << QJsonObject() << "{\"command\":3}";
    QTest::newRow("5 handling")
        << 5
        << QJsonObject{{"always_listen", false}, {"delete_zeros", true}, {"silence_time", 10},
                       {"tx_timeout", 100}, {"rx_timeout", 1000}, {"cutoff_length", 0},
                       {"max_tx_queue", 100}}
        << "{\"always_listen\":false,\"command\":5,\"cutoff_length\":0,\"delete_zeros\":true,"
           "\"max_tx_queue\":100,\"rx_timeout\":1000,\"silence_time\":10,\"tx_timeout\":100}";
    QTest::newRow("7 usage type") << 7 << QJsonObject{{"usage_type", 3}}
                                  << "{\"command\":7,\"usage_type\":3}";
    QTest::newRow("1 server info") << 1 << QJsonObject() << "{\"command\":1}";
    QTest::newRow("4 port info") << 4 << QJsonObject() << "{\"command\":4}";
    QTest::newRow("6 usage type") << 6 << QJsonObject() << "{\"command\":6}";
}

void TestRemoteSerialPortClient::commandTextOnTheWire()
{
    QFETCH(int, command);
    QFETCH(QJsonObject, parameters);
    QFETCH(QString, expected);

    ScriptedServer server;
    // Echoes the command number with result 0, so the comment "Done." becomes lastMessage().
    server.onCommand = [](QWebSocket *socket, const QJsonObject &object) {
        ScriptedServer::reply(socket, {{"command", object.value("command")},
                                       {"result", 0},
                                       {"comment", "Done."}});
    };
    RemoteSerialPortClient client;
    connectClient(client, server);
    if (QTest::currentTestFailed())
        return;

    int error = 99;
    bool isOk = false;
    QJsonObject reply;
    int usageType = 0;
    switch (command) {
    case 1: isOk = client.getServerInfo(&reply, &error); break;
    case 2: isOk = client.openPort(parameters, &error); break;
    case 3: isOk = client.closePort(&error); break;
    case 4: isOk = client.getPortInfo(&reply, &error); break;
    case 5: isOk = client.setHandlingParameters(parameters, &error); break;
    case 6: isOk = client.getUsageType(&usageType, &error); break;
    case 7: isOk = client.setUsageType(parameters.value("usage_type").toInt(), &error); break;
    }
    QVERIFY2(isOk, qPrintable(client.lastMessage()));
    QCOMPARE(error, 0);
    QCOMPARE(client.lastMessage(), QStringLiteral("Done."));
    // Exactly one text reached the server, and it matches the expected JSON character for
    // character.
    QCOMPARE(server.texts, QStringList{expected});
}

void TestRemoteSerialPortClient::replyWithOtherCommandIsIgnored()
{
    ScriptedServer server;
    server.onCommand = [](QWebSocket *socket, const QJsonObject &) {
        // The reply names command 5 while setUsageType sent 7, so the client keeps waiting for its
        // own reply.
        ScriptedServer::reply(socket, {{"command", 5}, {"result", -40}, {"comment", "other"}});
    };
    RemoteSerialPortClient client;
    connectClient(client, server);
    if (QTest::currentTestFailed())
        return;

    QSignalSpy errors(&client, &RemoteSerialPortClient::errorOccured);
    int error = 0;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!client.setUsageType(3, &error, 400));
    // The wait ran the full 400 ms and ended as a timeout without errorOccured.
    QVERIFY(clock.elapsed() >= 400);
    QCOMPARE(error, -7);
    QCOMPARE(client.lastMessage(), TimedOutText);
    QCOMPARE(errors.count(), 0);
}

void TestRemoteSerialPortClient::lateReplyIsReportedAsWrongResponse()
{
    ScriptedServer server;
    QWebSocket *pending = nullptr;
    // Keeps the socket and sends nothing, so the close command times out.
    server.onCommand = [&pending](QWebSocket *socket, const QJsonObject &) { pending = socket; };
    RemoteSerialPortClient client;
    connectClient(client, server);
    if (QTest::currentTestFailed())
        return;

    int error = 0;
    QVERIFY(!client.closePort(&error, 300));
    QCOMPARE(error, -7);
    QVERIFY(pending);

    QSignalSpy errors(&client, &RemoteSerialPortClient::errorOccured);
    // A reply that arrives after the wait has ended is reported through errorOccured as -6.
    ScriptedServer::reply(pending, {{"command", 3}, {"result", 0}, {"comment", "Closed."}});
    QVERIFY(errors.wait(10000));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), -6);
    QCOMPARE(client.lastMessage(), WrongResponseText);
}

void TestRemoteSerialPortClient::malformedReplyEndsTheWait_data()
{
    QTest::addColumn<QString>("text");

    // Each row lacks something a reply needs: an object, a result, a command number, or valid
    // JSON.
    QTest::newRow("array") << "[{\"command\":7,\"result\":0}]";
    QTest::newRow("no result") << "{\"command\":7,\"comment\":\"x\"}";
    QTest::newRow("no command") << "{\"result\":0}";
    QTest::newRow("not JSON") << "command 7 ok";
}

void TestRemoteSerialPortClient::malformedReplyEndsTheWait()
{
    QFETCH(QString, text);

    ScriptedServer server;
    server.onCommand = [text](QWebSocket *socket, const QJsonObject &) {
        socket->sendTextMessage(text);
    };
    RemoteSerialPortClient client;
    connectClient(client, server);
    if (QTest::currentTestFailed())
        return;

    QSignalSpy errors(&client, &RemoteSerialPortClient::errorOccured);
    int error = 0;
    QElapsedTimer clock;
    clock.start();
    // A long limit: the malformed message, not the limit, must end the wait.
    QVERIFY(!client.setUsageType(3, &error, 30000));
    // The malformed text ends the wait at once with -6 and no signal, well inside the 30 s limit.
    QVERIFY(clock.elapsed() < 30000);
    QCOMPARE(error, -6);
    QCOMPARE(client.lastMessage(), WrongResponseText);
    QCOMPARE(errors.count(), 0);
}

void TestRemoteSerialPortClient::queryReplies_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("replyText");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<QString>("expectedMessage");
    QTest::addColumn<int>("expectedUsageType");

    // Without a comment lastMessage() is empty, and on success the whole reply object is handed
    // back.
    QTest::newRow("1 info") << 1
                            << "{\"result\":0,\"name\":\"rsp\",\"version\":\"2.1\",\"command\":1}"
                            << 0 << "" << 0;
    QTest::newRow("4 info") << 4
                            << "{\"command\":4,\"result\":0,\"comment\":\"Port info.\","
                               "\"open\":true,\"settings\":{\"port_name\":\"ttyS0\"}}"
                            << 0 << "Port info." << 0;
    QTest::newRow("6 owner") << 6 << "{\"command\":6,\"result\":0,\"usage_type\":3}" << 0 << ""
                             << 3;
    // A missing or non-integer usage_type gives -1 while the call still succeeds.
    QTest::newRow("6 missing") << 6 << "{\"command\":6,\"result\":0}" << 0 << "" << -1;
    QTest::newRow("6 not an integer") << 6 << "{\"command\":6,\"result\":0,\"usage_type\":\"3\"}"
                                      << 0 << "" << -1;
    // A negative result is passed back as the error code with the server's comment, and the reply
    // and usage type are left untouched.
    QTest::newRow("1 refused") << 1 << "{\"command\":1,\"result\":-30,\"comment\":\"Busy.\"}" << -30
                               << "Busy." << 0;
    QTest::newRow("6 refused") << 6
                               << "{\"command\":6,\"result\":-30,\"comment\":\"Busy.\","
                                  "\"usage_type\":2}"
                               << -30 << "Busy." << 0;
    // A server result equal to a client code (-3) shows the client's own text instead of the
    // server's comment.
    QTest::newRow("server code in client range") << 4
                                                 << "{\"command\":4,\"result\":-3,"
                                                    "\"comment\":\"Server text.\"}"
                                                 << -3 << NotConnectedText << 0;
    // A result that is not an integer counts as 0, so the call succeeds with the comment "odd".
    QTest::newRow("result not an integer")
        << 1 << "{\"command\":1,\"result\":\"bad\",\"comment\":\"odd\"}" << 0 << "odd" << 0;
}

void TestRemoteSerialPortClient::queryReplies()
{
    QFETCH(int, command);
    QFETCH(QString, replyText);
    QFETCH(int, expectedError);
    QFETCH(QString, expectedMessage);
    QFETCH(int, expectedUsageType);

    ScriptedServer server;
    server.onCommand = [replyText](QWebSocket *socket, const QJsonObject &) {
        socket->sendTextMessage(replyText);
    };
    RemoteSerialPortClient client;
    connectClient(client, server);
    if (QTest::currentTestFailed())
        return;

    int error = 99;
    bool isOk = false;
    QJsonObject reply;
    int usageType = 0;
    if (command == 1)
        isOk = client.getServerInfo(&reply, &error);
    else if (command == 4)
        isOk = client.getPortInfo(&reply, &error);
    else
        isOk = client.getUsageType(&usageType, &error);

    QCOMPARE(isOk, expectedError == 0);
    QCOMPARE(error, expectedError);
    QCOMPARE(client.lastMessage(), expectedMessage);
    QCOMPARE(usageType, expectedUsageType);
    // getUsageType() fills no reply object, so only commands 1 and 4 are compared.
    if (command != 6) {
        const QJsonObject expectedReply = expectedError == 0
            ? QJsonDocument::fromJson(replyText.toUtf8()).object()
            : QJsonObject();
        QCOMPARE(reply, expectedReply);
    }
}

void TestRemoteSerialPortClient::unsolicitedTextMessages_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expectedBytes");   // -1: no bytesWritten
    QTest::addColumn<int>("expectedError");   // 0: no errorOccured
    QTest::addColumn<QString>("expectedMessage");

    // On command 8 or 9, a positive result becomes bytesWritten with that count and leaves
    // lastMessage() unchanged.
    QTest::newRow("8 written") << "{\"command\":8,\"result\":12,\"comment\":\"w\"}" << 12 << 0
                               << "before";
    QTest::newRow("9 written") << "{\"command\":9,\"result\":3}" << 3 << 0 << "before";
    // A negative result becomes errorOccured with that code and the server's comment, even when
    // the code is a client code such as -7.
    QTest::newRow("9 error") << "{\"command\":9,\"result\":-21,\"comment\":\"Rx timed out.\"}"
                             << -1 << -21 << "Rx timed out.";
    QTest::newRow("8 error, client code")
        << "{\"command\":8,\"result\":-7,\"comment\":\"Server text.\"}" << -1 << -7
        << "Server text.";
    // A zero result raises no signal but still sets lastMessage() to the comment, or to empty text
    // when none is given.
    QTest::newRow("8 zero") << "{\"command\":8,\"result\":0,\"comment\":\"Idle.\"}" << -1 << 0
                            << "Idle.";
    QTest::newRow("9 zero, no comment") << "{\"command\":9,\"result\":0}" << -1 << 0 << "";
    // Any other command, a non-object or a missing result is reported as -6 with the client's
    // wrong-response text.
    QTest::newRow("other command") << "{\"command\":2,\"result\":0,\"comment\":\"x\"}" << -1 << -6
                                   << WrongResponseText;
    QTest::newRow("array") << "[8,1]" << -1 << -6 << WrongResponseText;
    QTest::newRow("no result") << "{\"command\":8}" << -1 << -6 << WrongResponseText;
}

void TestRemoteSerialPortClient::unsolicitedTextMessages()
{
    QFETCH(QString, text);
    QFETCH(int, expectedBytes);
    QFETCH(int, expectedError);
    QFETCH(QString, expectedMessage);

    ScriptedServer server;
    server.onCommand = [](QWebSocket *socket, const QJsonObject &object) {
        ScriptedServer::reply(socket, {{"command", object.value("command")},
                                       {"result", 0},
                                       {"comment", "before"}});
    };
    RemoteSerialPortClient client;
    connectClient(client, server);
    if (QTest::currentTestFailed())
        return;
    // Sets lastMessage() to "before", the baseline the rows compare against when a message leaves
    // it unchanged.
    QVERIFY(client.closePort());
    QCOMPARE(client.lastMessage(), QStringLiteral("before"));

    QSignalSpy written(&client, &RemoteSerialPortClient::bytesWritten);
    QSignalSpy errors(&client, &RemoteSerialPortClient::errorOccured);
    QSignalSpy received(&client, &RemoteSerialPortClient::dataReceived);
    server.peer->sendTextMessage(text);
    // Messages arrive in order: once the sentinel is in, the text has been handled.
    server.peer->sendBinaryMessage(QByteArray("sentinel"));
    QVERIFY(received.wait(10000));

    QCOMPARE(written.count(), expectedBytes < 0 ? 0 : 1);
    if (expectedBytes >= 0)
        QCOMPARE(written.at(0).at(0).toLongLong(), qlonglong(expectedBytes));
    QCOMPARE(errors.count(), expectedError == 0 ? 0 : 1);
    if (expectedError != 0)
        QCOMPARE(errors.at(0).at(0).toInt(), expectedError);
    QCOMPARE(client.lastMessage(), expectedMessage);
}

void TestRemoteSerialPortClient::notificationWhileAwaitingIsIgnored_data()
{
    QTest::addColumn<QString>("notification");

    QTest::newRow("8 written") << "{\"command\":8,\"result\":5}";
    QTest::newRow("9 written") << "{\"command\":9,\"result\":5}";
    QTest::newRow("9 error") << "{\"command\":9,\"result\":-21,\"comment\":\"Rx timed out.\"}";
}

void TestRemoteSerialPortClient::notificationWhileAwaitingIsIgnored()
{
    QFETCH(QString, notification);

    ScriptedServer server;
    server.onCommand = [notification](QWebSocket *socket, const QJsonObject &) {
        // The notification reaches the client while setUsageType is still waiting for its reply.
        socket->sendTextMessage(notification);
        // Apart, so that a notification taken for the reply would end the wait alone.
        QTimer::singleShot(100, socket, [socket] {
            ScriptedServer::reply(socket, {{"command", 7}, {"result", 0}, {"comment", "Owner."}});
        });
    };
    RemoteSerialPortClient client;
    connectClient(client, server);
    if (QTest::currentTestFailed())
        return;

    QSignalSpy written(&client, &RemoteSerialPortClient::bytesWritten);
    QSignalSpy errors(&client, &RemoteSerialPortClient::errorOccured);
    // The confirmation of this send is what the ignored notification would fake.
    QVERIFY(client.sendData(QByteArray("abcde"), 800, 600000));
    int error = 99;
    QVERIFY(client.setUsageType(3, &error, 10000));
    QCOMPARE(error, 0);
    QCOMPARE(client.lastMessage(), QStringLiteral("Owner."));
    // The notification was neither taken as the reply nor turned into bytesWritten.
    QCOMPARE(written.count(), 0);

    // txTimer was left running, so the send still times out.
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 20000);
    QCOMPARE(errors.at(0).at(0).toInt(), -7);
    QCOMPARE(written.count(), 0);
}

void TestRemoteSerialPortClient::binaryMessages_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("hasStamp");

    // 31.12.2025 23:59:56.998
    const QByteArray fullStamp = QByteArray("#DT") + QByteArray::fromHex("1f0ce907173b38e603");
    // A message of at least 12 bytes starting with "#DT" is split into its first 12 bytes as the
    // stamp and the rest as data.
    QTest::newRow("12-byte header only") << fullStamp << true;
    QTest::newRow("header and data") << fullStamp + QByteArray::fromHex("0a0b0c") << true;
    // Eleven bytes are too short for a stamp, so these messages, and the empty one, get a stamp
    // from the client.
    QTest::newRow("11 bytes starting with #DT") << QByteArray("#DT45678901") << false;
    QTest::newRow("plain data") << QByteArray::fromHex("5a0100ff") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestRemoteSerialPortClient::binaryMessages()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, hasStamp);

    ScriptedServer server;
    RemoteSerialPortClient client;
    connectClient(client, server);
    if (QTest::currentTestFailed())
        return;

    QSignalSpy received(&client, &RemoteSerialPortClient::dataReceived);
    server.peer->sendBinaryMessage(message);
    QVERIFY(received.wait(10000));
    QCOMPARE(received.count(), 1);
    const QByteArray stamp = received.at(0).at(0).toByteArray();
    const QByteArray data = received.at(0).at(1).toByteArray();
    QCOMPARE(stamp.size(), 12);
    QVERIFY(stamp.startsWith("#DT"));
    if (hasStamp) {
        QCOMPARE(stamp, message.left(12));
        QCOMPARE(data, message.mid(12));
        return;
    }
    QCOMPARE(data, message);

    // Made at reception, in UTC.
    const auto byte = [&stamp](int i) { return int(quint8(stamp.at(i))); };
    // Stamp layout as read here: day at 3, month at 4, year at 5 and 6, hour, minute and second at
    // 7 to 9, and milliseconds at 10 and 11, low byte first.
    const QDateTime made(QDate(byte(5) | (byte(6) << 8), byte(4), byte(3)),
                         QTime(byte(7), byte(8), byte(9), byte(10) | (byte(11) << 8)), Qt::UTC);
    QVERIFY2(made.isValid(), stamp.toHex().constData());
    // The stamp must be within a minute of the current UTC time; with the 5 h 30 min zone from
    // initTestCase, a local-time stamp would miss by hours.
    const qint64 offset = qAbs(made.msecsTo(QDateTime::currentDateTimeUtc()));
    QVERIFY2(offset < 60000, qPrintable(QString::number(offset)));
}

void TestRemoteSerialPortClient::sendsDataAsOneBinaryMessage()
{
    ScriptedServer server;
    RemoteSerialPortClient client;
    connectClient(client, server);
    if (QTest::currentTestFailed())
        return;

    const QByteArray first = QByteArray::fromHex("ffff0102030405ffff");
    const QByteArray second(5000, '\x5a');
    QVERIFY(client.sendData(first));
    QVERIFY(client.sendData(second, 60000, 60000));
    // Each sendData() call reaches the server as exactly one binary message, the 5000-byte one as
    // well.
    QTRY_COMPARE_WITH_TIMEOUT(server.binaries.count(), 2, 10000);
    QCOMPARE(server.binaries.at(0), first);
    QCOMPARE(server.binaries.at(1), second);
}

void TestRemoteSerialPortClient::serverClosingTheConnection()
{
    ScriptedServer server;
    RemoteSerialPortClient client;
    connectClient(client, server);
    if (QTest::currentTestFailed())
        return;

    server.peer->close();
    int error = 0;
    // Commands go out until the client has seen the connection go.
    QTRY_VERIFY_WITH_TIMEOUT(!client.closePort(&error, 200) && error == -3, 10000);
    QCOMPARE(client.lastMessage(), NotConnectedText);

    QSignalSpy errors(&client, &RemoteSerialPortClient::errorOccured);
    // Both forms of sendData() report -3 through errorOccured.
    QVERIFY(!client.sendData(QByteArray("abc")));
    QVERIFY(!client.sendData(QByteArray("abc"), 1000, 1000));
    QCOMPARE(errors.count(), 2);
    QCOMPARE(errors.at(0).at(0).toInt(), -3);
    QCOMPARE(errors.at(1).at(0).toInt(), -3);

    error = 0;
    QVERIFY(!client.setUsageType(3, &error));
    QCOMPARE(error, -3);
    error = 0;
    QVERIFY(!client.openPort(QJsonObject{{"port_name", "ttyS0"}}, &error));
    QCOMPARE(error, -3);
    error = 0;
    QJsonObject reply;
    QVERIFY(!client.getServerInfo(&reply, &error));
    QCOMPARE(error, -3);
    QCOMPARE(client.lastMessage(), NotConnectedText);

    // Still "connected" in the sense of holding a socket.
    QVERIFY(!client.connectToServer(server.url(), &error));
    QCOMPARE(error, -2);
}

void TestRemoteSerialPortClient::messagesOverTheLimit_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("isRefused");

    // A message of exactly 1048576 bytes is still delivered; one byte more is refused.
    QTest::newRow("binary message at the limit") << "binary at limit" << false;
    QTest::newRow("binary message over the limit") << "binary" << true;
    // A 2 MiB outgoing frame size puts the whole message in a single frame, testing one frame over
    // the limit, not a sum of smaller frames.
    QTest::newRow("one frame over the limit") << "frame" << true;
    QTest::newRow("text message over the limit") << "text" << true;
    QTest::newRow("text reply over the limit while a command waits") << "reply" << true;
    QTest::newRow("a message without end") << "endless" << true;
}

// A server that sends huge or endless messages: past 1 MiB the client closes
// the connection and says so at once (-8), whatever it was doing; nothing is
// kept of the message.
void TestRemoteSerialPortClient::messagesOverTheLimit()
{
    QFETCH(QString, kind);
    QFETCH(bool, isRefused);

    const QString tooLargeText = QStringLiteral("Message from RSP server exceeds 1048576 bytes; connection closed.");
    constexpr int limit = 1024 * 1024;
    ScriptedServer server;
    EndlessServer endless;
    RemoteSerialPortClient client;
    QSignalSpy errors(&client, &RemoteSerialPortClient::errorOccured);
    QSignalSpy received(&client, &RemoteSerialPortClient::dataReceived);
    int error = 99;
    if (kind == QLatin1String("endless")) {
        QVERIFY(endless.isListening);
        // The endless server completes the handshake, so the connect succeeds and its message
        // starts arriving at once.
        QVERIFY(client.connectToServer(endless.url(), &error));
    } else {
        connectClient(client, server);
        if (QTest::currentTestFailed())
            return;
    }

    if (kind == QLatin1String("reply")) {
        server.onCommand = [](QWebSocket *socket, const QJsonObject &command) {
            QJsonObject reply{{"command", command.value("command")}, {"result", 0}};
            // limit characters of padding plus the other JSON make the reply longer than the
            // limit.
            reply.insert("padding", QString(limit, QLatin1Char('x')));
            ScriptedServer::reply(socket, reply);
        };
        // The reply object pointer may be null; the oversized reply ends the wait with -8 through
        // the out-parameter and no signal.
        QVERIFY(!client.getPortInfo(nullptr, &error, 120000));
        QCOMPARE(error, -8);
        QCOMPARE(client.lastMessage(), tooLargeText);
        QCOMPARE(errors.count(), 0);
    } else {
        // A supervised send is under way: its timers are stopped with the error.
        QVERIFY(client.sendData(QByteArray("request"), 300, 300));
        if (kind == QLatin1String("binary at limit") || kind == QLatin1String("binary")) {
            server.peer->sendBinaryMessage(QByteArray(isRefused ? limit + 1 : limit, 'z'));
        } else if (kind == QLatin1String("frame")) {
            server.peer->setOutgoingFrameSize(2 * limit);
            server.peer->sendBinaryMessage(QByteArray(limit + 1, 'z'));
        } else if (kind == QLatin1String("text")) {
            server.peer->sendTextMessage(QString(limit + 1, QLatin1Char(' ')));
        }
        if (!isRefused) {
            QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
            // Exactly limit bytes arrive as data, since 'z' bytes carry no "#DT" stamp.
            QCOMPARE(received.at(0).at(1).toByteArray().size(), limit);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 60000);
        QCOMPARE(errors.at(0).at(0).toInt(), -8);
        QCOMPARE(client.lastMessage(), tooLargeText);
        // Waits past the 300 ms transmit and receive limits; the -8 stopped both timers, so no -7
        // follows.
        QTest::qWait(1000);   // longer than both supervision timers
        QCOMPARE(errors.count(), 1);
    }
    QCOMPARE(received.count(), 0);
    if (kind == QLatin1String("endless"))
        QVERIFY(endless.sent < 16 * limit);
    // The connection is gone.
    QVERIFY(!client.closePort(&error, 1000));
    QCOMPARE(error, -3);
}

void TestRemoteSerialPortClient::supervisionTimers_data()
{
    QTest::addColumn<bool>("isConfirmed");
    QTest::addColumn<bool>("isAnswered");
    QTest::addColumn<int>("txTimeout");
    QTest::addColumn<int>("rxTimeout");
    QTest::addColumn<int>("expectedErrors");

    // The transmit timer stops on a write confirmation and the receive timer on incoming data;
    // only the one still running reports.
    QTest::newRow("silence, tx expires first") << false << false << 100 << 600 << 1;
    QTest::newRow("silence, rx expires first") << false << false << 600 << 100 << 1;
    QTest::newRow("confirmed, no answer") << true << false << 800 << 200 << 1;
    QTest::newRow("answer without confirmation") << false << true << 200 << 800 << 1;
    // With both confirmation and answer neither timer expires.
    QTest::newRow("confirmed and answered") << true << true << 800 << 1000 << 0;
}

void TestRemoteSerialPortClient::supervisionTimers()
{
    QFETCH(bool, isConfirmed);
    QFETCH(bool, isAnswered);
    QFETCH(int, txTimeout);
    QFETCH(int, rxTimeout);
    QFETCH(int, expectedErrors);

    ScriptedServer server;
    server.onBinary = [isConfirmed, isAnswered](QWebSocket *socket, const QByteArray &data) {
        if (isConfirmed)
            ScriptedServer::reply(socket, {{"command", 8}, {"result", data.size()}});
        if (isAnswered)
            socket->sendBinaryMessage(QByteArray::fromHex("5a0102"));
    };
    RemoteSerialPortClient client;
    connectClient(client, server);
    if (QTest::currentTestFailed())
        return;

    QSignalSpy written(&client, &RemoteSerialPortClient::bytesWritten);
    QSignalSpy errors(&client, &RemoteSerialPortClient::errorOccured);
    QSignalSpy received(&client, &RemoteSerialPortClient::dataReceived);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(client.sendData(QByteArray::fromHex("ff0102ff"), txTimeout, rxTimeout));

    if (isConfirmed)
        QTRY_COMPARE_WITH_TIMEOUT(written.count(), 1, 10000);
    if (isAnswered)
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
    if (expectedErrors > 0)
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), expectedErrors, 20000);

    // Past both limits, the other timer must not add a second report.
    const int quietUntil = qMax(txTimeout, rxTimeout) + 500;
    while (clock.elapsed() < quietUntil)
        QTest::qWait(50);
    QCOMPARE(errors.count(), expectedErrors);
    for (const QList<QVariant> &arguments : qAsConst(errors))
        QCOMPARE(arguments.at(0).toInt(), -7);
    if (expectedErrors > 0)
        QCOMPARE(client.lastMessage(), TimedOutText);
    QCOMPARE(written.count(), isConfirmed ? 1 : 0);
    if (isConfirmed)
        QCOMPARE(written.at(0).at(0).toLongLong(), 4LL);
}

QTEST_GUILESS_MAIN(TestRemoteSerialPortClient)
#include "tst_remoteserialportclient.moc"
