// The engine in-process, where its long time limits must be shortened: the
// inactivity limit, the ending path and resumed runs.

#include "consolelog.h"
#include "wrenuploaderserial.h"
#include "wrentestsupport.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace wrentest;

namespace {
QList<LogLine> captured;

// Each message as the console prints it, read back by the tests' one parser:
// the levels as shown, the "#E"/"#W" prefixes resolved.
void captureHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const QByteArray line = formatLogLine(type, message.toUtf8(), QTime::currentTime(), true);
    LogLine parsed;
    if (!parseLogLine(QString::fromUtf8(line).chopped(1), &parsed))
        parsed = LogLine{QStringLiteral("<not a console line>"), message, QTime()};
    captured << parsed;
}

QStringList texts()
{
    QStringList list;
    for (const LogLine &l : captured)
        list << l.level + QLatin1Char(' ') + l.text;
    return list;
}
} // namespace

class TestWrenUploaderSerial : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        captured.clear();
        qInstallMessageHandler(captureHandler);
    }
    void cleanup()
    {
        qInstallMessageHandler(nullptr);
    }

    void handlingParameterSets_data();
    void handlingParameterSets();
    void timeLimitsArePerEngineAndChecked();
    void inactivityEndsWith137();
    void resumedRunAfterFailure();
    void resumeOffsetKeepsRetryingUntilIdStepPassed();
    void failureClosesTransportBeforeFinish();
    void failedLoadEndsResumingRun();
    void lateReplyAfterTimeoutGoesOn();

private:
    QString writeImage(int size)
    {
        const QString path = dir.filePath(QStringLiteral("image%1.bin").arg(size));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        QByteArray body(size, '\0');
        for (int i = 0; i < size; ++i)
            body[i] = char(i * 7 + 3);
        f.write(body);
        return path;
    }

    // Runs the engine against a UDP peer until it ends; returns its result.
    int run(WrenUploaderSerial &engine, quint16 peerPort, uint resumeOffset = 0,
            int timeoutMs = 60000)
    {
        int exitCode = -1000;
        engine.setExitHandler([&exitCode](int code) { exitCode = code; });
        engine.setUdpUrl(QStringLiteral("127.0.0.1"), peerPort);
        engine.start(resumeOffset);
        if (!QTest::qWaitFor([&exitCode] { return exitCode != -1000; }, timeoutMs))
            return -1;
        return exitCode;
    }

    QTemporaryDir dir;
};

void TestWrenUploaderSerial::handlingParameterSets_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("extend");
    QTest::addColumn<int>("silence");
    QTest::addColumn<QList<int>>("rx");   // boot, main, long

    QTest::newRow("local x0") << 0 << 0 << 10 << QList<int>{1000, 3000, 60000};
    QTest::newRow("local x2") << 0 << 2 << 30 << QList<int>{1200, 3200, 60200};
    QTest::newRow("tcp x2") << 1 << 2 << 180 << QList<int>{2700, 4700, 61700};
    QTest::newRow("tcp x5") << 1 << 5 << 360 << QList<int>{4500, 6500, 63500};
    QTest::newRow("udp converter x0") << 2 << 0 << 60 << QList<int>{1500, 3500, 60500};
}

void TestWrenUploaderSerial::handlingParameterSets()
{
    QFETCH(int, kind);
    QFETCH(int, extend);
    QFETCH(int, silence);
    QFETCH(QList<int>, rx);

    WrenUploaderSerial engine;
    PortSettings settings;
    settings.kind = PortKind(kind);
    engine.setPortSettings(settings, extend);
    const HandlingParameters sets[] = {engine.handlingParameters(QStringLiteral("boot")),
                                       engine.handlingParameters(QStringLiteral("main")),
                                       engine.handlingParameters(QStringLiteral("long"))};
    const int tx[] = {100, 200, 200};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(sets[i].silenceTime, silence);
        QCOMPARE(sets[i].rxTimeout, rx[i]);
        QCOMPARE(sets[i].txTimeout, tx[i]);
        QCOMPARE(sets[i].isAlwaysListening, false);
        QCOMPARE(sets[i].isLeadingZeroDeleting, true);
        QCOMPARE(sets[i].cutOffLength, 0);
        QCOMPARE(sets[i].maxTxQueue, 100);
    }
}

void TestWrenUploaderSerial::timeLimitsArePerEngineAndChecked()
{
    WrenTimeLimits shorter;
    shorter.inactivityLimit = 1500;
    shorter.longParameters.rxTimeout = 5000;
    WrenUploaderSerial shortened;
    WrenUploaderSerial untouched;
    QVERIFY(shortened.setTimeLimits(shorter));
    QCOMPARE(shortened.timeLimits().inactivityLimit, 1500);
    QCOMPARE(untouched.timeLimits().inactivityLimit, 80000);
    QCOMPARE(WrenUploaderSerial().timeLimits().inactivityLimit, 80000);

    // The sets follow the limits, before and after the port settings.
    QCOMPARE(shortened.handlingParameters(QStringLiteral("long")).rxTimeout, 5000);
    PortSettings tcp;
    tcp.kind = PortKind::Tcp;
    shortened.setPortSettings(tcp, 1);
    QCOMPARE(shortened.handlingParameters(QStringLiteral("long")).rxTimeout, 5000 + 100 + 1000);
    shorter.longParameters.rxTimeout = 7000;
    QVERIFY(shortened.setTimeLimits(shorter));
    QCOMPARE(shortened.handlingParameters(QStringLiteral("long")).rxTimeout, 7000 + 100 + 1000);
    QCOMPARE(untouched.handlingParameters(QStringLiteral("long")).rxTimeout, 60000);

    // A close allowance that does not outlast the remote close is refused.
    WrenTimeLimits inconsistent = shorter;
    inconsistent.closeAllowance = inconsistent.remoteCloseTimeout;
    QVERIFY(!shortened.setTimeLimits(inconsistent));
    QCOMPARE(shortened.timeLimits().closeAllowance, 3250);
    QCOMPARE(shortened.timeLimits().longParameters.rxTimeout, 7000);
}

void TestWrenUploaderSerial::inactivityEndsWith137()
{
    // The device enters boot mode, then never answers the firmware id request,
    // whose reply time (the "long" set) outlasts the inactivity limit.
    WrenTimeLimits limits;
    limits.inactivityLimit = 1500;
    ScriptedUdpPeer peer([](const QByteArray &frame, int) {
        const int function = msg_function(reinterpret_cast<const uint8_t *>(frame.constData()));
        return function == 0 ? QList<QByteArray>{goodReply(frame)} : QList<QByteArray>{};
    });

    WrenUploaderSerial engine;
    QVERIFY(engine.setTimeLimits(limits));
    engine.setFileName(writeImage(1000));
    QCOMPARE(run(engine, peer.port()), 137);

    const QStringList log = texts();
    const int id = log.indexOf(QStringLiteral("Info Sending firmware id and size, attempt 1..."));
    QVERIFY2(id > 0, qPrintable(log.join('\n')));
    QCOMPARE(log.mid(id + 1),
             (QStringList{QStringLiteral("CRITICAL Utility isn't responding."),
                          QStringLiteral("Info Closing UDP socket, if binded..."),
                          QStringLiteral("Info Done."),
                          QStringLiteral("CRITICAL Firmware uploading failed.")}));
}

void TestWrenUploaderSerial::resumedRunAfterFailure()
{
    // The first boot request is refused with a fault; the resumed run enters
    // boot mode, skips the firmware id and goes on from the resume offset.
    WrenTimeLimits limits;
    limits.resumeDelay = 300;
    QByteArray stored(1000, '\0');
    const QString path = writeImage(1000);
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        stored = f.readAll();
        stored.replace(0x300, 1000 - 0x300, QByteArray(1000 - 0x300, '\0'));
    }
    bool refused = false;
    ScriptedUdpPeer peer([&](const QByteArray &frame, int) {
        const int function = msg_function(reinterpret_cast<const uint8_t *>(frame.constData()));
        if (function == 0 && !refused) {
            refused = true;
            return QList<QByteArray>{responseFrame(0, 0, QByteArray(1, '\x03'), 0, true)};
        }
        return QList<QByteArray>{goodReply(frame, &stored)};
    });

    WrenUploaderSerial engine;
    QVERIFY(engine.setTimeLimits(limits));
    engine.setFileName(path);
    QCOMPARE(run(engine, peer.port(), 0x300), 0);

    const QStringList log = texts();
    QCOMPARE(log.count(QStringLiteral("CRITICAL Entering boot mode failed.")), 1);
    QCOMPARE(log.count(QStringLiteral("Info Sleeping for 1 seconds.")), 1);
    QCOMPARE(log.count(QStringLiteral("Info Loading firmware image (%1) into memory...").arg(path)), 2);
    QVERIFY(log.filter(QStringLiteral("Sending firmware id")).isEmpty());
    const QStringList progress = log.filter(QStringLiteral("Sending data from address"));
    QCOMPARE(progress.first(),
             QStringLiteral("Info Sending data from address 0x00000300h,  32 bytes (76.80%), attempt 1..."));
    QCOMPARE(log.last(), QStringLiteral("Info Firmware successfully uploaded."));
    // The sleep comes after the failed run's transport was closed.
    const int sleep = log.indexOf(QStringLiteral("Info Sleeping for 1 seconds."));
    QCOMPARE(log.at(sleep - 2), QStringLiteral("Info Closing UDP socket, if binded..."));
    QCOMPARE(log.at(sleep - 1), QStringLiteral("Info Done."));
}

void TestWrenUploaderSerial::resumeOffsetKeepsRetryingUntilIdStepPassed()
{
    // A device that never enters boot mode: a run with a resume offset starts
    // new runs until the inactivity limit ends it.
    WrenTimeLimits limits;
    limits.resumeDelay = 100;
    limits.closeAllowance = 600;
    limits.remoteCloseTimeout = 500;
    ScriptedUdpPeer peer([](const QByteArray &frame, int) {
        return QList<QByteArray>{responseFrame(msg_function(reinterpret_cast<const uint8_t *>(frame.constData())),
                                               0, QByteArray(1, '\x05'), 0, true)};
    });
    WrenUploaderSerial engine;
    QVERIFY(engine.setTimeLimits(limits));
    engine.setFileName(writeImage(1000));
    int exitCode = -1000;
    engine.setExitHandler([&exitCode](int code) { exitCode = code; });
    engine.setUdpUrl(QStringLiteral("127.0.0.1"), peer.port());
    engine.start(0x100);
    QTRY_VERIFY_WITH_TIMEOUT(texts().count(QStringLiteral("Info Sleeping for 1 seconds.")) >= 3, 60000);
    QCOMPARE(exitCode, -1000);
    QCOMPARE(texts().count(QStringLiteral("CRITICAL Firmware uploading failed.")), 0);
}

void TestWrenUploaderSerial::failureClosesTransportBeforeFinish()
{
    // A fatal reply at step 5 ends the run: a 250 ms pause, the close step,
    // then finish().
    ScriptedUdpPeer peer([](const QByteArray &frame, int) {
        return QList<QByteArray>{responseFrame(msg_function(reinterpret_cast<const uint8_t *>(frame.constData())),
                                               0, QByteArray(1, '\x07'), 0, true)};
    });
    WrenUploaderSerial engine;
    engine.setFileName(writeImage(300));
    QCOMPARE(run(engine, peer.port()), 134);
    const QStringList log = texts();
    const int boot = log.indexOf(QStringLiteral("Info Entering boot mode, attempt 1..."));
    QVERIFY(boot > 0);
    QCOMPARE(log.mid(boot + 1),
             (QStringList{QStringLiteral("Warning Device reported a fault, code = 7."),
                          QStringLiteral("CRITICAL Entering boot mode failed."),
                          QStringLiteral("Info Closing UDP socket, if binded..."),
                          QStringLiteral("Info Done."),
                          QStringLiteral("CRITICAL Firmware uploading failed.")}));
    QCOMPARE(peer.requests.size(), 1);
}

void TestWrenUploaderSerial::failedLoadEndsResumingRun()
{
    // A resume offset with an image that cannot be loaded: the run ends with
    // the loader's result instead of reloading the missing file for ever.
    WrenTimeLimits limits;
    limits.resumeDelay = 100;
    ScriptedUdpPeer peer([](const QByteArray &frame, int) { return QList<QByteArray>{goodReply(frame)}; });
    WrenUploaderSerial engine;
    QVERIFY(engine.setTimeLimits(limits));
    engine.setFileName(dir.filePath(QStringLiteral("missing.bin")));
    QCOMPARE(run(engine, peer.port(), 5, 20000), 2);
    const QStringList log = texts();
    QCOMPARE(log, (QStringList{QStringLiteral("Info Loading firmware image (%1) into memory...")
                                   .arg(dir.filePath(QStringLiteral("missing.bin"))),
                               QStringLiteral("CRITICAL File doesn't exist."),
                               QStringLiteral("CRITICAL Firmware uploading failed.")}));
    QVERIFY(peer.requests.isEmpty());
}

void TestWrenUploaderSerial::lateReplyAfterTimeoutGoesOn()
{
    // The reply to the first fragment comes 400 ms after its reply time
    // (3000 ms) ran out, well between two ticks (every 1300 ms from the tick
    // that sent it); the later replies come 100 ms after each request, so the
    // transfer spans the next ticks. Every fragment goes out once.
    WrenTimeLimits limits;
    limits.pollInterval = 1300;
    const QString path = writeImage(20 * 256);
    QByteArray stored;
    int writes = 0;
    ScriptedUdpPeer *peerPointer = nullptr;
    ScriptedUdpPeer peer([&](const QByteArray &frame, int) {
        const QByteArray reply = goodReply(frame, &stored);
        if (msg_function(reinterpret_cast<const uint8_t *>(frame.constData())) != 4)
            return QList<QByteArray>{reply};
        const QHostAddress sender = peerPointer->lastSender;
        const quint16 port = peerPointer->lastSenderPort;
        QTimer::singleShot(++writes == 1 ? 3400 : 100, peerPointer, [peerPointer, reply, sender, port] {
            peerPointer->socket.writeDatagram(reply, sender, port);
        });
        return QList<QByteArray>{};
    });
    peerPointer = &peer;

    WrenUploaderSerial engine;
    QVERIFY(engine.setTimeLimits(limits));
    engine.setFileName(path);
    engine.setFragmentSize(256);
    QCOMPARE(run(engine, peer.port()), 0);

    const QStringList progress = texts().filter(QStringLiteral("Sending data from address"));
    QCOMPARE(progress.size(), 20);
    QCOMPARE(progress.filter(QStringLiteral("attempt 1...")).size(), 20);
    QCOMPARE(writes, 20);
    QCOMPARE(texts().count(QStringLiteral("Warning Device isn't responding: Rx timed out.")), 1);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(stored, file.readAll());
}

QTEST_GUILESS_MAIN(TestWrenUploaderSerial)
#include "tst_wrenuploaderserial.moc"
