/*
 * Runs the rsp-server program as a child process and checks it from outside, over WebSocket
 * through RemoteSerialPortClient, RawClient and plain TCP sockets. The checks cover command-line
 * parsing, port ownership through usage type 3, data round trips to a PtyDevice or to a local TCP
 * converter, result codes and messages, size, client and handshake limits, and the address
 * allow-list. Each slot builds its own device, server and clients on the stack, so they go away
 * when the slot returns. Because the server answers asynchronously, most checks wait through
 * QSignalSpy::wait or the QTRY_ macros rather than reading state at once.
 */
#include "ptydevice.h"
#include "rawclient.h"
#include "remoteserialportclient.h"
#include "wrentestsupport.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QHostAddress>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <vector>
#include <stdlib.h>
#include <unistd.h>

namespace {

// These strings are compared verbatim with lastMessage(), so any change of wording on the server
// or client side has to be mirrored here.
const QString OccupiedText = QStringLiteral("Port is occupied by another client.");
const QString NotOwnerText = QStringLiteral("Only the port owner may do this.");
const QString TimedOutText = QStringLiteral("Timed out, RSP server is not responding.");
const QString NotConnectedText = QStringLiteral("Not connected to RSP server.");

// Builds the settings sent with openPort. dataRoundTrip also compares this object with the
// port_settings that getPortInfo reports, so the server must echo back exactly these keys and
// values.
QJsonObject portSettings(const QString &name)
{
    return QJsonObject{{"port_name", name}, {"baud_rate", 115200}, {"data_bits", 8},
                       {"parity", 0},       {"stop_bits", 1},       {"flow_control", 0}};
}

// Only rx_timeout varies between callers. serverAndPortInfo compares the whole object with the
// reported handling_parameters, so the server has to keep every key as it was sent.
QJsonObject handling(int rxTimeout)
{
    return QJsonObject{{"always_listen", false}, {"delete_zeros", true}, {"silence_time", 20},
                       {"tx_timeout", 1000},     {"rx_timeout", rxTimeout},
                       {"cutoff_length", 0},     {"max_tx_queue", 10}};
}

// Decodes the 12-byte stamp that dataReceived carries. Byte 3 is the day, byte 4 the month, bytes
// 5 and 6 the little-endian year, bytes 7 to 9 hour, minute and second, and bytes 10 and 11 the
// little-endian milliseconds, all in UTC. For example, 0x2C and 0x01 give 0x012C = 300 ms.
// QByteArray::at needs at least 12 bytes, so the caller checks the size first.
QDateTime stampTime(const QByteArray &stamp)
{
    const auto byte = [&stamp](int i) { return int(quint8(stamp.at(i))); };
    return QDateTime(QDate(byte(5) | (byte(6) << 8), byte(4), byte(3)),
                     QTime(byte(7), byte(8), byte(9), byte(10) | (byte(11) << 8)), Qt::UTC);
}

} // namespace

using wrentest::PtyDevice;
using wrentest::RawClient;
using wrentest::RspServerProcess;
using wrentest::RunResult;

// Each private slot is one Qt Test case, and each *_data slot supplies the rows for the slot of
// the same name without that suffix.
class TestRspServer : public QObject
{
    Q_OBJECT

private:
    // Shared preamble that connects the client and makes it the port owner by taking usage type 3.
    // A failing QVERIFY here returns only from this helper, so every caller checks
    // QTest::currentTestFailed() afterwards.
    void connectOwner(RemoteSerialPortClient &client, const RspServerProcess &server);

private slots:
    void commandLine_data();
    void commandLine();
    void serverAndPortInfo();
    void usageTypeOwnership();
    void dataRoundTrip();
    void rxTimeoutIsNotified();
    void handlingParametersSetBeforeOpening();
    void tcpConverterRoundTrip();
    void portDoesNotOpen_data();
    void portDoesNotOpen();
    void dropAfterDataMessages();
    void cannedAndIgnoredCommands_data();
    void cannedAndIgnoredCommands();
    void refusesWebPages();
    void stopsCleanlyAfterClients_data();
    void stopsCleanlyAfterClients();
    void hostileClients_data();
    void hostileClients();
    void allowList_data();
    void allowList();
};

void TestRspServer::connectOwner(RemoteSerialPortClient &client, const RspServerProcess &server)
{
    // The sentinel 99 makes the later QCOMPARE with 0 prove that setUsageType actually wrote the
    // code.
    int error = 99;
    QVERIFY2(client.connectToServer(QUrl(server.url), &error), qPrintable(client.lastMessage()));
    QVERIFY2(client.setUsageType(3, &error), qPrintable(client.lastMessage()));
    QCOMPARE(error, 0);
}

void TestRspServer::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("expectedExitCode");
    QTest::addColumn<QString>("expectedOutput");

    // The help text is compared after simplified(), so line wrapping and indentation in the output
    // do not matter.
    QTest::newRow("help") << QStringList{"--help"} << 0 << "loopback address 127.0.0.1";
    // An empty expected output matches any stdout. For the failing rows, what counts is exit code
    // 1 together with a non-empty stderr, checked at the end of commandLine.
    QTest::newRow("bad listen") << QStringList{"--listen", "localhost"} << 1 << "";
    // 70000 is beyond the 16-bit TCP port range.
    QTest::newRow("bad listen port") << QStringList{"--listen", "127.0.0.1:70000"} << 1 << "";
    QTest::newRow("bad drop-after") << QStringList{"--drop-after", "0"} << 1 << "";
    QTest::newRow("bad answer") << QStringList{"--answer", "7:x"} << 1 << "";
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 1 << "";
    QTest::newRow("stray argument") << QStringList{"ttyS0"} << 1 << "";
    QTest::newRow("help names the allow-list") << QStringList{"--help"} << 0 << "--allow <ADDR[/PREFIX]>";
    // --allow takes only a numeric address, with an optional prefix, so a host name is rejected.
    QTest::newRow("allow a host name") << QStringList{"--allow", "host.example"} << 1 << "";
    // An IPv4 prefix can be at most 32 bits long.
    QTest::newRow("allow a prefix too long") << QStringList{"--allow", "10.0.0.0/33"} << 1 << "";
    QTest::newRow("no clients") << QStringList{"--max-clients", "0"} << 1 << "";
    QTest::newRow("handshake time-out a word") << QStringList{"--handshake-timeout", "soon"} << 1 << "";
}

void TestRspServer::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, expectedExitCode);
    QFETCH(QString, expectedOutput);

    // The server binary's path comes from a compile-time macro.
    const RunResult run = wrentest::runProgram(QStringLiteral(WREN_RSP_SERVER_PATH), arguments, false);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, expectedExitCode);
    const QString output = QString::fromLocal8Bit(run.out);
    QVERIFY2(output.simplified().contains(expectedOutput), qPrintable(output));
    if (expectedExitCode != 0)
        QVERIFY(!run.err.isEmpty());
}

void TestRspServer::serverAndPortInfo()
{
    RspServerProcess server;
    QVERIFY(server.start());
    RemoteSerialPortClient client;
    // The sentinel 99 is overwritten by every call that reports a result code.
    int error = 99;
    QVERIFY(client.connectToServer(QUrl(server.url), &error));

    QJsonObject info;
    QVERIFY2(client.getServerInfo(&info, &error), qPrintable(client.lastMessage()));
    QCOMPARE(info.value("command").toInt(), 1);
    QCOMPARE(info.value("name").toString(), QStringLiteral("rsp-server"));
    // The count includes this client itself.
    QCOMPARE(info.value("clients").toInt(), 1);

    QVERIFY(client.getPortInfo(&info, &error));
    QCOMPARE(info.value("port_open").toBool(), false);
    QCOMPARE(info.value("has_owner").toBool(), false);
    QVERIFY(info.value("handling_parameters").isObject());

    int usageType = -5;
    QVERIFY(client.getUsageType(&usageType, &error));
    // A freshly connected client starts at usage type 1, which is not the owner.
    QCOMPARE(usageType, 1);

    // Parameters are checked before anything is done with them.
    QVERIFY(client.setUsageType(3, &error));
    // The whole parameter set is rejected with -12 when one value has the wrong type. The valid
    // set sent next is then stored exactly as given.
    QVERIFY(!client.setHandlingParameters(QJsonObject{{"rx_timeout", "slow"}}, &error));
    QCOMPARE(error, -12);
    QCOMPARE(client.lastMessage(), QStringLiteral("Invalid value of \"rx_timeout\"."));
    QVERIFY(client.setHandlingParameters(handling(1234), &error));
    QVERIFY(client.getPortInfo(&info, &error));
    QCOMPARE(info.value("handling_parameters").toObject(), handling(1234));
    QCOMPARE(info.value("has_owner").toBool(), true);
    QCOMPARE(info.value("usage_type").toInt(), 3);

    // Usage type 2 is refused even for the current owner, and 9 is out of range. Both give -12 and
    // leave the type at 3, as the read-back shows.
    QVERIFY(!client.setUsageType(2, &error));
    QCOMPARE(error, -12);
    QVERIFY(!client.setUsageType(9, &error));
    QCOMPARE(error, -12);
    QVERIFY(client.getUsageType(&usageType, &error));
    QCOMPARE(usageType, 3);
    client.disconnectFromServer();
    // stop() returns the server's exit code, so 0 means it shut down normally.
    QCOMPARE(server.stop(), 0);
}

void TestRspServer::usageTypeOwnership()
{
    PtyDevice device;
    QVERIFY(device.isOpen());
    RspServerProcess server;
    QVERIFY(server.start());

    RemoteSerialPortClient first;
    connectOwner(first, server);
    if (QTest::currentTestFailed())
        return;
    int error = 99;
    QVERIFY2(first.openPort(portSettings(device.portName), &error), qPrintable(first.lastMessage()));

    RemoteSerialPortClient second;
    QVERIFY(second.connectToServer(QUrl(server.url), &error));
    // While another client owns the port, asking for usage type 3 fails with -13 and the requester
    // stays at type 1.
    QVERIFY(!second.setUsageType(3, &error));
    QCOMPARE(error, -13);
    QCOMPARE(second.lastMessage(), OccupiedText);
    int usageType = -5;
    QVERIFY(second.getUsageType(&usageType, &error));
    QCOMPARE(usageType, 1);
    QVERIFY(first.getUsageType(&usageType, &error));
    QCOMPARE(usageType, 3);

    // Only the owner may touch the port.
    QVERIFY(!second.closePort(&error));
    QCOMPARE(error, -14);
    QCOMPARE(second.lastMessage(), NotOwnerText);
    QVERIFY(!second.openPort(portSettings(device.portName), &error));
    QCOMPARE(error, -14);
    QVERIFY(!second.setHandlingParameters(handling(100), &error));
    QCOMPARE(error, -14);
    // sendData succeeds locally, because it only queues the message. The refusal arrives later as
    // an errorOccured notification with -14, so the spy must exist before the send.
    QSignalSpy secondErrors(&second, &RemoteSerialPortClient::errorOccured);
    QVERIFY(second.sendData(QByteArray("x")));
    QVERIFY(secondErrors.wait(10000));
    QCOMPARE(secondErrors.at(0).at(0).toInt(), -14);
    QCOMPARE(device.received, QByteArray());

    // The owner leaves: the port is given back and closed, so it opens again.
    first.disconnectFromServer();
    // The server frees the port asynchronously after the owner's disconnect, so the request is
    // retried, each attempt with a 10 s reply wait, until it succeeds.
    QTRY_VERIFY_WITH_TIMEOUT(second.setUsageType(3, &error, 10000), 20000);
    QVERIFY2(second.openPort(portSettings(device.portName), &error),
             qPrintable(second.lastMessage()));
    QJsonObject info;
    QVERIFY(second.getPortInfo(&info, &error));
    QCOMPARE(info.value("port_open").toBool(), true);

    // Giving the port up by usage type closes it as well.
    QVERIFY(second.setUsageType(1, &error));
    // Dropping back to usage type 1 closes the port in the background, so port_state is polled
    // until it reads "closed".
    QTRY_VERIFY_WITH_TIMEOUT(second.getPortInfo(&info, &error)
                                 && info.value("port_state").toString() == "closed",
                             20000);
    QCOMPARE(info.value("has_owner").toBool(), false);
}

void TestRspServer::dataRoundTrip()
{
    PtyDevice device;
    QVERIFY(device.isOpen());
    const QByteArray request = QByteArray::fromHex("ffff0a0b0cffff");
    // received is compared with the running total of requests, so its size counts them.
    device.respond = [request](const QByteArray &received) {
        // One answer per complete request, told apart by its count.
        if (received.size() % request.size() != 0)
            return QByteArray();
        // Answers 5a 01 02 followed by the number of whole requests received so far. With two
        // 7-byte requests, 14 / 7 = 2 and the answer is 5a010202.
        return QByteArray::fromHex("5a0102") + char(received.size() / request.size());
    };
    RspServerProcess server;
    QVERIFY(server.start());
    RemoteSerialPortClient client;
    connectOwner(client, server);
    if (QTest::currentTestFailed())
        return;

    int error = 99;
    // Closing a port that was never opened still succeeds, so the parameters can then be set from
    // a known closed state.
    QVERIFY(client.closePort(&error));
    QVERIFY(client.setHandlingParameters(handling(3000), &error));
    QVERIFY2(client.openPort(portSettings(device.portName), &error),
             qPrintable(client.lastMessage()));
    QCOMPARE(error, 0);
    QJsonObject info;
    QVERIFY(client.getPortInfo(&info, &error));
    QCOMPARE(info.value("port_open").toBool(), true);
    QCOMPARE(info.value("port_settings").toObject(), portSettings(device.portName));

    QSignalSpy written(&client, &RemoteSerialPortClient::bytesWritten);
    QSignalSpy received(&client, &RemoteSerialPortClient::dataReceived);
    QSignalSpy errors(&client, &RemoteSerialPortClient::errorOccured);
    // Each round waits for both the reply and the write confirmation before reading the last spy
    // entries. The reply byte equals the round number only if no request was lost or doubled.
    for (int round = 1; round <= 3; ++round) {
        QVERIFY(client.sendData(request, 20000, 30000));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), round, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(written.count(), round, 20000);
        // bytesWritten reports the request's 7 bytes.
        QCOMPARE(written.last().at(0).toLongLong(), qlonglong(request.size()));
        const QByteArray stamp = received.last().at(0).toByteArray();
        QCOMPARE(received.last().at(1).toByteArray(), QByteArray::fromHex("5a0102") + char(round));
        QCOMPARE(stamp.size(), 12);
        QVERIFY(stamp.startsWith("#DT"));
        // The stamp is compared with the local clock with a 60 s tolerance, which checks the field
        // layout rather than exact timing.
        const qint64 offset = qAbs(stampTime(stamp).msecsTo(QDateTime::currentDateTimeUtc()));
        QVERIFY2(offset < 60000, qPrintable(QString::number(offset)));
    }
    // The device saw exactly three copies of the request, in order, and nothing else.
    QCOMPARE(device.received, request + request + request);
    QCOMPARE(errors.count(), 0);

    QVERIFY(client.closePort(&error));
    QVERIFY(client.getPortInfo(&info, &error));
    QCOMPARE(info.value("port_open").toBool(), false);

    // Data for a closed port is refused by a notification.
    QVERIFY(client.sendData(request));
    // Data for a closed port is accepted locally and refused asynchronously with -24.
    QVERIFY(errors.wait(10000));
    QCOMPARE(errors.at(0).at(0).toInt(), -24);
    QCOMPARE(client.lastMessage(), QStringLiteral("Port is not open."));
    client.disconnectFromServer();
    QCOMPARE(server.stop(), 0);
}

void TestRspServer::rxTimeoutIsNotified()
{
    PtyDevice device;
    QVERIFY(device.isOpen());
    RspServerProcess server;
    QVERIFY(server.start());
    RemoteSerialPortClient client;
    connectOwner(client, server);
    if (QTest::currentTestFailed())
        return;
    int error = 99;
    QVERIFY2(client.openPort(portSettings(device.portName), &error),
             qPrintable(client.lastMessage()));
    // The 300 ms reception window is set after opening. The device has no respond callback, so
    // nothing ever answers.
    QVERIFY(client.setHandlingParameters(handling(300), &error));

    QSignalSpy written(&client, &RemoteSerialPortClient::bytesWritten);
    QSignalSpy errors(&client, &RemoteSerialPortClient::errorOccured);
    const QByteArray request = QByteArray::fromHex("ff0102ff");
    QVERIFY(client.sendData(request, 20000, 30000));
    QVERIFY(errors.wait(20000));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), -21);
    QCOMPARE(client.lastMessage(), QStringLiteral("Device isn't responding: Rx timed out."));
    // The write still counts as done: only the reply is missing.
    QCOMPARE(written.count(), 1);
    // The device reads its input asynchronously, so this waits for the bytes to arrive.
    QTRY_COMPARE_WITH_TIMEOUT(device.received, request, 10000);
}

void TestRspServer::handlingParametersSetBeforeOpening()
{
    // A slow device: the answer comes long after the port's default 80 ms
    // reception window, well within the window asked for before opening.
    PtyDevice device;
    QVERIFY(device.isOpen());
    // Answers nothing at once and writes "late" 500 ms after the request arrives, so the reply
    // depends on the 10 s window set before openPort.
    device.respond = [&device](const QByteArray &) {
        QTimer::singleShot(500, &device, [&device] { device.write(QByteArray("late")); });
        return QByteArray();
    };
    RspServerProcess server;
    QVERIFY(server.start());
    RemoteSerialPortClient client;
    connectOwner(client, server);
    if (QTest::currentTestFailed())
        return;
    int error = 99;
    // The parameters are set while the port is still closed, so they must be in effect once it
    // opens.
    QVERIFY(client.setHandlingParameters(handling(10000), &error));
    QVERIFY2(client.openPort(portSettings(device.portName), &error),
             qPrintable(client.lastMessage()));

    QSignalSpy received(&client, &RemoteSerialPortClient::dataReceived);
    QSignalSpy errors(&client, &RemoteSerialPortClient::errorOccured);
    QVERIFY(client.sendData(QByteArray("slow"), 20000, 30000));
    QVERIFY(received.wait(20000));
    QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("late"));
    QCOMPARE(errors.count(), 0);
}

void TestRspServer::tcpConverterRoundTrip()
{
    // A serial-to-network converter that answers every request with "ack".
    QTcpServer converter;
    // Port 0 lets the system choose a free port, which is read back through serverPort().
    QVERIFY(converter.listen(QHostAddress::LocalHost, 0));
    QByteArray requests;
    connect(&converter, &QTcpServer::newConnection, &converter, [&converter, &requests] {
        // Each accepted socket is a child of the QTcpServer, so it is freed together with the
        // converter at the end of the slot.
        QTcpSocket *line = converter.nextPendingConnection();
        connect(line, &QTcpSocket::readyRead, line, [line, &requests] {
            requests += line->readAll();
            line->write("ack");
        });
    });
    RspServerProcess server;
    QVERIFY(server.start());
    RemoteSerialPortClient client;
    connectOwner(client, server);
    if (QTest::currentTestFailed())
        return;
    int error = 99;
    QVERIFY(client.setHandlingParameters(handling(3000), &error));
    // A host:port name makes the server connect over TCP instead of opening a local device.
    const QString name = QStringLiteral("127.0.0.1:%1").arg(converter.serverPort());
    QVERIFY2(client.openPort(portSettings(name), &error), qPrintable(client.lastMessage()));

    QSignalSpy received(&client, &RemoteSerialPortClient::dataReceived);
    QVERIFY(client.sendData(QByteArray("hello"), 20000, 30000));
    QVERIFY(received.wait(20000));
    QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("ack"));
    // The converter received exactly the bytes sent, with no framing added.
    QCOMPARE(requests, QByteArray("hello"));
    QVERIFY(client.closePort(&error));
}

void TestRspServer::portDoesNotOpen_data()
{
    QTest::addColumn<QJsonObject>("settings");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<QString>("expectedComment");   // contained in the comment

    // Listening and then closing yields a port number with nothing behind it, so the server's
    // connection attempt is refused.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const QString refusedName = QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
    probe.close();

    QTest::newRow("no such device") << portSettings("/dev/wren-no-such-tty") << -15
                                    << "No such file or directory";
    QTest::newRow("converter refuses") << portSettings(refusedName) << -15 << "refused";
    // Port 0 is rejected as a name with -12 before any connection is tried.
    QTest::newRow("converter without port") << portSettings("127.0.0.1:0") << -12
                                            << "Wrong port name.";
    // A device path is a local port, colons and all.
    QTest::newRow("by-path name of no device")
            << portSettings("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0") << -15
            << "No such file or directory";
    // The expected comment quotes the host name, so the failure message names what failed to
    // resolve.
    QTest::newRow("converter name that does not resolve") << portSettings("nosuch.invalid:4001(5000)")
                                                          << -15 << "\"nosuch.invalid\"";
    // Nine data bits are rejected by validation with -12, before /dev/ttyS0 is touched.
    QJsonObject bad = portSettings("/dev/ttyS0");
    bad.insert("data_bits", 9);
    QTest::newRow("data bits 9") << bad << -12 << "Invalid value of \"data_bits\".";
    // Without port_name, validation fails on that key even though baud_rate is valid.
    QTest::newRow("no port name") << QJsonObject{{"baud_rate", 9600}} << -12
                                  << "Invalid value of \"port_name\".";
}

void TestRspServer::portDoesNotOpen()
{
    QFETCH(QJsonObject, settings);
    QFETCH(int, expectedError);
    QFETCH(QString, expectedComment);

    PtyDevice device;
    QVERIFY(device.isOpen());
    RspServerProcess server;
    QVERIFY(server.start());
    RemoteSerialPortClient client;
    connectOwner(client, server);
    if (QTest::currentTestFailed())
        return;

    // Starting at 0 proves that a non-zero code came from the failed call.
    int error = 0;
    QVERIFY(!client.openPort(settings, &error));
    QCOMPARE(error, expectedError);
    // Matched as a case-insensitive substring, because the text includes a system message such as
    // the one for a missing file or a refused connection.
    QVERIFY2(client.lastMessage().contains(expectedComment, Qt::CaseInsensitive),
             qPrintable(client.lastMessage()));

    // Nothing is left half open.
    QVERIFY2(client.openPort(portSettings(device.portName), &error),
             qPrintable(client.lastMessage()));
}

void TestRspServer::dropAfterDataMessages()
{
    PtyDevice device;
    QVERIFY(device.isOpen());
    device.respond = [](const QByteArray &) { return QByteArray("ok"); };
    RspServerProcess server;
    // With --drop-after 2, the first data message is forwarded and answered. The second ends the
    // connection without reaching the device, as the final comparison with "one" shows.
    QVERIFY(server.start({"--drop-after", "2"}));
    RemoteSerialPortClient client;
    connectOwner(client, server);
    if (QTest::currentTestFailed())
        return;
    int error = 99;
    QVERIFY(client.setHandlingParameters(handling(3000), &error));
    QVERIFY2(client.openPort(portSettings(device.portName), &error),
             qPrintable(client.lastMessage()));

    QSignalSpy received(&client, &RemoteSerialPortClient::dataReceived);
    QVERIFY(client.sendData(QByteArray("one"), 20000, 30000));
    QVERIFY(received.wait(20000));
    QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("ok"));

    QVERIFY(client.sendData(QByteArray("two"), 20000, 30000));
    // Retried with a 200 ms reply wait until the client reports -3, meaning the server has closed
    // the connection.
    QTRY_VERIFY_WITH_TIMEOUT(!client.closePort(&error, 200) && error == -3, 20000);
    // The spy is created only now, so errors raised while the connection was being dropped are not
    // counted.
    QSignalSpy errors(&client, &RemoteSerialPortClient::errorOccured);
    // Once disconnected, sendData fails at once and errorOccured fires before it returns, which is
    // why the count is checked without waiting.
    QVERIFY(!client.sendData(QByteArray("three")));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), -3);
    QCOMPARE(client.lastMessage(), NotConnectedText);
    QCOMPARE(device.received, QByteArray("one"));

    // The dropped owner's port is free again.
    RemoteSerialPortClient next;
    QVERIFY(next.connectToServer(QUrl(server.url), &error));
    // Retried because the server frees the dropped owner's port only after it notices the
    // disconnect.
    QTRY_VERIFY_WITH_TIMEOUT(next.setUsageType(3, &error), 20000);
    QVERIFY2(next.openPort(portSettings(device.portName), &error), qPrintable(next.lastMessage()));
}

void TestRspServer::cannedAndIgnoredCommands_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<QString>("expectedMessage");

    // With command 7 ignored, setUsageType gets no answer, and the client reports its own time-out
    // as -7.
    QTest::newRow("ignored") << QStringList{"--ignore-command", "7"} << 7 << -7 << TimedOutText;
    // --answer COMMAND:RESULT:COMMENT makes the server reply to that command with this result and
    // comment instead of running it.
    QTest::newRow("refused") << QStringList{"--answer", "7:-30:Refused by test."} << 7 << -30
                             << "Refused by test.";
    // Only the first two colons separate fields, so the comment keeps its own colons, and a result
    // of 0 counts as success.
    QTest::newRow("comment with colons")
        << QStringList{"--answer", "3:0:Closed: by test"} << 3 << 0 << "Closed: by test";
    // Several --answer options are all kept. Each one applies only to its own command, so command
    // 5's answer does not affect command 2.
    QTest::newRow("repeated")
        << QStringList{"--answer", "5:-31:first", "--answer", "2:-32:second"} << 2 << -32
        << "second";
    // For -4 the client reports its own message rather than the server's comment.
    QTest::newRow("client range result")
        << QStringList{"--answer", "2:-4:server text"} << 2 << -4
        << "Unable to send RSP command message.";
}

void TestRspServer::cannedAndIgnoredCommands()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, command);
    QFETCH(int, expectedError);
    QFETCH(QString, expectedMessage);

    RspServerProcess server;
    QVERIFY(server.start(arguments));
    RemoteSerialPortClient client;
    int error = 99;
    QVERIFY(client.connectToServer(QUrl(server.url), &error));
    // Command 7 is setUsageType itself, so only the other rows take ownership first. closePort and
    // openPort need the owner.
    if (command != 7)
        QVERIFY(client.setUsageType(3, &error));

    bool isOk = false;
    // Each row's command is reached through the client call that sends it. The 1000 ms reply wait
    // keeps the ignored case short.
    if (command == 7)
        isOk = client.setUsageType(3, &error, 1000);
    else if (command == 3)
        isOk = client.closePort(&error);
    else
        isOk = client.openPort(portSettings("/dev/wren-no-such-tty"), &error);
    QCOMPARE(isOk, expectedError == 0);
    QCOMPARE(error, expectedError);
    QCOMPARE(client.lastMessage(), expectedMessage);

    // Other commands are carried out as usual.
    int usageType = -5;
    QVERIFY(client.getUsageType(&usageType, &error));
    // An ignored setUsageType leaves the type at 1, while a canned closePort or openPort leaves
    // ownership untouched.
    QCOMPARE(usageType, command == 7 ? 1 : 3);
}

void TestRspServer::refusesWebPages()
{
    RspServerProcess server;
    QVERIFY(server.start());

    // The constructor's argument is the Origin header that a browser page would send. The server
    // rejects that handshake, so connected never fires.
    QWebSocket page(QStringLiteral("http://example.com"));
    QSignalSpy connected(&page, &QWebSocket::connected);
    QSignalSpy disconnected(&page, &QWebSocket::disconnected);
    page.open(QUrl(server.url));
    QTRY_VERIFY_WITH_TIMEOUT(disconnected.count() > 0, 20000);
    QCOMPARE(connected.count(), 0);

    // A normal client still connects afterwards, so the refusal does not disturb the server.
    RemoteSerialPortClient client;
    int error = 99;
    QVERIFY2(client.connectToServer(QUrl(server.url), &error), qPrintable(client.lastMessage()));
}

void TestRspServer::stopsCleanlyAfterClients_data()
{
    QTest::addColumn<QString>("ownerEnd");

    QTest::newRow("owner closed its port") << "close";
    QTest::newRow("owner left with its port open") << "leave";
    QTest::newRow("owner still there, port open") << "stay";
}

void TestRspServer::stopsCleanlyAfterClients()
{
    QFETCH(QString, ownerEnd);

    PtyDevice device;
    QVERIFY(device.isOpen());
    RspServerProcess server;
    QVERIFY(server.start());
    // The watcher observes has_owner after the owner leaves, and it keeps a second client
    // connected until just before the server stops.
    RemoteSerialPortClient watcher;
    int error = 99;
    QVERIFY(watcher.connectToServer(QUrl(server.url), &error));
    RemoteSerialPortClient owner;
    connectOwner(owner, server);
    if (QTest::currentTestFailed())
        return;
    // In the "stay" row the owner is still connected with its port open when the server is
    // stopped.
    QVERIFY2(owner.openPort(portSettings(device.portName), &error), qPrintable(owner.lastMessage()));

    QJsonObject info;
    if (ownerEnd == QLatin1String("close")) {
        QVERIFY(owner.closePort(&error));
    } else if (ownerEnd == QLatin1String("leave")) {
        owner.disconnectFromServer();
        QTRY_VERIFY_WITH_TIMEOUT(watcher.getPortInfo(&info, &error) && !info.value("has_owner").toBool(),
                                 20000);
    }
    watcher.disconnectFromServer();
    // Stopped at once, whatever the port is doing.
    QCOMPARE(server.stop(), 0);
}

namespace {

// Builds the exact reply expected from the server. Replies are compared as whole objects, so they
// must carry exactly these three keys.
QJsonObject reply(int command, int result, const QString &comment)
{
    return QJsonObject{{"command", command}, {"result", result}, {"comment", comment}};
}

} // namespace

void TestRspServer::hostileClients_data()
{
    QTest::addColumn<QString>("peer");

    // Each name both labels a row and selects a branch in hostileClients.
    for (const char *peer : {"malformed JSON", "JSON that is no object", "command that is no number",
                             "unknown command", "data before owning the port", "message at the limit",
                             "text message over the limit", "binary frame over the limit",
                             "message over the limit in small frames", "silent connection",
                             "half a handshake", "too many clients", "too many handshakes"})
        QTest::newRow(peer) << QString::fromLatin1(peer);
}

// Each hostile client is refused, or answered, with a clear message, while the
// owner's port session goes on: none of its requests or replies is lost, and
// nothing of the others reaches the device.
void TestRspServer::hostileClients()
{
    QFETCH(QString, peer);

    PtyDevice device;
    QVERIFY(device.isOpen());
    // Answers "ok" plus the number of 4-byte units received so far. After two "ping" messages (8
    // bytes) the answer is "ok2", so any stray bytes from other clients would change the number or
    // stop the answer.
    device.respond = [](const QByteArray &received) {
        return received.size() % 4 == 0 ? "ok" + QByteArray::number(received.size() / 4) : QByteArray();
    };
    RspServerProcess server;
    // Allows at most 3 clients and closes a connection whose WebSocket handshake takes longer than
    // 1000 ms. That value appears in the log line expected below.
    QVERIFY(server.start({"--max-clients", "3", "--handshake-timeout", "1000"}, true));
    RemoteSerialPortClient owner;
    connectOwner(owner, server);
    if (QTest::currentTestFailed())
        return;
    int error = 99;
    QVERIFY(owner.setHandlingParameters(handling(3000), &error));
    QVERIFY2(owner.openPort(portSettings(device.portName), &error), qPrintable(owner.lastMessage()));
    QSignalSpy ownerData(&owner, &RemoteSerialPortClient::dataReceived);
    QSignalSpy ownerErrors(&owner, &RemoteSerialPortClient::errorOccured);
    // A failing QVERIFY inside the lambda returns only from the lambda, so each call is followed
    // by a check of QTest::currentTestFailed().
    const auto roundTrip = [&](int number) {
        QVERIFY(owner.sendData(QByteArray("ping"), 20000, 30000));
        QTRY_COMPARE_WITH_TIMEOUT(ownerData.count(), number, 20000);
        QCOMPARE(ownerData.last().at(1).toByteArray(), "ok" + QByteArray::number(number));
    };
    roundTrip(1);
    if (QTest::currentTestFailed())
        return;

    const QString limitText = QStringLiteral("Too many clients: this server serves 3 at once.");
    RawClient hostile;
    if (peer == QLatin1String("malformed JSON") || peer == QLatin1String("JSON that is no object")
        || peer == QLatin1String("command that is no number")) {
        QVERIFY(hostile.open(server.url));
        const QString text = peer == QLatin1String("malformed JSON") ? QStringLiteral("{\"command\": 6,")
                             : peer == QLatin1String("JSON that is no object") ? QStringLiteral("[6]")
                                                                                : QStringLiteral("{\"command\":\"6\"}");
        hostile.socket.sendTextMessage(text);
        // Input that cannot be parsed into a command is answered with command -1 and result -11,
        // and the connection stays open.
        QCOMPARE(hostile.next(1), reply(-1, -11, "Malformed command message."));
        // Still served.
        hostile.socket.sendTextMessage(QStringLiteral("{\"command\":6}"));
        // Command 6 reads the usage type, and this reply shows the same connection is still
        // served.
        QCOMPARE(hostile.next(2).value("usage_type").toInt(), 1);
    } else if (peer == QLatin1String("unknown command")) {
        QVERIFY(hostile.open(server.url));
        hostile.socket.sendTextMessage(QStringLiteral("{\"command\":42,\"port_name\":\"/dev/ttyS0\"}"));
        // The unknown command number is echoed in the reply, and the extra port_name is not acted
        // on.
        QCOMPARE(hostile.next(1), reply(42, -10, "Unknown command."));
    } else if (peer == QLatin1String("data before owning the port")) {
        QVERIFY(hostile.open(server.url));
        hostile.socket.sendBinaryMessage(QByteArray("evil"));
        // A binary frame counts as data, command 9, and is refused for a client that does not own
        // the port.
        QCOMPARE(hostile.next(1), reply(9, -14, "Only the port owner may send data."));
    } else if (peer == QLatin1String("message at the limit")) {
        QVERIFY(hostile.open(server.url));
        QByteArray text = "{\"command\":6,\"padding\":\"\"}";
        // The 26-byte template gets 65536 - 26 = 65510 'x' characters inserted between the two
        // quotes at index 24, giving valid JSON of exactly 64 KiB.
        text.insert(text.size() - 2, QByteArray(64 * 1024 - text.size(), 'x'));
        QCOMPARE(text.size(), 64 * 1024);
        hostile.socket.sendTextMessage(QString::fromLatin1(text));
        // A message of exactly 64 KiB is still handled.
        QCOMPARE(hostile.next(1).value("usage_type").toInt(), 1);
    } else if (peer.endsWith(QLatin1String("over the limit"))
               || peer == QLatin1String("message over the limit in small frames")) {
        QVERIFY(hostile.open(server.url));
        if (peer == QLatin1String("text message over the limit")) {
            // 65537 spaces go one byte beyond the limit. The other two cases send 100 KiB in one
            // frame, and 65537 bytes in 4096-byte frames, which shows the limit applies to the
            // assembled message as well as to each frame.
            hostile.socket.sendTextMessage(QString(64 * 1024 + 1, QLatin1Char(' ')));
        } else if (peer == QLatin1String("binary frame over the limit")) {
            hostile.socket.sendBinaryMessage(QByteArray(100 * 1024, 'x'));
        } else {
            hostile.socket.setOutgoingFrameSize(4096);
            hostile.socket.sendBinaryMessage(QByteArray(64 * 1024 + 1, 'x'));
        }
        QTRY_VERIFY_WITH_TIMEOUT(hostile.isGone, 20000);
        // 1009 is the WebSocket close code for a message too big.
        QCOMPARE(int(hostile.socket.closeCode()), 1009);
        QTRY_VERIFY2_WITH_TIMEOUT(server.log().contains(QStringLiteral("disconnected (close code 1009: ")),
                                  qPrintable(server.log()), 20000);
        QVERIFY(hostile.replies.isEmpty());
    } else if (peer == QLatin1String("silent connection") || peer == QLatin1String("half a handshake")) {
        // A plain TCP connection that never completes the WebSocket upgrade, so only the handshake
        // time-out can end it.
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, QUrl(server.url).port());
        QVERIFY(raw.waitForConnected(20000));
        // The server logs the peer's address, which is this socket's local port.
        const QString line = QStringLiteral("Client 127.0.0.1:%1 did not complete its WebSocket "
                                            "handshake within 1000 ms; connection closed.")
                                 .arg(raw.localPort());
        if (peer == QLatin1String("half a handshake"))
            raw.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(raw.state() == QAbstractSocket::UnconnectedState, 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(server.log().contains(line), qPrintable(server.log()), 20000);
    } else if (peer == QLatin1String("too many clients")) {
        // The owner and two more: the limit.
        RawClient second;
        RawClient third;
        QVERIFY(second.open(server.url));
        QVERIFY(third.open(server.url));
        // The reply shows that the third connection, the last one within the limit, is fully
        // served.
        third.socket.sendTextMessage(QStringLiteral("{\"command\":6}"));
        QCOMPARE(third.next(1).value("result").toInt(), 0);
        // A fourth is told by the answer to its first command, as the
        // uploader's engine sees it, then by the close.
        RemoteSerialPortClient fourth;
        QVERIFY(fourth.connectToServer(QUrl(server.url), &error));
        QVERIFY(!fourth.setUsageType(3, &error));
        QCOMPARE(error, -17);
        QCOMPARE(fourth.lastMessage(), limitText);
        // The refused client's connection is then closed, so a later command fails with -3.
        QTRY_VERIFY_WITH_TIMEOUT(!fourth.getUsageType(nullptr, &error, 100) && error == -3, 20000);
        // A refused client that says nothing is closed with the reason too.
        QVERIFY(hostile.open(server.url));
        const QString line = QStringLiteral("Refused client 127.0.0.1:%1: 3 clients are connected, "
                                            "the most this server serves.")
                                 .arg(hostile.socket.localPort());
        QTRY_VERIFY_WITH_TIMEOUT(hostile.isGone, 20000);
        // 1008 is the WebSocket policy-violation close code, and the close reason repeats the text
        // sent to clients.
        QCOMPARE(int(hostile.socket.closeCode()), 1008);
        QCOMPARE(hostile.socket.closeReason(), limitText);
        QVERIFY2(server.log().contains(line), qPrintable(server.log()));
        // Once one has left, the next is served.
        second.socket.close();
        RemoteSerialPortClient fifth;
        QVERIFY(fifth.connectToServer(QUrl(server.url), &error));
        QTRY_VERIFY_WITH_TIMEOUT(fifth.getUsageType(nullptr, &error, 1000), 20000);
    } else if (peer == QLatin1String("too many handshakes")) {
        // Three raw sockets that never send a handshake fill every slot for connections still in
        // their handshake.
        std::vector<std::unique_ptr<QTcpSocket>> silent;
        for (int i = 0; i < 3; ++i) {
            silent.push_back(std::make_unique<QTcpSocket>());
            silent.back()->connectToHost(QHostAddress::LocalHost, QUrl(server.url).port());
            QVERIFY(silent.back()->waitForConnected(20000));
        }
        // The fourth connection is closed at once, not after the time-out.
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, QUrl(server.url).port());
        QVERIFY(raw.waitForConnected(20000));
        const QString line = QStringLiteral("Refused a connection from 127.0.0.1:%1: 3 connections are in "
                                            "their handshake or refused already.")
                                 .arg(raw.localPort());
        QTRY_VERIFY2_WITH_TIMEOUT(server.log().contains(line), qPrintable(server.log()), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(raw.state() == QAbstractSocket::UnconnectedState, 20000);
        // After their time-outs a client is served again.
        for (const auto &socket : silent)
            QTRY_VERIFY_WITH_TIMEOUT(socket->state() == QAbstractSocket::UnconnectedState, 20000);
        RemoteSerialPortClient next;
        QVERIFY(next.connectToServer(QUrl(server.url), &error));
        QVERIFY(next.getUsageType(nullptr, &error));
    }
    if (QTest::currentTestFailed())
        return;

    // The second round trip must answer "ok2", which means the device received only the owner's 8
    // bytes, whatever the hostile client did.
    roundTrip(2);
    if (QTest::currentTestFailed())
        return;
    QJsonObject info;
    QVERIFY(owner.getPortInfo(&info, &error));
    QCOMPARE(info.value("port_open").toBool(), true);
    QCOMPARE(info.value("usage_type").toInt(), 3);
    QCOMPARE(device.received, QByteArray("pingping"));
    QCOMPARE(ownerErrors.count(), 0);
    owner.disconnectFromServer();
    QCOMPARE(server.stop(), 0);
}

void TestRspServer::allowList_data()
{
    QTest::addColumn<QStringList>("allow");
    QTest::addColumn<bool>("isAccepted");

    QTest::newRow("another address") << QStringList{"--allow", "127.0.0.2"} << false;
    QTest::newRow("its network") << QStringList{"--allow", "127.0.0.0/8"} << true;
    QTest::newRow("another network, then its address")
            << QStringList{"--allow", "10.0.0.0/8", "--allow", "127.0.0.1"} << true;
    // An IPv6-only list refuses the client, because it connects over IPv4 from 127.0.0.1.
    QTest::newRow("an IPv6 network only") << QStringList{"--allow", "::1/128"} << false;
}

void TestRspServer::allowList()
{
    QFETCH(QStringList, allow);
    QFETCH(bool, isAccepted);

    RspServerProcess server;
    QVERIFY(server.start(allow, true));
    RawClient client;
    // open() reports whether the server accepted the WebSocket connection.
    QCOMPARE(client.open(server.url), isAccepted);
    const QRegularExpression refusal(QStringLiteral("Refused a connection from 127\\.0\\.0\\.1:\\d+: the "
                                                    "address is not allowed \\(--allow\\)\\."));
    if (isAccepted) {
        client.socket.sendTextMessage(QStringLiteral("{\"command\":6}"));
        QCOMPARE(client.next(1).value("usage_type").toInt(), 1);
    } else {
        QTRY_VERIFY2_WITH_TIMEOUT(server.log().contains(refusal), qPrintable(server.log()), 20000);
        // As the uploader sees it.
        RemoteSerialPortClient uploader;
        int error = 99;
        QVERIFY(!uploader.connectToServer(QUrl(server.url), &error));
        QCOMPARE(uploader.lastMessage(), QStringLiteral("Unable to connect to RSP server."));
    }
    // An accepted client must leave no refusal line in the server log.
    QVERIFY(!server.log().contains(QStringLiteral("Refused a connection")) || !isAccepted);
    QCOMPARE(server.stop(), 0);
}

// Runs the tests with a QCoreApplication, so no GUI is needed. The moc include is required because
// the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestRspServer)
#include "tst_rspserver.moc"
