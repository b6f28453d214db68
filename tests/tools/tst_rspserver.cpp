#include "ptydevice.h"
#include "remoteserialportclient.h"
#include "wrentestsupport.h"

#include <QDateTime>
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
#include <stdlib.h>
#include <unistd.h>

namespace {

const QString OccupiedText = QStringLiteral("Port is occupied by another client.");
const QString NotOwnerText = QStringLiteral("Only the port owner may do this.");
const QString TimedOutText = QStringLiteral("Timed out, RSP server is not responding.");
const QString NotConnectedText = QStringLiteral("Not connected to RSP server.");

QJsonObject portSettings(const QString &name)
{
    return QJsonObject{{"port_name", name}, {"baud_rate", 115200}, {"data_bits", 8},
                       {"parity", 0},       {"stop_bits", 1},       {"flow_control", 0}};
}

QJsonObject handling(int rxTimeout)
{
    return QJsonObject{{"always_listen", false}, {"delete_zeros", true}, {"silence_time", 20},
                       {"tx_timeout", 1000},     {"rx_timeout", rxTimeout},
                       {"cutoff_length", 0},     {"max_tx_queue", 10}};
}

QDateTime stampTime(const QByteArray &stamp)
{
    const auto byte = [&stamp](int i) { return int(quint8(stamp.at(i))); };
    return QDateTime(QDate(byte(5) | (byte(6) << 8), byte(4), byte(3)),
                     QTime(byte(7), byte(8), byte(9), byte(10) | (byte(11) << 8)), Qt::UTC);
}

} // namespace

using wrentest::PtyDevice;
using wrentest::RspServerProcess;
using wrentest::RunResult;

class TestRspServer : public QObject
{
    Q_OBJECT

private:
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
};

void TestRspServer::connectOwner(RemoteSerialPortClient &client, const RspServerProcess &server)
{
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

    QTest::newRow("help") << QStringList{"--help"} << 0 << "loopback address 127.0.0.1";
    QTest::newRow("bad listen") << QStringList{"--listen", "localhost"} << 1 << "";
    QTest::newRow("bad listen port") << QStringList{"--listen", "127.0.0.1:70000"} << 1 << "";
    QTest::newRow("bad drop-after") << QStringList{"--drop-after", "0"} << 1 << "";
    QTest::newRow("bad answer") << QStringList{"--answer", "7:x"} << 1 << "";
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 1 << "";
    QTest::newRow("stray argument") << QStringList{"ttyS0"} << 1 << "";
}

void TestRspServer::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, expectedExitCode);
    QFETCH(QString, expectedOutput);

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
    int error = 99;
    QVERIFY(client.connectToServer(QUrl(server.url), &error));

    QJsonObject info;
    QVERIFY2(client.getServerInfo(&info, &error), qPrintable(client.lastMessage()));
    QCOMPARE(info.value("command").toInt(), 1);
    QCOMPARE(info.value("name").toString(), QStringLiteral("rsp-server"));
    QCOMPARE(info.value("clients").toInt(), 1);

    QVERIFY(client.getPortInfo(&info, &error));
    QCOMPARE(info.value("port_open").toBool(), false);
    QCOMPARE(info.value("has_owner").toBool(), false);
    QVERIFY(info.value("handling_parameters").isObject());

    int usageType = -5;
    QVERIFY(client.getUsageType(&usageType, &error));
    QCOMPARE(usageType, 1);

    // Parameters are checked before anything is done with them.
    QVERIFY(client.setUsageType(3, &error));
    QVERIFY(!client.setHandlingParameters(QJsonObject{{"rx_timeout", "slow"}}, &error));
    QCOMPARE(error, -12);
    QCOMPARE(client.lastMessage(), QStringLiteral("Invalid value of \"rx_timeout\"."));
    QVERIFY(client.setHandlingParameters(handling(1234), &error));
    QVERIFY(client.getPortInfo(&info, &error));
    QCOMPARE(info.value("handling_parameters").toObject(), handling(1234));
    QCOMPARE(info.value("has_owner").toBool(), true);
    QCOMPARE(info.value("usage_type").toInt(), 3);

    QVERIFY(!client.setUsageType(2, &error));
    QCOMPARE(error, -12);
    QVERIFY(!client.setUsageType(9, &error));
    QCOMPARE(error, -12);
    QVERIFY(client.getUsageType(&usageType, &error));
    QCOMPARE(usageType, 3);
    client.disconnectFromServer();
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
    QSignalSpy secondErrors(&second, &RemoteSerialPortClient::errorOccured);
    QVERIFY(second.sendData(QByteArray("x")));
    QVERIFY(secondErrors.wait(10000));
    QCOMPARE(secondErrors.at(0).at(0).toInt(), -14);
    QCOMPARE(device.received, QByteArray());

    // The owner leaves: the port is given back and closed, so it opens again.
    first.disconnectFromServer();
    QTRY_VERIFY_WITH_TIMEOUT(second.setUsageType(3, &error, 10000), 20000);
    QVERIFY2(second.openPort(portSettings(device.portName), &error),
             qPrintable(second.lastMessage()));
    QJsonObject info;
    QVERIFY(second.getPortInfo(&info, &error));
    QCOMPARE(info.value("port_open").toBool(), true);

    // Giving the port up by usage type closes it as well.
    QVERIFY(second.setUsageType(1, &error));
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
    device.respond = [request](const QByteArray &received) {
        // One answer per complete request, told apart by its count.
        if (received.size() % request.size() != 0)
            return QByteArray();
        return QByteArray::fromHex("5a0102") + char(received.size() / request.size());
    };
    RspServerProcess server;
    QVERIFY(server.start());
    RemoteSerialPortClient client;
    connectOwner(client, server);
    if (QTest::currentTestFailed())
        return;

    int error = 99;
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
    for (int round = 1; round <= 3; ++round) {
        QVERIFY(client.sendData(request, 20000, 30000));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), round, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(written.count(), round, 20000);
        QCOMPARE(written.last().at(0).toLongLong(), qlonglong(request.size()));
        const QByteArray stamp = received.last().at(0).toByteArray();
        QCOMPARE(received.last().at(1).toByteArray(), QByteArray::fromHex("5a0102") + char(round));
        QCOMPARE(stamp.size(), 12);
        QVERIFY(stamp.startsWith("#DT"));
        const qint64 offset = qAbs(stampTime(stamp).msecsTo(QDateTime::currentDateTimeUtc()));
        QVERIFY2(offset < 60000, qPrintable(QString::number(offset)));
    }
    QCOMPARE(device.received, request + request + request);
    QCOMPARE(errors.count(), 0);

    QVERIFY(client.closePort(&error));
    QVERIFY(client.getPortInfo(&info, &error));
    QCOMPARE(info.value("port_open").toBool(), false);

    // Data for a closed port is refused by a notification.
    QVERIFY(client.sendData(request));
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
    QVERIFY(client.setHandlingParameters(handling(300), &error));

    QSignalSpy written(&client, &RemoteSerialPortClient::bytesWritten);
    QSignalSpy errors(&client, &RemoteSerialPortClient::errorOccured);
    const QByteArray request = QByteArray::fromHex("ff0102ff");
    QVERIFY(client.sendData(request, 20000, 30000));
    QVERIFY(errors.wait(20000));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), -21);
    QCOMPARE(client.lastMessage(), QStringLiteral("Device isn't responding: Rx timed out."));
    QCOMPARE(written.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(device.received, request, 10000);
}

void TestRspServer::handlingParametersSetBeforeOpening()
{
    // A slow device: the answer comes long after the port's default 80 ms
    // reception window, well within the window asked for before opening.
    PtyDevice device;
    QVERIFY(device.isOpen());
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
    QVERIFY(converter.listen(QHostAddress::LocalHost, 0));
    QByteArray requests;
    connect(&converter, &QTcpServer::newConnection, &converter, [&converter, &requests] {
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
    const QString name = QStringLiteral("127.0.0.1:%1").arg(converter.serverPort());
    QVERIFY2(client.openPort(portSettings(name), &error), qPrintable(client.lastMessage()));

    QSignalSpy received(&client, &RemoteSerialPortClient::dataReceived);
    QVERIFY(client.sendData(QByteArray("hello"), 20000, 30000));
    QVERIFY(received.wait(20000));
    QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("ack"));
    QCOMPARE(requests, QByteArray("hello"));
    QVERIFY(client.closePort(&error));
}

void TestRspServer::portDoesNotOpen_data()
{
    QTest::addColumn<QJsonObject>("settings");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<QString>("expectedComment");   // contained in the comment

    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const QString refusedName = QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
    probe.close();

    QTest::newRow("no such device") << portSettings("/dev/wren-no-such-tty") << -15
                                    << "No such file or directory";
    QTest::newRow("converter refuses") << portSettings(refusedName) << -15 << "refused";
    QTest::newRow("converter without port") << portSettings("127.0.0.1:0") << -12
                                            << "Wrong port name.";
    // A device path is a local port, colons and all.
    QTest::newRow("by-path name of no device")
            << portSettings("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0") << -15
            << "No such file or directory";
    QTest::newRow("converter name that does not resolve") << portSettings("nosuch.invalid:4001(5000)")
                                                          << -15 << "\"nosuch.invalid\"";
    QJsonObject bad = portSettings("/dev/ttyS0");
    bad.insert("data_bits", 9);
    QTest::newRow("data bits 9") << bad << -12 << "Invalid value of \"data_bits\".";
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

    int error = 0;
    QVERIFY(!client.openPort(settings, &error));
    QCOMPARE(error, expectedError);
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
    QTRY_VERIFY_WITH_TIMEOUT(!client.closePort(&error, 200) && error == -3, 20000);
    QSignalSpy errors(&client, &RemoteSerialPortClient::errorOccured);
    QVERIFY(!client.sendData(QByteArray("three")));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), -3);
    QCOMPARE(client.lastMessage(), NotConnectedText);
    QCOMPARE(device.received, QByteArray("one"));

    // The dropped owner's port is free again.
    RemoteSerialPortClient next;
    QVERIFY(next.connectToServer(QUrl(server.url), &error));
    QTRY_VERIFY_WITH_TIMEOUT(next.setUsageType(3, &error), 20000);
    QVERIFY2(next.openPort(portSettings(device.portName), &error), qPrintable(next.lastMessage()));
}

void TestRspServer::cannedAndIgnoredCommands_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<QString>("expectedMessage");

    QTest::newRow("ignored") << QStringList{"--ignore-command", "7"} << 7 << -7 << TimedOutText;
    QTest::newRow("refused") << QStringList{"--answer", "7:-30:Refused by test."} << 7 << -30
                             << "Refused by test.";
    QTest::newRow("comment with colons")
        << QStringList{"--answer", "3:0:Closed: by test"} << 3 << 0 << "Closed: by test";
    QTest::newRow("repeated")
        << QStringList{"--answer", "5:-31:first", "--answer", "2:-32:second"} << 2 << -32
        << "second";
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
    if (command != 7)
        QVERIFY(client.setUsageType(3, &error));

    bool isOk = false;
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
    QCOMPARE(usageType, command == 7 ? 1 : 3);
}

void TestRspServer::refusesWebPages()
{
    RspServerProcess server;
    QVERIFY(server.start());

    QWebSocket page(QStringLiteral("http://example.com"));
    QSignalSpy connected(&page, &QWebSocket::connected);
    QSignalSpy disconnected(&page, &QWebSocket::disconnected);
    page.open(QUrl(server.url));
    QTRY_VERIFY_WITH_TIMEOUT(disconnected.count() > 0, 20000);
    QCOMPARE(connected.count(), 0);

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
    RemoteSerialPortClient watcher;
    int error = 99;
    QVERIFY(watcher.connectToServer(QUrl(server.url), &error));
    RemoteSerialPortClient owner;
    connectOwner(owner, server);
    if (QTest::currentTestFailed())
        return;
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

QTEST_GUILESS_MAIN(TestRspServer)
#include "tst_rspserver.moc"
