// The real uploader through the serial port worker: the simulator on a
// pseudo-terminal (also by a device path full of colons), behind a TCP
// converter and behind a UDP converter.

#include "firmwareimage.h"
#include "wrentestsupport.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace wrentest;

// Each slot starts its own simulator, runs the uploader as a separate process and checks the log
// lines it prints, so no state passes between slots except the image built once in initTestCase.
class TestUploadLocal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void uploadOverEachLink_data();
    void uploadOverEachLink();
    void silentDeviceExhaustsBootAttempts();
    void portThatDoesNotOpen();
    void debugLines();

private:
    // Lives for the whole test case, so the image file and the link path placed in it stay valid
    // for every row.
    QTemporaryDir dir;
    QString image;
    QByteArray file;
};

// The program info "local link test" set here comes back in the device report that
// uploadOverEachLink checks, so changing one means changing the other.
void TestUploadLocal::initTestCase()
{
    QVERIFY(dir.isValid());
    FirmwareImageLayout layout;
    layout.bodySize = 4000;
    layout.hasHeader = true;
    layout.programInfo = "local link test";
    layout.tags = "tags";
    file = FirmwareImage::build(layout);
    image = dir.filePath(QStringLiteral("image.bin"));
    QVERIFY(FirmwareImage::write(image, file));
}

// link picks which simulator address the uploader is given, and simArgs go to the simulator as
// they are.
void TestUploadLocal::uploadOverEachLink_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QStringList>("simArgs");

    QTest::newRow("pty") << "pty" << QStringList{"--pty"};
    QTest::newRow("pty at 115200 baud") << "pty" << QStringList{"--pty", "--baud", "115200"};
    QTest::newRow("pty, replies in pieces") << "pty" << QStringList{"--pty", "--split", "3:4"};
    QTest::newRow("pty, leading zeros") << "pty" << QStringList{"--pty", "--leading-zeros", "3"};
    // A stable name as /dev/serial/by-path/ gives it: a device path, colons and all.
    QTest::newRow("pty by a path with colons")
            << "pty-link" << QStringList{"--pty", dir.filePath(QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0-port0"))};
    // The simulator is asked for port 0, and the port it really uses is read back from
    // sim.tcpPort.
    QTest::newRow("tcp") << "tcp" << QStringList{"--tcp", "0"};
    QTest::newRow("tcp, replies in pieces") << "tcp" << QStringList{"--tcp", "0", "--split", "5:20"};
    QTest::newRow("udp converter") << "udp-converter" << QStringList{"--udp-converter", "0"};
}

void TestUploadLocal::uploadOverEachLink()
{
    QFETCH(QString, link);
    QFETCH(QStringList, simArgs);

    SimulatorProcess sim;
    QVERIFY(sim.start(simArgs));
    QStringList port;
    QString portText;
    // The pty rows also pass -b 115200, so the expected port text gains " 115200-8-N-1". The
    // network rows pass only the address, so the expected text equals the -n argument.
    if (link == QLatin1String("pty") || link == QLatin1String("pty-link")) {
        // The "pty-link" row reads sim.linkPath instead of sim.ptyPath, so the uploader opens the
        // device by the colon-filled name.
        const QString path = link == QLatin1String("pty") ? sim.ptyPath : sim.linkPath;
        QVERIFY(!path.isEmpty());
        port = QStringList{QStringLiteral("-n"), path, QStringLiteral("-b"), QStringLiteral("115200")};
        portText = path + QStringLiteral(" 115200-8-N-1");
    } else if (link == QLatin1String("tcp")) {
        portText = QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort);
        port = QStringList{QStringLiteral("-n"), portText};
    } else {
        portText = QStringLiteral("127.0.0.1:%1(%2)").arg(sim.udpConverterPort).arg(freeUdpPort());
        port = QStringList{QStringLiteral("-n"), portText};
    }

    // -i 4 reappears as "firmware id 4" in the device report. With 256-byte pieces from -z, a
    // 4000-byte body needs ceil(4000/256) = 16 sends, which is the count expected below.
    const RunResult r = runUploader(port + QStringList{QStringLiteral("-f"), image, QStringLiteral("-i"),
                                                       QStringLiteral("4"), QStringLiteral("-z"), QStringLiteral("256"),
                                                       QStringLiteral("-a"), QStringLiteral("8"), QStringLiteral("-l"),
                                                       QStringLiteral("4"), QStringLiteral("-t"), QStringLiteral("12"),
                                                       QStringLiteral("-g"), QStringLiteral("-r")});
    QVERIFY2(r.exitCode == 0, r.out.constData());
    const QStringList texts = r.texts();
    // The fourth log line is the first one to name the port, so a change in the lines before it
    // shifts this index.
    QCOMPARE(texts.at(3), QStringLiteral("Preparing local serial port (%1)...").arg(portText));
    QVERIFY(texts.contains(QStringLiteral("Opening local serial port...")));
    QVERIFY(texts.contains(QStringLiteral("Setting local serial port's handling parameters (boot)...")));
    QVERIFY(texts.contains(QStringLiteral("DEVICE REPORTS: firmware id 4 info local link test.")));
    QCOMPARE(texts.filter(QStringLiteral("Sending data from address")).size(), 16);
    // The last five lines pin the order: restart, then close, then the final success line.
    QCOMPARE(texts.mid(texts.size() - 5),
             (QStringList{QStringLiteral("Restarting device..."), QStringLiteral("Done."),
                          QStringLiteral("Closing local serial port, if opened..."), QStringLiteral("Done."),
                          QStringLiteral("Firmware successfully uploaded.")}));
    // Nothing was retried: every reply was framed whole.
    QCOMPARE(r.texts(QStringLiteral("Warning")), QStringList());
}

// With no attempts option, the uploader makes exactly 25 boot attempts. Each ends in one Rx
// timeout warning, and the 26th never starts.
void TestUploadLocal::silentDeviceExhaustsBootAttempts()
{
    SimulatorProcess sim;
    QVERIFY(sim.start({QStringLiteral("--pty"), QStringLiteral("--refuse-boot")}));
    const RunResult r = runUploader({QStringLiteral("-n"), sim.ptyPath, QStringLiteral("-f"), image,
                                     QStringLiteral("-g"), QStringLiteral("-r")});
    QCOMPARE(r.exitCode, 5);
    QCOMPARE(r.count(QStringLiteral("Warning"), QStringLiteral("Device isn't responding: Rx timed out.")), 25);
    QVERIFY(r.texts().contains(QStringLiteral("Entering boot mode, attempt 25...")));
    QVERIFY(!r.texts().contains(QStringLiteral("Entering boot mode, attempt 26...")));
    // The run ends with the last timeout, the attempts-exceeded line, the close and the failure
    // line, with nothing in between.
    const QStringList tail = r.texts().mid(r.texts().size() - 5);
    QCOMPARE(tail, (QStringList{QStringLiteral("Device isn't responding: Rx timed out."),
                                QStringLiteral("Maximum number of attempts exceeded."),
                                QStringLiteral("Closing local serial port, if opened..."), QStringLiteral("Done."),
                                QStringLiteral("Firmware uploading failed.")}));
}

void TestUploadLocal::portThatDoesNotOpen()
{
    // The path lies inside the temporary directory, so it cannot exist.
    const QString missing = dir.filePath(QStringLiteral("no-such-tty"));
    const RunResult r = runUploader({QStringLiteral("-n"), missing, QStringLiteral("-f"), image}, false);
    QCOMPARE(r.exitCode, 19);
    QString err = QString::fromUtf8(r.err);
    LogLine first;
    QVERIFY(parseLogLine(err.section('\n', 0, 0), &first));
    QCOMPARE(first.level, QStringLiteral("CRITICAL"));
    // The prefix is 36 characters long, so size > 40 demands a reason of at least five characters,
    // including the final '.'.
    QVERIFY2(first.text.startsWith(QStringLiteral("Unable to open serial port, reason: ")) && first.text.endsWith('.')
                 && first.text.size() > 40,
             qPrintable(first.text));
    // The run still closes the worker before it ends.
    QCOMPARE(r.texts(QStringLiteral("Info")).mid(r.texts(QStringLiteral("Info")).size() - 2),
             (QStringList{QStringLiteral("Closing local serial port, if opened..."), QStringLiteral("Done.")}));
    // The final CRITICAL line is the very last text on stderr.
    QVERIFY(err.endsWith(QStringLiteral("CRITICAL Firmware uploading failed.\n")));
}

// The same restart-only run is made twice: without -D no Debug line may appear, and with -D the
// byte trace must appear.
void TestUploadLocal::debugLines()
{
    SimulatorProcess sim;
    QVERIFY(sim.start({QStringLiteral("--pty")}));
    const QStringList args{QStringLiteral("-n"), sim.ptyPath, QStringLiteral("-R")};

    RunResult r = runUploader(args);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.texts(QStringLiteral("Debug")), QStringList());

    r = runUploader(args + QStringList{QStringLiteral("-D")});
    QCOMPARE(r.exitCode, 0);
    const QStringList debug = r.texts(QStringLiteral("Debug"));
    // The boot request goes out whole, and its reply is framed by silence.
    uint8_t frame[16];
    // This builds the boot request into a 16-byte buffer, where n is its length. Its hex form must
    // appear whole in one TX line.
    const int n = msg_make_request(0, 0, 0, frame, sizeof frame);
    QVERIFY2(debug.contains(QStringLiteral("TX SEND DATA ") + QByteArray(reinterpret_cast<char *>(frame), n).toHex()),
             qPrintable(debug.join('\n')));
    QVERIFY(debug.contains(QStringLiteral("TX         8")));
    QVERIFY(debug.contains(QStringLiteral("RX   SILENCE")));
    // The reply may arrive in more than one read; the last shows it whole.
    QVERIFY(!debug.filter(QRegularExpression(QStringLiteral("^RX +\\d+ 7f00000000000bd4$"))).isEmpty());
}

QTEST_GUILESS_MAIN(TestUploadLocal)
#include "tst_uploadlocal.moc"
