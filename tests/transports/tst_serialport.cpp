/*
 * Exercises the threaded SerialPort worker end to end against three kinds of device ends played in
 * the main thread: a pseudo-terminal, a TCP converter and a UDP converter. A Rig moves a worker
 * into its own QThread and connects it through a Relay object, so the test drives the worker only
 * by emitting Relay signals, which cross threads as queued calls, and observes it only through
 * QSignalSpy objects that fill in the main thread. Each Peer gives the port settings, feeds bytes
 * to the worker, drains what the worker wrote, and tells when the worker has let go of the link.
 * Waits spin the main event loop with QTest::qWait, bounded by startLimit or signalLimit, because
 * both the worker's signals and its thread's quit arrive as queued events. Debug output is checked
 * by installing a message handler that records lines under a mutex.
 */
#include "serialport.h"
#include "wrentestsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QRandomGenerator>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Longer than the 5000 ms connect timeout that the TCP settings use, so a refused or slow connect
// is reported before a start wait gives up.
const int startLimit = 15000;   // ms; opening, connecting, binding
const int signalLimit = 10000;  // ms; anything the worker should report

// Test bytes are written as hex text, so "0aff" becomes the two bytes 0x0a and 0xff, and sent and
// expected data read alike.
QByteArray bytes(const char *hexText)
{
    return QByteArray::fromHex(hexText);
}

// One lowercase hex string per emission of a signal whose first argument is a byte array, in
// emission order. Two dataRead emissions of 01 02 and 03 give {"0102", "03"}, so a comparison also
// checks where each reply ended.
QStringList hexList(const QSignalSpy &spy)
{
    QStringList list;
    for (const QList<QVariant> &args : spy)
        list << QString::fromLatin1(args.at(0).toByteArray().toHex());
    return list;
}

// The device end of the link, played by the test in the main thread.
class Peer
{
public:
    virtual ~Peer() = default;
    // Describes how the worker must reach this peer; a Rig is built from it.
    virtual PortSettings settings() const = 0;
    // Called once the worker reports started.
    virtual bool accept() { return true; }
    // Bytes from the device side towards the worker.
    virtual void send(const QByteArray &data) = 0;
    // What arrived since the last call, without waiting.
    virtual QByteArray take() = 0;
    // The worker has let go of its end after finish.
    virtual bool isReleased() = 0;

    // Collects at least n bytes or whatever came within the limit.
    QByteArray receive(int n, int limitMs = signalLimit)
    {
        // Whatever already waits is taken before the clock starts, so a call whose n is already
        // met returns at once.
        QByteArray got = take();
        QElapsedTimer clock;
        clock.start();
        // Polls every 5 ms; qWait keeps the event loop turning, which the TCP and UDP sockets need
        // to fill their buffers. The result can be shorter than n after the limit, or longer than
        // n, so callers compare its contents.
        while (got.size() < n && clock.elapsed() < limitMs) {
            QTest::qWait(5);
            got += take();
        }
        return got;
    }
};

// A real pseudo-terminal: the worker opens the slave side as its serial port.
class PtyPeer : public Peer
{
public:
    // FullPath gives the worker the "/dev/pts/N" path, ShortName drops the "/dev/" prefix, and
    // Symlink hands it a link in a temporary directory that points at that path.
    enum Naming { FullPath, ShortName, Symlink };

    explicit PtyPeer(Naming naming = FullPath)
    {
        // O_NOCTTY keeps the master from becoming the test process's controlling terminal.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // On any failure portName stays empty, so isValid reports false and makePty returns null.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        termios mode;
        tcgetattr(master, &mode);
        // Raw mode stops line processing and echo, so binary bytes such as 0x00 or 0x0a pass
        // through the terminal unchanged.
        cfmakeraw(&mode);
        tcsetattr(master, TCSANOW, &mode);
        // Nonblocking: take can read until the master is empty instead of blocking, and writeSome
        // can see a full terminal as EAGAIN.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        slavePath = QString::fromLocal8Bit(ptsname(master));
        switch (naming) {
        case FullPath:
            portName = slavePath;
            break;
        case ShortName:
            // "pts/3" is found under /dev/ as "ttyUSB0" would be.
            portName = slavePath.mid(QStringLiteral("/dev/").size());
            break;
        case Symlink:
            // The link lives in linkDir and goes away with the peer; when it cannot be made,
            // portName is cleared and the peer counts as invalid.
            portName = linkDir.filePath(QStringLiteral("ttyDevice"));
            if (!QFile::link(slavePath, portName))
                portName.clear();
            break;
        }
    }
    ~PtyPeer() override
    {
        if (master >= 0)
            ::close(master);
    }

    // Both the master and a port name are needed; makePty checks this before any test uses the
    // peer.
    bool isValid() const { return master >= 0 && !portName.isEmpty(); }

    PortSettings settings() const override
    {
        PortSettings s;
        s.kind = PortKind::Serial;
        s.name = portName;
        s.baudRate = 115200;
        return s;
    }
    void send(const QByteArray &data) override
    {
        // A short or failed write fails the running test; QVERIFY only returns from this helper,
        // so the caller goes on.
        QVERIFY(::write(master, data.constData(), size_t(data.size())) == data.size());
    }
    // As much of data as the terminal takes now; -1 on an error.
    qint64 writeSome(const char *data, size_t size)
    {
        const ssize_t n = ::write(master, data, size);
        // EAGAIN means the terminal's buffer is full for now and counts as 0 bytes taken, so the
        // flood loop simply tries again later; any other error gives -1.
        return n >= 0 ? n : (errno == EAGAIN ? 0 : -1);
    }
    QByteArray take() override
    {
        QByteArray got;
        char buffer[256];
        ssize_t n;
        // Stops at the first read that returns 0 or -1, which on this nonblocking master includes
        // EAGAIN once it is drained.
        while ((n = ::read(master, buffer, sizeof buffer)) > 0)
            got.append(buffer, int(n));
        return got;
    }
    bool isReleased() override
    {
        // Succeeds only once the worker has closed the port and dropped its lock.
        QSerialPort probe;
        probe.setPortName(portName);
        // A second opener is refused while the worker still holds the port, so a failed open means
        // not yet released.
        if (!probe.open(QIODevice::ReadWrite))
            return false;
        probe.close();
        return true;
    }

    QString portName;
    QString slavePath;

private:
    int master = -1;
    QTemporaryDir linkDir;
};

// A serial-to-network converter that accepts the worker's TCP connection.
class TcpPeer : public Peer
{
public:
    // Port 0 lets the system pick a free port; settings reads it back through serverPort.
    TcpPeer() { server.listen(QHostAddress(QHostAddress::LocalHost), 0); }

    PortSettings settings() const override
    {
        PortSettings s;
        s.kind = PortKind::Tcp;
        s.host = QStringLiteral("127.0.0.1");
        s.port = server.serverPort();
        s.name = QStringLiteral("127.0.0.1:%1").arg(s.port);
        s.connectTimeout = 5000;
        return s;
    }
    // Runs after the worker reports started, polling because the connection is made from the
    // worker's thread. False when nothing connected within signalLimit.
    bool accept() override
    {
        QElapsedTimer clock;
        clock.start();
        while (!server.hasPendingConnections() && clock.elapsed() < signalLimit)
            QTest::qWait(5);
        // The accepted socket is kept in a unique_ptr; send and isReleased use it and need accept
        // to have succeeded first.
        socket.reset(server.nextPendingConnection());
        return socket != nullptr;
    }
    void send(const QByteArray &data) override
    {
        socket->write(data);
        socket->flush();
    }
    // Before accept there is no socket, and take yields nothing.
    QByteArray take() override { return socket ? socket->readAll() : QByteArray(); }
    // The worker's close reaches this socket only as a disconnect seen through the event loop,
    // hence the polling wait.
    bool isReleased() override
    {
        QElapsedTimer clock;
        clock.start();
        while (socket->state() != QAbstractSocket::UnconnectedState
               && clock.elapsed() < signalLimit)
            QTest::qWait(5);
        return socket->state() == QAbstractSocket::UnconnectedState;
    }

    QTcpServer server;
    std::unique_ptr<QTcpSocket> socket;
};

// A UDP converter: it answers the worker's local port from its own port.
class UdpPeer : public Peer
{
public:
    // The converter's own socket takes an ephemeral port; the port the worker must bind locally
    // comes from wrentest::freeUdpPort.
    UdpPeer()
    {
        socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
        workerPort = wrentest::freeUdpPort();
    }

    PortSettings settings() const override
    {
        PortSettings s;
        s.kind = PortKind::Udp;
        s.host = QStringLiteral("127.0.0.1");
        s.port = socket.localPort();
        s.localPort = workerPort;
        s.name = QStringLiteral("127.0.0.1:%1(%2)").arg(s.port).arg(s.localPort);
        return s;
    }
    void send(const QByteArray &data) override
    {
        // Sent from socket's own port, which is the settings' port, so the datagram comes from the
        // address the worker is configured to answer.
        socket.writeDatagram(data, QHostAddress::LocalHost, workerPort);
    }
    QByteArray take() override
    {
        QByteArray got;
        while (socket.hasPendingDatagrams()) {
            QHostAddress sender;
            quint16 senderPort = 0;
            // The buffer is sized to the pending datagram, so each datagram is read whole.
            QByteArray datagram(int(socket.pendingDatagramSize()), '\0');
            socket.readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
            // Records each sender's port; roundTrip expects only workerPort, the local port the
            // worker was given.
            senderPorts << senderPort;
            got += datagram;
        }
        return got;
    }
    bool isReleased() override
    {
        QUdpSocket probe;
        // Binding succeeds only when nothing holds workerPort, which after finish means the worker
        // closed its socket.
        return probe.bind(QHostAddress::LocalHost, workerPort);
    }

    QUdpSocket socket;
    quint16 workerPort = 0;
    QList<quint16> senderPorts;
};

} // namespace

// The engine's end of the signals: what it emits to the worker, and every
// worker signal relayed into the main thread so that the spies fill there.
class Relay : public QObject
{
    Q_OBJECT

signals:
    // Emitted by the test and connected to worker slots. Relay lives in the main thread and the
    // worker in its own, so these calls are queued and run in the worker's thread in emission
    // order.
    void startPort();
    void stopPort();
    void sendData(const QByteArray &data);
    void recvData();

    // Copies of the worker's signals, re-emitted in the main thread; the Rig's spies watch these.
    void started();
    void finished();
    void bytesWritten(qlonglong bytes);
    void dataRead(const QByteArray &data);
    void errorStarting(const QString &error);
    void errorPortNotOpened();
    void errorTxQueueFull();
    void errorTxTimeout();
    void errorRxTimeout();
    // Fed by QThread::finished: the worker was destroyed and its thread's loop has ended.
    void threadFinished();
};

// A worker in a thread of its own, wired as the uploader's engine wires it.
class Rig
{
public:
    // EngineWiring deletes the worker when it finishes, as the engine does. KeepWorker leaves it
    // alive through any number of finishes, so a test can start and finish it more than once, and
    // shutDown adds the deletion only when the rig ends.
    enum Wiring { EngineWiring, KeepWorker };

    // relay is declared before the spies and members are built in declaration order, so the spies
    // can attach to it here.
    explicit Rig(const PortSettings &settings, bool startOnThreadStart = true,
                 Wiring wiring = EngineWiring, bool debug = false)
        : thread(new QThread), worker(new SerialPort), wiring(wiring),
          started(&relay, &Relay::started), finished(&relay, &Relay::finished),
          bytesWritten(&relay, &Relay::bytesWritten), dataRead(&relay, &Relay::dataRead),
          errorStarting(&relay, &Relay::errorStarting),
          errorPortNotOpened(&relay, &Relay::errorPortNotOpened),
          errorTxQueueFull(&relay, &Relay::errorTxQueueFull),
          errorTxTimeout(&relay, &Relay::errorTxTimeout),
          errorRxTimeout(&relay, &Relay::errorRxTimeout),
          threadFinished(&relay, &Relay::threadFinished)
    {
        // Moved before the thread starts, so the worker's slots run in that thread; the setters
        // below still run directly in the calling thread.
        worker->moveToThread(thread);
        worker->setPortSettings(settings);
        worker->setPrintDebugEnabled(debug);

        Relay *r = &relay;
        // Receiver and sender live in different threads, so each relayed signal is queued into the
        // main thread, where the spies record it.
        QObject::connect(worker, &SerialPort::started, r, &Relay::started);
        QObject::connect(worker, &SerialPort::finished, r, &Relay::finished);
        QObject::connect(worker, &SerialPort::bytesWritten, r, &Relay::bytesWritten);
        QObject::connect(worker, &SerialPort::dataRead, r, &Relay::dataRead);
        QObject::connect(worker, &SerialPort::errorStarting, r, &Relay::errorStarting);
        QObject::connect(worker, &SerialPort::errorPortNotOpened, r, &Relay::errorPortNotOpened);
        QObject::connect(worker, &SerialPort::errorTxQueueFull, r, &Relay::errorTxQueueFull);
        QObject::connect(worker, &SerialPort::errorTxTimeout, r, &Relay::errorTxTimeout);
        QObject::connect(worker, &SerialPort::errorRxTimeout, r, &Relay::errorRxTimeout);

        QObject::connect(r, &Relay::startPort, worker, &SerialPort::start);
        QObject::connect(r, &Relay::stopPort, worker, &SerialPort::finish);
        QObject::connect(r, &Relay::sendData, worker, &SerialPort::writeData);
        QObject::connect(r, &Relay::recvData, worker, &SerialPort::readData);
        // Without this the worker stays unopened until startPort, which the not-opened and
        // refused-start tests rely on.
        if (startOnThreadStart)
            QObject::connect(thread, &QThread::started, worker, &SerialPort::start);
        // In EngineWiring any finished signal ends the worker, so no call reaches it afterwards.
        if (wiring == EngineWiring)
            QObject::connect(worker, &SerialPort::finished, worker, &QObject::deleteLater);
        // The worker dies in its own thread while the thread object lives in the main thread, so
        // this quit is queued and runs only when the main loop turns.
        QObject::connect(worker, &QObject::destroyed, thread, &QThread::quit);
        // Gives tests a spy that proves the whole chain from finish to thread end has run.
        QObject::connect(thread, &QThread::finished, r, &Relay::threadFinished);
        // Started last, so every connection exists before the thread's started signal can reach
        // the worker.
        thread->start();
    }

    // Ends the worker and its thread even when a test returns early on a failed check.
    ~Rig() { shutDown(); }

    // Each helper emits a Relay signal; the call reaches the worker only as a queued event in its
    // thread.
    void startPort() { emit relay.startPort(); }
    void stopPort() { emit relay.stopPort(); }
    void sendData(const QByteArray &data) { emit relay.sendData(data); }
    void recvData() { emit relay.recvData(); }

    // Stops at the first started or errorStarting, or after startLimit; true only for exactly one
    // started and no error.
    bool waitStarted()
    {
        QElapsedTimer clock;
        clock.start();
        while (started.isEmpty() && errorStarting.isEmpty() && clock.elapsed() < startLimit)
            QTest::qWait(5);
        return started.count() == 1 && errorStarting.isEmpty();
    }

    // Finishes the worker and lets its thread end, as the engine's close step does.
    bool shutDown()
    {
        // Already shut down: nothing is left to end, and later calls, including the destructor's,
        // return at once.
        if (!thread)
            return true;
        // Added only now, so the finish queued next also deletes a kept worker.
        // startTwiceFinishTwice shows a finish on a stopped worker is still answered with
        // finished, so the deletion follows either way.
        if (wiring == KeepWorker)
            QObject::connect(worker, &SerialPort::finished, worker, &QObject::deleteLater);
        // Sent even when the worker has finished already, because under EngineWiring the thread
        // may still be waiting for the deletion that ends it.
        stopPort();
        // The thread's quit is queued to the main thread, as in the uploader:
        // keep the event loop turning while the chain runs.
        QElapsedTimer clock;
        // Up to 40 s, longer than any other wait in this file, since finish, deletion and quit
        // must all pass through queued events.
        clock.start();
        while (!thread->isFinished() && clock.elapsed() < 40000)
            QTest::qWait(5);
        // Joins the thread. If it has not ended, the QThread is left undeleted, because destroying
        // a QThread that still runs is an error in Qt.
        const bool ended = thread->wait(1000);
        if (ended)
            delete thread;
        // Cleared either way: worker is deleted by its own chain, and a second call must not touch
        // either pointer.
        thread = nullptr;
        worker = nullptr;
        return ended;
    }

    Relay relay;
    QThread *thread;
    // Not owned by Rig; it deletes itself through deleteLater and is gone after shutDown.
    SerialPort *worker;
    Wiring wiring;

    // Each spy counts one relayed worker signal and keeps its arguments in order.
    QSignalSpy started;
    QSignalSpy finished;
    QSignalSpy bytesWritten;
    QSignalSpy dataRead;
    QSignalSpy errorStarting;
    QSignalSpy errorPortNotOpened;
    QSignalSpy errorTxQueueFull;
    QSignalSpy errorTxTimeout;
    QSignalSpy errorRxTimeout;
    QSignalSpy threadFinished;
};

namespace {

// The handler can be called from the worker's thread as well as the main one, so every access to
// logLines goes through this mutex.
QMutex logMutex;
QList<QPair<QtMsgType, QString>> logLines;

void captureMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    QMutexLocker lock(&logMutex);
    logLines.append(qMakePair(type, text));
}

// Returns a copy taken under the lock, so callers can read it while the worker may still log.
QList<QPair<QtMsgType, QString>> capturedLines()
{
    QMutexLocker lock(&logMutex);
    return logLines;
}

} // namespace

class TestSerialPort : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void portNotOpenedBeforeStart();
    void startTwiceFinishTwice();
    void startErrors_data();
    void startErrors();
    void tcpFailingAtOnceIsReported();
    void replyEndsAfterSilence();
    void gapSplitsReplies();
    void bytesOutsideAWindow_data();
    void bytesOutsideAWindow();
    void leadingZeros_data();
    void leadingZeros();
    void cutOff_data();
    void cutOff();
    void rxTimeoutClosesWindow();
    void alwaysListeningOnlyRestartsWindow();
    void queueFullWhileWindowOpen();
    void queuedMessagesExpire();
    void emptyWriteWritesNothing();
    void udpDropsStrangers();
    void debugLines();
    void noDebugLinesUnlessEnabled();
    void deviceThatNeverStopsSending_data();
    void deviceThatNeverStopsSending();

private:
    // Null when no pseudo-terminal or name could be made; tests QVERIFY the result before use.
    std::unique_ptr<PtyPeer> makePty(PtyPeer::Naming naming = PtyPeer::FullPath);
    std::unique_ptr<Peer> makePeer(const QString &kind);
};

std::unique_ptr<PtyPeer> TestSerialPort::makePty(PtyPeer::Naming naming)
{
    std::unique_ptr<PtyPeer> pty(new PtyPeer(naming));
    // An invalid peer is destroyed here, closing any master it opened.
    if (!pty->isValid())
        return nullptr;
    return pty;
}

// The peer of a data row's kind: "pty" (also "pty-short" and "pty-link"),
// "tcp" or "udp" (a converter each).
std::unique_ptr<Peer> TestSerialPort::makePeer(const QString &kind)
{
    // Any kind not matched below falls through to a UDP converter.
    if (kind == QLatin1String("pty"))
        return makePty(PtyPeer::FullPath);
    if (kind == QLatin1String("pty-short"))
        return makePty(PtyPeer::ShortName);
    if (kind == QLatin1String("pty-link"))
        return makePty(PtyPeer::Symlink);
    if (kind == QLatin1String("tcp"))
        return std::make_unique<TcpPeer>();
    return std::make_unique<UdpPeer>();
}

void TestSerialPort::roundTrip_data()
{
    // One row for each way a pty can be named and one for each converter.
    QTest::addColumn<QString>("kind");
    QTest::newRow("pty by full path") << "pty";
    QTest::newRow("pty by short name") << "pty-short";
    QTest::newRow("pty through a symlink") << "pty-link";
    QTest::newRow("tcp converter") << "tcp";
    QTest::newRow("udp converter") << "udp";
}

void TestSerialPort::roundTrip()
{
    QFETCH(QString, kind);
    std::unique_ptr<Peer> peer = makePeer(kind);
    QVERIFY(peer);

    Rig rig(peer->settings());
    // On a failed start the message shows the first errorStarting text; value(0) yields an empty
    // text when there was none.
    QVERIFY2(rig.waitStarted(), qPrintable(rig.errorStarting.value(0).value(0).toString()));
    QVERIFY(rig.worker->isRunning());
    // Only the TCP peer does anything here, taking the connection the worker made while starting.
    QVERIFY(peer->accept());

    rig.worker->setSilenceTime(50);
    rig.worker->setTxTimeout(2000);
    rig.worker->setRxTimeout(5000);

    // Queued in order: the write goes out, then a receive window opens for the reply.
    rig.sendData(bytes("0102"));
    rig.recvData();
    QCOMPARE(peer->receive(2).toHex(), QByteArray("0102"));
    // One bytesWritten for the whole two-byte message, carrying its length.
    QTRY_COMPARE_WITH_TIMEOUT(rig.bytesWritten.count(), 1, signalLimit);
    QCOMPARE(rig.bytesWritten.at(0).at(0).toLongLong(), 2);

    peer->send(bytes("a1b2c3"));
    // The three bytes arrive together and come back as one reply once the 50 ms silence has
    // passed, well before the 5000 ms Rx timeout.
    QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), 1, signalLimit);
    QCOMPARE(hexList(rig.dataRead), QStringList{"a1b2c3"});
    QCOMPARE(rig.errorRxTimeout.count(), 0);

    // For UDP every datagram must come from workerPort, the local port the worker was told to use.
    if (auto *udp = dynamic_cast<UdpPeer *>(peer.get()))
        QCOMPARE(udp->senderPorts, QList<quint16>{udp->workerPort});

    // The engine's close: finish, deferred deletion, the thread ends.
    rig.stopPort();
    // threadFinished shows finish, deferred deletion and the thread's quit all ran; finished must
    // have come exactly once.
    QTRY_COMPARE_WITH_TIMEOUT(rig.threadFinished.count(), 1, signalLimit);
    QCOMPARE(rig.finished.count(), 1);
    // The thread has already ended here, so shutDown only joins and deletes it.
    QVERIFY(rig.shutDown());
    QVERIFY(peer->isReleased());
}

void TestSerialPort::portNotOpenedBeforeStart()
{
    auto pty = makePty();
    QVERIFY(pty);
    // false keeps the worker unopened, since the thread's start no longer calls start.
    Rig rig(pty->settings(), false);

    rig.sendData(bytes("01"));
    rig.recvData();
    // The write and the read are each answered with their own errorPortNotOpened, so two in all.
    QTRY_COMPARE_WITH_TIMEOUT(rig.errorPortNotOpened.count(), 2, signalLimit);
    QVERIFY(!rig.worker->isRunning());
    QCOMPARE(rig.bytesWritten.count(), 0);
    // Nothing may reach the terminal from a worker that never opened it.
    QCOMPARE(pty->take(), QByteArray());
}

void TestSerialPort::startTwiceFinishTwice()
{
    auto pty = makePty();
    QVERIFY(pty);
    // KeepWorker keeps the worker alive through both finishes below, so later calls still have a
    // receiver.
    Rig rig(pty->settings(), true, Rig::KeepWorker);
    QVERIFY(rig.waitStarted());

    // Queued calls run in order: once the empty write is answered, the
    // second start has run too.
    rig.startPort();
    rig.sendData(QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(rig.bytesWritten.count(), 1, signalLimit);
    // A second start on a running worker neither reports started again nor reports an error.
    QCOMPARE(rig.started.count(), 1);
    QCOMPARE(rig.errorStarting.count(), 0);
    QVERIFY(rig.worker->isRunning());

    rig.stopPort();
    rig.stopPort();
    // Each finish is answered with finished, including the one on a worker already stopped.
    QTRY_COMPARE_WITH_TIMEOUT(rig.finished.count(), 2, signalLimit);
    QVERIFY(!rig.worker->isRunning());

    rig.sendData(bytes("01"));
    rig.recvData();
    // After finish, a write and a read are each refused as not opened.
    QTRY_COMPARE_WITH_TIMEOUT(rig.errorPortNotOpened.count(), 2, signalLimit);
    QVERIFY(pty->isReleased());
}

void TestSerialPort::startErrors_data()
{
    // Each row names a way to make the worker's start fail.
    QTest::addColumn<QString>("situation");
    QTest::newRow("missing serial port by path") << "missing-path";
    QTest::newRow("missing serial port by name") << "missing-name";
    QTest::newRow("udp local port in use") << "udp-busy";
    QTest::newRow("udp converter name that does not resolve") << "udp-unknown-host";
    QTest::newRow("tcp connection refused") << "tcp-refused";
}

void TestSerialPort::startErrors()
{
    QFETCH(QString, situation);
    PortSettings settings;
    QString expectedText;
    // Declared at function scope so that, in the udp-busy row, it keeps the port bound while the
    // rig runs.
    QUdpSocket blocker;

    if (situation.startsWith(QLatin1String("missing"))) {
        settings.kind = PortKind::Serial;
        settings.name = situation == QLatin1String("missing-path")
                            ? QStringLiteral("/dev/does-not-exist")
                            : QStringLiteral("ttyDoesNotExist");
        // QSerialPort fails on the same name in the main thread, and its errorString becomes the
        // text the worker is expected to report unchanged.
        QSerialPort same;
        same.setPortName(settings.name);
        QVERIFY(!same.open(QIODevice::ReadWrite));
        expectedText = same.errorString();
    } else if (situation == QLatin1String("udp-unknown-host")) {
        settings.kind = PortKind::Udp;
        // The .invalid top-level domain is reserved and never resolves.
        settings.host = QStringLiteral("nosuch.invalid");
        settings.port = 4001;
        settings.localPort = 0;
    } else if (situation == QLatin1String("udp-busy")) {
        QVERIFY(blocker.bind(QHostAddress(QHostAddress::LocalHost), 0));
        settings.kind = PortKind::Udp;
        settings.host = QStringLiteral("127.0.0.1");
        settings.port = blocker.localPort();
        // The worker's local port is the one the blocker holds, so its bind must fail; a second
        // socket's failed bind gives the expected text.
        settings.localPort = blocker.localPort();
        QUdpSocket same;
        QVERIFY(!same.bind(QHostAddress::Any, settings.localPort));
        expectedText = same.errorString();
    } else {
        // A server that listened and then closed leaves a port with no listener, so the worker's
        // connect is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress(QHostAddress::LocalHost), 0));
        settings.kind = PortKind::Tcp;
        settings.host = QStringLiteral("127.0.0.1");
        settings.port = closed.serverPort();
        settings.connectTimeout = 5000;
        closed.close();
    }

    Rig rig(settings);
    QTRY_COMPARE_WITH_TIMEOUT(rig.errorStarting.count(), 1, startLimit);
    const QString text = rig.errorStarting.at(0).at(0).toString();
    QVERIFY(!text.isEmpty());
    // Only the missing-port and udp-busy rows have an exact text; the TCP row checks just that
    // some text came.
    if (!expectedText.isEmpty())
        QCOMPARE(text, expectedText);
    if (situation == QLatin1String("udp-unknown-host"))
        QVERIFY2(text.startsWith(QStringLiteral("Host name \"nosuch.invalid\" cannot be resolved: ")),
                 qPrintable(text));
    QCOMPARE(rig.started.count(), 0);
    QVERIFY(!rig.worker->isRunning());

    rig.sendData(bytes("01"));
    // A worker whose start failed refuses later writes as not opened.
    QTRY_COMPARE_WITH_TIMEOUT(rig.errorPortNotOpened.count(), 1, signalLimit);
}

void TestSerialPort::tcpFailingAtOnceIsReported()
{
    TcpPeer peer;
    // false: the worker stays unopened, so startPort below is the only start it sees.
    Rig rig(peer.settings(), false);
    rig.sendData(bytes("01")); // answered once the worker's thread is up
    QTRY_COMPARE_WITH_TIMEOUT(rig.errorPortNotOpened.count(), 1, signalLimit);

    // With no descriptor left the socket cannot even be created: the
    // attempt ends at once, and must not count as a started port.
    const int lowestFree = ::dup(0);
    // dup(0) returned the lowest free descriptor. With 0 to 9 in use it returns 10; a soft limit
    // of 10 then allows only 0 to 9, so no new descriptor can be opened while the worker starts.
    QVERIFY(lowestFree >= 0);
    ::close(lowestFree);
    // The current limits are saved so they can be put back as soon as the start has been answered.
    rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit starved = saved;
    starved.rlim_cur = rlim_t(lowestFree);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &starved), 0);
    rig.startPort();
    QElapsedTimer clock;
    clock.start();
    while (rig.started.isEmpty() && rig.errorStarting.isEmpty() && clock.elapsed() < startLimit)
        QTest::qWait(5);
    // Restored before any QCOMPARE, since a failed check returns from the test and would otherwise
    // leave the process without descriptors.
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);

    // An attempt that ends at once must give errorStarting and no started.
    QCOMPARE(rig.started.count(), 0);
    QCOMPARE(rig.errorStarting.count(), 1);
    QVERIFY(!rig.errorStarting.at(0).at(0).toString().isEmpty());
    QVERIFY(!rig.worker->isRunning());
}

void TestSerialPort::replyEndsAfterSilence()
{
    auto pty = makePty();
    QVERIFY(pty);
    Rig rig(pty->settings());
    QVERIFY(rig.waitStarted());
    // Pieces are sent 20 ms apart, well inside 300 ms, so they must join into one reply.
    const int silence = 300;
    rig.worker->setSilenceTime(silence);
    rig.worker->setRxTimeout(10000);

    rig.recvData();
    pty->send(bytes("0102"));
    QTest::qWait(20);
    pty->send(bytes("03"));
    QTest::qWait(20);
    pty->send(bytes("0405"));
    // Started after the last piece: the reply may come no sooner than one full silence after it.
    QElapsedTimer sinceLastPiece;
    sinceLastPiece.start();

    QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), 1, signalLimit);
    QVERIFY(sinceLastPiece.elapsed() >= silence);
    QCOMPARE(hexList(rig.dataRead), QStringList{"0102030405"});
    QCOMPARE(rig.errorRxTimeout.count(), 0);
}

void TestSerialPort::gapSplitsReplies()
{
    auto pty = makePty();
    QVERIFY(pty);
    Rig rig(pty->settings());
    QVERIFY(rig.waitStarted());
    rig.worker->setSilenceTime(200);
    rig.worker->setRxTimeout(10000);
    // Always listening: windows open on their own, so no recvData is needed.
    rig.worker->setAlwaysListening(true);

    pty->send(bytes("01"));
    QTest::qWait(20);
    pty->send(bytes("02"));
    // 1200 ms is six times the 200 ms silence, so the bytes on either side of the pause form two
    // replies.
    QTest::qWait(1200); // far beyond the silence time
    pty->send(bytes("03"));
    QTest::qWait(20);
    pty->send(bytes("04"));

    QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), 2, signalLimit);
    QCOMPARE(hexList(rig.dataRead), (QStringList{"0102", "0304"}));
}

void TestSerialPort::bytesOutsideAWindow_data()
{
    QTest::addColumn<bool>("sendFirst");
    QTest::addColumn<QString>("reply");

    // Without a send, aa55 stays in the port and becomes the next window's reply; with a send
    // first, it is dropped and only bb comes back.
    QTest::newRow("kept for the next window") << false << "aa55";
    QTest::newRow("discarded by the next send") << true << "bb";
}

// The worker looks at new bytes as soon as the port has them, but bytes that
// come while no window is open are left in the port: the next window reads
// them, or the next send discards them.
void TestSerialPort::bytesOutsideAWindow()
{
    QFETCH(bool, sendFirst);
    QFETCH(QString, reply);

    auto pty = makePty();
    QVERIFY(pty);
    Rig rig(pty->settings());
    QVERIFY(rig.waitStarted());
    rig.worker->setSilenceTime(50);
    rig.worker->setTxTimeout(2000);
    rig.worker->setRxTimeout(10000);

    pty->send(bytes("aa55"));
    // Time for the worker to notice them; it must not take them.
    QTest::qWait(100);
    // 100 ms is twice the silence time, long enough for a window to have turned these bytes into a
    // reply if the worker took them.
    QCOMPARE(rig.dataRead.count(), 0);

    if (sendFirst) {
        rig.sendData(bytes("01"));
        // The write goes out before any window opens, and must discard the aa55 left in the port.
        QCOMPARE(pty->receive(1).toHex(), QByteArray("01"));
    }
    rig.recvData();
    // Sent only after the window is open, so bb is the whole reply in that row.
    if (sendFirst)
        pty->send(bytes("bb"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), 1, signalLimit);
    QCOMPARE(hexList(rig.dataRead), QStringList{reply});
    QCOMPARE(rig.errorRxTimeout.count(), 0);
}

void TestSerialPort::leadingZeros_data()
{
    QTest::addColumn<bool>("deleting");
    QTest::addColumn<QByteArray>("sent");
    // Each row sends bytes into an open window with an 800 ms Rx timeout.
    QTest::addColumn<QString>("reply"); // empty: the window times out instead

    // Only zeros ahead of the first other byte are dropped; 00005a01 comes back as 5a01.
    QTest::newRow("leading zeros dropped") << true << bytes("00005a01") << "5a01";
    QTest::newRow("inner zero kept") << true << bytes("5a0001") << "5a0001";
    QTest::newRow("deletion off") << false << bytes("00005a01") << "00005a01";
    // With every byte dropped the window sees nothing and ends by its time-out.
    QTest::newRow("nothing but zeros") << true << bytes("0000") << "";
}

void TestSerialPort::leadingZeros()
{
    QFETCH(bool, deleting);
    QFETCH(QByteArray, sent);
    QFETCH(QString, reply);

    auto pty = makePty();
    QVERIFY(pty);
    Rig rig(pty->settings());
    QVERIFY(rig.waitStarted());
    rig.worker->setLeadingZeroDeleting(deleting);
    rig.worker->setSilenceTime(50);
    // 800 ms gives the empty-reply row its time-out while replies end after 50 ms of silence.
    rig.worker->setRxTimeout(800);

    rig.recvData();
    pty->send(sent);
    if (reply.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.errorRxTimeout.count(), 1, signalLimit);
        QCOMPARE(rig.dataRead.count(), 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), 1, signalLimit);
        QCOMPARE(hexList(rig.dataRead), QStringList{reply});
    }
}

void TestSerialPort::cutOff_data()
{
    // A length of 0 turns the cut-off off.
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<bool>("timesOut");

    const QByteArray ten = bytes("00112233445566778899");
    // Ten bytes cut at four give two full chunks as soon as they fill, and the last two bytes when
    // the 100 ms silence passes.
    QTest::newRow("4 of 10: rest at silence")
        << 4 << ten << QStringList{"00112233", "44556677", "8899"} << false;
    // Eight bytes fill exactly two chunks and leave nothing for the silence to end, so the window
    // runs on until its 600 ms time-out.
    QTest::newRow("4 of 8: window ends by time-out")
        << 4 << ten.left(8) << QStringList{"00112233", "44556677"} << true;
    QTest::newRow("no cut-off") << 0 << ten << QStringList{"00112233445566778899"} << false;
}

void TestSerialPort::cutOff()
{
    QFETCH(int, length);
    QFETCH(QByteArray, sent);
    QFETCH(QStringList, chunks);
    QFETCH(bool, timesOut);

    auto pty = makePty();
    QVERIFY(pty);
    Rig rig(pty->settings());
    QVERIFY(rig.waitStarted());
    // Settings are changed from the main thread before the window opens below.
    rig.worker->setCutOffLength(length);
    rig.worker->setSilenceTime(100);
    rig.worker->setRxTimeout(600);

    rig.recvData();
    pty->send(sent);
    // Waits for as many replies as the row names, then checks how the window ended.
    QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), chunks.size(), signalLimit);
    if (timesOut)
        QTRY_COMPARE_WITH_TIMEOUT(rig.errorRxTimeout.count(), 1, signalLimit);
    else
        QTest::qWait(1000); // longer than the Rx time-out: the window must be closed
    QCOMPARE(hexList(rig.dataRead), chunks);
    QCOMPARE(rig.errorRxTimeout.count(), timesOut ? 1 : 0);
}

void TestSerialPort::rxTimeoutClosesWindow()
{
    auto pty = makePty();
    QVERIFY(pty);
    Rig rig(pty->settings());
    QVERIFY(rig.waitStarted());
    // The window must last at least this long before errorRxTimeout.
    const int rxTimeout = 300;
    rig.worker->setSilenceTime(50);
    rig.worker->setRxTimeout(rxTimeout);

    QElapsedTimer clock;
    clock.start();
    rig.recvData();
    QTRY_COMPARE_WITH_TIMEOUT(rig.errorRxTimeout.count(), 1, signalLimit);
    // The time-out must not come before rxTimeout has passed since the window opened.
    QVERIFY(clock.elapsed() >= rxTimeout);

    // No window now: the reply waits in the port until the next one opens.
    pty->send(bytes("77"));
    // 500 ms with no window: the byte must neither be delivered nor start another time-out.
    QTest::qWait(500);
    QCOMPARE(rig.dataRead.count(), 0);
    QCOMPARE(rig.errorRxTimeout.count(), 1);

    rig.recvData();
    // The next window picks up the byte that waited in the port.
    QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), 1, signalLimit);
    QCOMPARE(hexList(rig.dataRead), QStringList{"77"});
}

void TestSerialPort::alwaysListeningOnlyRestartsWindow()
{
    auto pty = makePty();
    QVERIFY(pty);
    Rig rig(pty->settings());
    QVERIFY(rig.waitStarted());
    rig.worker->setSilenceTime(50);
    // Rx timeout 200 ms with always listening on: the window must restart each time instead of
    // reporting a time-out.
    rig.worker->setRxTimeout(200);
    rig.worker->setTxTimeout(5000);
    rig.worker->setAlwaysListening(true);

    QTest::qWait(1000); // five Rx time-outs long
    QCOMPARE(rig.errorRxTimeout.count(), 0);

    pty->send(bytes("11"));
    // Each byte after a silence is its own reply, with no recvData.
    QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), 1, signalLimit);
    pty->send(bytes("22"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), 2, signalLimit);
    QCOMPARE(hexList(rig.dataRead), (QStringList{"11", "22"}));

    // Writes are queued and still go out, when the window restarts.
    rig.sendData(bytes("33"));
    // The write waits in the queue while the window is open and goes out when the window restarts.
    QCOMPARE(pty->receive(1).toHex(), QByteArray("33"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.bytesWritten.count(), 1, signalLimit);
    QCOMPARE(rig.errorRxTimeout.count(), 0);
    QCOMPARE(rig.errorTxTimeout.count(), 0);

    // Turned off, the open window is closed and no reply is collected.
    rig.worker->setAlwaysListening(false);
    // With listening off, 44 arrives but must not become a third reply within 500 ms.
    pty->send(bytes("44"));
    QTest::qWait(500);
    QCOMPARE(rig.dataRead.count(), 2);
}

void TestSerialPort::queueFullWhileWindowOpen()
{
    auto pty = makePty();
    QVERIFY(pty);
    Rig rig(pty->settings());
    QVERIFY(rig.waitStarted());
    rig.worker->setSilenceTime(50);
    rig.worker->setRxTimeout(60000);
    rig.worker->setTxTimeout(60000);
    // 60 s time-outs keep the line held by the open window for the whole test.
    rig.worker->setAlwaysListening(true);

    // After a reply the line is taken: every write now waits in the queue.
    pty->send(bytes("aa"));
    // This reply ends the first window; always listening opens the next, which holds the line.
    QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), 1, signalLimit);

    for (int i = 1; i <= 11; ++i)
        rig.sendData(QByteArray(1, char(i)));
    QTRY_COMPARE_WITH_TIMEOUT(rig.errorTxQueueFull.count(), 1, signalLimit);
    QCOMPARE(rig.bytesWritten.count(), 0);
    // While the window holds the line nothing is written, and the terminal sees no byte.
    QCOMPARE(pty->take(), QByteArray());

    // Each reply that ends frees the line for one queued message, oldest first.
    pty->send(bytes("bb"));
    // The reply bb ends a window, and 01 is the first write let out.
    QCOMPARE(pty->receive(1).toHex(), QByteArray("01"));
    pty->send(bytes("cc"));
    QCOMPARE(pty->receive(1).toHex(), QByteArray("02"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.bytesWritten.count(), 2, signalLimit);
    // No second overflow, and no queued write expired during the 60 s Tx timeout.
    QCOMPARE(rig.errorTxQueueFull.count(), 1);
    QCOMPARE(rig.errorTxTimeout.count(), 0);
}

void TestSerialPort::queuedMessagesExpire()
{
    auto pty = makePty();
    QVERIFY(pty);
    Rig rig(pty->settings());
    QVERIFY(rig.waitStarted());
    // Each queued message may wait this long at the head of the queue before errorTxTimeout.
    const int txTimeout = 300;
    rig.worker->setSilenceTime(50);
    rig.worker->setRxTimeout(60000);
    rig.worker->setTxTimeout(txTimeout);
    rig.worker->setAlwaysListening(true);

    // After this reply the restarted window holds the line for up to 60 s, so writes can only
    // wait.
    pty->send(bytes("aa"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), 1, signalLimit);

    QElapsedTimer clock;
    clock.start();
    rig.sendData(bytes("01"));
    rig.sendData(bytes("02"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.errorTxTimeout.count(), 2, signalLimit);
    // The second message's time starts when it becomes the head.
    QVERIFY(clock.elapsed() >= 2 * txTimeout);

    // The next reply frees the line, but nothing is left to send.
    pty->send(bytes("bb"));
    // This reply ends the window that held the line, so a write could go out now.
    QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), 2, signalLimit);
    rig.sendData(QByteArray()); // answered only after that poll
    QTRY_COMPARE_WITH_TIMEOUT(rig.bytesWritten.count(), 1, signalLimit);
    // The empty write is answered with 0 bytes, and nothing reaches the terminal.
    QCOMPARE(rig.bytesWritten.at(0).at(0).toLongLong(), 0);
    QCOMPARE(pty->take(), QByteArray());
}

void TestSerialPort::emptyWriteWritesNothing()
{
    auto pty = makePty();
    QVERIFY(pty);
    Rig rig(pty->settings());
    QVERIFY(rig.waitStarted());
    // Only the Tx timeout is set; no window is opened here, so both writes go straight out.
    rig.worker->setTxTimeout(2000);

    rig.sendData(QByteArray());
    rig.sendData(bytes("07"));
    // The empty write is answered too, with 0, before the one-byte write, keeping queued order.
    QTRY_COMPARE_WITH_TIMEOUT(rig.bytesWritten.count(), 2, signalLimit);
    QCOMPARE(rig.bytesWritten.at(0).at(0).toLongLong(), 0);
    QCOMPARE(rig.bytesWritten.at(1).at(0).toLongLong(), 1);
    QCOMPARE(pty->receive(1).toHex(), QByteArray("07"));
}

void TestSerialPort::udpDropsStrangers()
{
    UdpPeer peer;
    QUdpSocket stranger;
    if (!stranger.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0))
        QSKIP("127.0.0.2 cannot be bound here");

    Rig rig(peer.settings());
    QVERIFY(rig.waitStarted());
    rig.worker->setSilenceTime(50);
    rig.worker->setRxTimeout(800);
    // The worker is bound on the loopback at peer.workerPort, where both the converter and the
    // stranger send.
    const QHostAddress worker = QHostAddress::LocalHost;

    // Only a stranger answers: the window times out as if nothing came.
    rig.recvData();
    // Only the stranger's datagram arrives, so the 800 ms window ends with errorRxTimeout.
    stranger.writeDatagram(bytes("ee"), worker, peer.workerPort);
    QTRY_COMPARE_WITH_TIMEOUT(rig.errorRxTimeout.count(), 1, signalLimit);
    QCOMPARE(rig.dataRead.count(), 0);

    // A stranger's datagram ahead of the converter's does not join the reply.
    rig.recvData();
    stranger.writeDatagram(bytes("ef"), worker, peer.workerPort);
    // The converter's datagram follows the stranger's, and the reply must hold only a1.
    peer.send(bytes("a1"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), 1, signalLimit);
    QCOMPARE(hexList(rig.dataRead), QStringList{"a1"});
}

void TestSerialPort::debugLines()
{
    auto pty = makePty();
    QVERIFY(pty);
    // The last argument turns on the worker's debug printing.
    Rig rig(pty->settings(), true, Rig::EngineWiring, true);
    QVERIFY(rig.waitStarted());
    rig.worker->setSilenceTime(50);
    rig.worker->setRxTimeout(300);
    rig.worker->setTxTimeout(2000);

    {
        // Cleared under the lock, since the worker's thread may also log.
        QMutexLocker lock(&logMutex);
        logLines.clear();
    }
    // Installed after the start, so lines from opening the port are not collected.
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);

    rig.sendData(bytes("0aff"));
    rig.recvData();
    // Drains the two written bytes before the reply is sent.
    pty->receive(2);
    pty->send(bytes("c3"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), 1, signalLimit);

    rig.recvData();
    // A window with nothing to read ends with a time-out after 300 ms.
    QTRY_COMPARE_WITH_TIMEOUT(rig.errorRxTimeout.count(), 1, signalLimit);

    // A window open and no room: the message is refused with a warning.
    rig.worker->setRxTimeout(60000);
    // A long window is open and the queue has no room, so the write 05 is refused with a warning.
    rig.worker->setMaxTxQueue(0);
    rig.recvData();
    rig.sendData(bytes("05"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.errorTxQueueFull.count(), 1, signalLimit);
    // Room for one: 06 is queued and then sent, which the expected lines record as QUEUED then TX
    // SEND.
    rig.worker->setMaxTxQueue(1);
    rig.sendData(bytes("06"));
    QCOMPARE(pty->receive(1).toHex(), QByteArray("06"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.bytesWritten.count(), 2, signalLimit);

    // The previous handler goes back before the lines are read, so no more lines are added.
    qInstallMessageHandler(previous);
    const auto lines = capturedLines();
    QStringList debugTexts;
    QStringList warningTexts;
    for (const auto &line : lines)
        (line.first == QtWarningMsg ? warningTexts : debugTexts) << line.second;

    // Each text must appear among the debug lines, in any order and among any others.
    const QStringList expected{
        "TX SEND DATA 0aff", "TX         2", "RX         1 c3", "RX   SILENCE",
        "RX TIMED OUT",      "QUEUED  DATA 06", "TX SEND DATA 06", "TX         1"};
    for (const QString &text : expected)
        QVERIFY2(debugTexts.contains(text), qPrintable(text + " missing from: "
                                                       + debugTexts.join(" | ")));
    // The refused write is the only warning expected.
    QCOMPARE(warningTexts, QStringList{"TX QUEUE FULL"});
    for (const auto &line : lines)
        QVERIFY2(line.first == QtDebugMsg || line.first == QtWarningMsg,
                 qPrintable(line.second));
}

void TestSerialPort::noDebugLinesUnlessEnabled()
{
    auto pty = makePty();
    QVERIFY(pty);
    // No debug argument: debug printing stays off.
    Rig rig(pty->settings());
    QVERIFY(rig.waitStarted());
    rig.worker->setSilenceTime(50);
    rig.worker->setRxTimeout(300);

    {
        QMutexLocker lock(&logMutex);
        logLines.clear();
    }
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    rig.sendData(bytes("01"));
    rig.recvData();
    pty->receive(1);
    pty->send(bytes("02"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), 1, signalLimit);
    rig.recvData();
    QTRY_COMPARE_WITH_TIMEOUT(rig.errorRxTimeout.count(), 1, signalLimit);
    qInstallMessageHandler(previous);
    // The same write, reply and time-out must produce no message at all.
    QCOMPARE(capturedLines().size(), 0);
}

void TestSerialPort::deviceThatNeverStopsSending_data()
{
    // One row per link; the pty row also checks what a request does to a full link.
    QTest::addColumn<QString>("kind");
    QTest::newRow("pty") << "pty";
    QTest::newRow("tcp converter") << "tcp";
    QTest::newRow("udp converter") << "udp";
}

// A device that sends without a pause: its reply is cut at MaxReplySize and
// delivered; with no window open the link takes no more than the device's
// read buffer and the kernel's; the next window goes on where the cut was.
void TestSerialPort::deviceThatNeverStopsSending()
{
    QFETCH(QString, kind);
    std::unique_ptr<Peer> peer = makePeer(kind);
    QVERIFY(peer);
    Rig rig(peer->settings());
    QVERIFY(rig.waitStarted());
    QVERIFY(peer->accept());
    rig.worker->setSilenceTime(50);
    rig.worker->setRxTimeout(5000);

    // Random bytes, one block over and over; the stream's position picks the byte.
    QByteArray block(1 << 20, '\0');
    // 1 MiB of bytes from a fixed seed, so every run sends the same stream.
    QRandomGenerator random(11);
    for (char &c : block)
        c = char(random.bounded(256));
    // The bytes at stream positions from to from plus length, wrapping round the block:
    // stream(1048575, 2) gives the block's last byte and then its first.
    const auto stream = [&block](qint64 from, int length) {
        QByteArray bytes;
        while (bytes.size() < length) {
            const int at = int((from + bytes.size()) % block.size());
            bytes += block.mid(at, length - bytes.size());
        }
        return bytes;
    };
    // The stream position of the next byte to send, so replies can be compared with stream(...).
    qint64 sent = 0;   // bytes the link has taken
    const auto sendMore = [&] {
        if (kind == QLatin1String("pty")) {
            const std::string chunk = stream(sent, 16384).toStdString();
            // Only the bytes the terminal took are counted; the rest go out from the same position
            // next time.
            const qint64 n = static_cast<PtyPeer *>(peer.get())->writeSome(chunk.data(), chunk.size());
            QVERIFY(n >= 0);
            sent += n;
        } else if (kind == QLatin1String("tcp")) {
            // At most about 64 KiB is kept queued in the socket. Writes continue from the queue's
            // end, and sent grows by what left the queue: 10000 queued, 16384 added and 5000 left
            // gives 21384.
            QTcpSocket *socket = static_cast<TcpPeer *>(peer.get())->socket.get();
            const qint64 queued = socket->bytesToWrite();
            if (queued < 65536) {
                socket->write(stream(sent + queued, 16384));
                socket->flush();
            }
            sent += queued + (queued < 65536 ? 16384 : 0) - socket->bytesToWrite();
        } else {
            // Sixteen 1024-byte datagrams per call, counted as sent whether or not they are
            // delivered.
            for (int i = 0; i < 16; ++i) {
                peer->send(stream(sent, 1024));
                sent += 1024;
            }
        }
    };

    // The window opens before the flood starts, so the first reply must begin at position 0.
    rig.recvData();
    QElapsedTimer clock;
    clock.start();
    while (rig.dataRead.isEmpty() && clock.elapsed() < 20000) {
        sendMore();
        QTest::qWait(1);
    }
    // The flood never pauses, so no silence can end the reply; only the size cut can.
    QCOMPARE(rig.dataRead.count(), 1);
    const QByteArray first = rig.dataRead.at(0).at(0).toByteArray();
    // Exactly MaxReplySize bytes, and they are the stream from its start.
    QCOMPARE(first.size(), SerialPort::MaxReplySize);
    QVERIFY(first == stream(0, SerialPort::MaxReplySize));
    if (kind == QLatin1String("udp"))
        return;   // datagrams beyond the socket's queue are the kernel's to drop

    // No window: the device keeps sending until the link is full.
    const auto fillLink = [&] {
        // Sends until 64 MiB more has gone or 2 s pass without progress, and returns the position
        // reached.
        const qint64 budget = sent + (64 << 20);
        qint64 lastProgress = sent;
        QElapsedTimer idle;
        idle.start();
        while (sent < budget && idle.elapsed() < 2000) {
            sendMore();
            if (sent != lastProgress) {
                lastProgress = sent;
                idle.restart();
            }
            QTest::qWait(1);
        }
        return sent;
    };
    const qint64 filled = fillLink();
    // Less than 32 MiB taken in all shows the worker does not read while no window is open, so the
    // link fills and stops taking bytes.
    QVERIFY2(filled < 32 << 20, qPrintable(QString::number(filled)));
    QCOMPARE(rig.dataRead.count(), 1);
    QCOMPARE(rig.errorRxTimeout.count(), 0);

    // The next window takes up the stream where the cut was.
    rig.recvData();
    // A new window delivers the next MaxReplySize bytes of the stream, right after the cut.
    QTRY_COMPARE_WITH_TIMEOUT(rig.dataRead.count(), 2, signalLimit);
    QVERIFY(rig.dataRead.at(1).at(0).toByteArray() == stream(SerialPort::MaxReplySize, SerialPort::MaxReplySize));
    if (kind != QLatin1String("pty"))
        return;

    // Full once more; a request, as the engine sends it, discards what waits
    // on a local port: the flood that goes on makes the reply.
    fillLink();
    // The request, as the engine sends it, should discard what waits on the local port.
    rig.sendData(bytes("0102"));
    rig.recvData();
    QElapsedTimer requestClock;
    requestClock.start();
    // The flood goes on so the open window has fresh bytes; the loop ends on the third reply, a
    // time-out or 20 s.
    while (rig.dataRead.count() < 3 && rig.errorRxTimeout.isEmpty() && requestClock.elapsed() < 20000) {
        sendMore();
        QTest::qWait(1);
    }
    QCOMPARE(rig.errorRxTimeout.count(), 0);
    QCOMPARE(rig.dataRead.count(), 3);
    // The reply from the ongoing flood is again cut at MaxReplySize.
    QCOMPARE(rig.dataRead.at(2).at(0).toByteArray().size(), SerialPort::MaxReplySize);
}

// Runs the test object under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestSerialPort)
#include "tst_serialport.moc"
