// The server object's end at any point of its port's life: a server stopped
// while its port is open or on its way out closes the port and ends cleanly.

#include "ptydevice.h"
#include "remoteserialportclient.h"
#include "rspserver.h"
#include "serialport.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QSerialPort>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <memory>

using wrentest::PtyDevice;

namespace {

// Counts the serial port workers deleted in their own threads: every event of
// every thread passes through notify().
class ProbeApplication : public QCoreApplication
{
public:
    using QCoreApplication::QCoreApplication;

    QAtomicInt workerDeletions;

    bool notify(QObject *receiver, QEvent *event) override
    {
        const bool isWorkerDeletion =
            event->type() == QEvent::DeferredDelete && qobject_cast<SerialPort *>(receiver);
        const bool isHandled = QCoreApplication::notify(receiver, event);
        if (isWorkerDeletion)
            workerDeletions.ref();
        return isHandled;
    }
};

ProbeApplication *probe()
{
    return static_cast<ProbeApplication *>(QCoreApplication::instance());
}

QJsonObject portSettings(const QString &name)
{
    return QJsonObject{{"port_name", name}, {"baud_rate", 115200}, {"data_bits", 8},
                       {"parity", 0},       {"stop_bits", 1},       {"flow_control", 0}};
}

// Whether another program can open the port, that is whether the server has let it go.
bool isReleased(const QString &portName)
{
    QSerialPort port;
    port.setPortName(portName);
    if (!port.open(QIODevice::ReadWrite))
        return false;
    port.close();
    return true;
}

} // namespace

class TestRspServerLifetime : public QObject
{
    Q_OBJECT

private slots:
    void stoppedWithItsPort_data();
    void stoppedWithItsPort();
};

void TestRspServerLifetime::stoppedWithItsPort_data()
{
    QTest::addColumn<bool>("isOwnerGone");

    QTest::newRow("port open") << false;
    // The owner has left, the port closed in the worker's thread and the
    // worker deleted itself there; the rest of that chain would need the
    // event loop, which has ended.
    QTest::newRow("owner gone, worker gone") << true;
}

void TestRspServerLifetime::stoppedWithItsPort()
{
    QFETCH(bool, isOwnerGone);

    PtyDevice device;
    QVERIFY(device.isOpen());
    auto server = std::make_unique<RspServer>();
    QVERIFY(server->listen(QHostAddress(QHostAddress::LocalHost), 0));
    RemoteSerialPortClient owner;
    int error = 99;
    QVERIFY(owner.connectToServer(server->url(), &error));
    QVERIFY(owner.setUsageType(3, &error));
    QVERIFY2(owner.openPort(portSettings(device.portName), &error), qPrintable(owner.lastMessage()));
    QVERIFY(!isReleased(device.portName));
    const int deletionsBefore = probe()->workerDeletions.loadAcquire();

    if (isOwnerGone) {
        QSignalSpy stopping(server.get(), &RspServer::stopPort);
        owner.disconnectFromServer();
        // One pass of events at a time, until the server has asked its
        // worker to close the port ...
        QElapsedTimer clock;
        clock.start();
        while (stopping.isEmpty() && clock.elapsed() < 20000) {
            QCoreApplication::processEvents();
            QThread::msleep(1);
        }
        QCOMPARE(stopping.count(), 1);
        // ... then, without any more events here, until the worker is gone.
        while (probe()->workerDeletions.loadAcquire() == deletionsBefore && clock.elapsed() < 20000)
            QThread::msleep(1);
        QCOMPARE(probe()->workerDeletions.loadAcquire(), deletionsBefore + 1);
    }

    server.reset();
    QCOMPARE(probe()->workerDeletions.loadAcquire(), deletionsBefore + 1);
    QVERIFY(isReleased(device.portName));
}

int main(int argc, char *argv[])
{
    ProbeApplication app(argc, argv);
    TestRspServerLifetime test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_rspserverlifetime.moc"
