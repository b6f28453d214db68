// The real uploader against the boot loader simulator over UDP: whole runs in
// every mode, their console lines and their exit codes; peers and converters
// by host name.

#include "firmwareimage.h"
#include "wrentestsupport.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace wrentest;

// Each test starts its own simulator process on a free UDP port and runs the uploader against it.
// The temporary images are shared by all tests.
class TestUploadUdp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void plainUploadSequence();
    void headerImageWithInfoAndRestart();
    void modesAfterUpload();
    void resumeOffset_data();
    void resumeOffset();
    void exitCodes_data();
    void exitCodes();
    void retriesOnDroppedAndCorruptedReplies();
    void hostNames_data();
    void hostNames();

private:
    // Builds the image bytes from the layout and writes them under the temporary directory. It
    // returns an empty string if writing fails, which initTestCase checks for.
    QString makeImage(const QString &name, const FirmwareImageLayout &layout)
    {
        const QString path = dir.filePath(name);
        const QByteArray file = FirmwareImage::build(layout);
        if (!FirmwareImage::write(path, file))
            return QString();
        return path;
    }
    // Peer arguments pointing the uploader at the simulator's UDP port on the loopback address.
    QStringList udp(const SimulatorProcess &sim) const
    {
        return {QStringLiteral("-U"), QStringLiteral("127.0.0.1:%1").arg(sim.udpPort)};
    }

    QTemporaryDir dir;
    QString plain1000;
    QString headerImage;
    // The header image's bytes, kept to compute the CRC the uploader should report and to make the
    // corrupted copy in exitCodes.
    QByteArray headerFile;
};

void TestUploadUdp::initTestCase()
{
    QVERIFY(dir.isValid());
    FirmwareImageLayout plain;
    plain.bodySize = 1000;
    plain1000 = makeImage(QStringLiteral("plain1000.bin"), plain);
    FirmwareImageLayout header;
    header.bodySize = 3000;
    header.hasHeader = true;
    header.programInfo = "release 2.5 build 17";
    header.headerWord = 0x1234;
    header.tags = "tags of the image";
    // A fixed seed, so that the image built again just below has the same bytes as the file on
    // disk.
    header.seed = 7;
    headerImage = makeImage(QStringLiteral("header.bin"), header);
    // Built a second time rather than read back. The CRC checks rely on build giving the same
    // bytes for the same layout.
    headerFile = FirmwareImage::build(header);
    QVERIFY(!plain1000.isEmpty() && !headerImage.isEmpty());
}

void TestUploadUdp::plainUploadSequence()
{
    SimulatorProcess sim;
    // Port 0 lets the simulator pick a free port, which is then read from sim.udpPort.
    QVERIFY(sim.start({QStringLiteral("--udp"), QStringLiteral("0")}));
    const RunResult r = runUploader(udp(sim) + QStringList{QStringLiteral("-f"), plain1000,
                                                           QStringLiteral("-z"), QStringLiteral("256")});
    QCOMPARE(r.exitCode, 0);
    // badLines holds output lines that did not parse as log lines; they are printed if any exist.
    QVERIFY2(r.badLines.isEmpty(), qPrintable(r.badLines.join('\n')));
    // Every parsed line is at Info level, so a clean run has no warnings or errors.
    QCOMPARE(r.texts(QStringLiteral("Info")).size(), r.lines.size());

    QFile file(plain1000);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Formatted as the uploader prints it: upper-case hex, space-padded to 4 columns.
    const QString crc = QString::number(FirmwareImage::fileCrc(file.readAll()), 16).toUpper().rightJustified(4, ' ');
    const QStringList texts = r.texts();
    const QString bound = texts.filter(QStringLiteral("UDP socket binded (")).value(0);
    // The bound port number varies from run to run. The line must show a positive number without a
    // leading zero and is then used verbatim in the expected list.
    QVERIFY(QRegularExpression(QStringLiteral("^UDP socket binded \\([1-9]\\d*\\)\\.$")).match(bound).hasMatch());
    // With 1000 bytes and -z 256 the writes are 256, 256, 256 and 232 bytes, at 0.00%, 25.60%,
    // 51.20% and 76.80%. The socket parameters switch to "long" around the id and verify steps and
    // back to "main" afterwards.
    const QStringList expected{
        QStringLiteral("Loading firmware image (%1) into memory...").arg(plain1000),
        QStringLiteral("FIRMWARE INFO:  id 0, size 1000 bytes, ansi-crc16 0x%1h.").arg(crc),
        QStringLiteral("Done."),
        QStringLiteral("Preparing UDP socket (127.0.0.1:%1)...").arg(sim.udpPort),
        QStringLiteral("Done."),
        QStringLiteral("Setting UDP socket's handling parameters (boot)..."),
        QStringLiteral("Done."),
        QStringLiteral("Binding UDP socket..."),
        bound,
        QStringLiteral("Done."),
        QStringLiteral("Entering boot mode, attempt 1..."),
        QStringLiteral("Done."),
        QStringLiteral("Setting UDP socket's handling parameters (long)..."),
        QStringLiteral("Done."),
        QStringLiteral("Sending firmware id and size, attempt 1..."),
        QStringLiteral("Done."),
        QStringLiteral("Setting UDP socket's handling parameters (main)..."),
        QStringLiteral("Done."),
        QStringLiteral("Sending firmware image..."),
        QStringLiteral("Sending data from address 0x00000000h, 256 bytes ( 0.00%), attempt 1..."),
        QStringLiteral("Sending data from address 0x00000100h, 256 bytes (25.60%), attempt 1..."),
        QStringLiteral("Sending data from address 0x00000200h, 256 bytes (51.20%), attempt 1..."),
        QStringLiteral("Sending data from address 0x00000300h, 232 bytes (76.80%), attempt 1..."),
        QStringLiteral("Done."),
        QStringLiteral("Setting UDP socket's handling parameters (long)..."),
        QStringLiteral("Done."),
        QStringLiteral("Verifying uploaded firmware, attempt 1..."),
        QStringLiteral("Done."),
        QStringLiteral("Setting UDP socket's handling parameters (main)..."),
        QStringLiteral("Done."),
        QStringLiteral("Closing UDP socket, if binded..."),
        QStringLiteral("Done."),
        QStringLiteral("Firmware successfully uploaded."),
    };
    QCOMPARE(texts, expected);
}

void TestUploadUdp::headerImageWithInfoAndRestart()
{
    QTemporaryDir store;
    SimulatorProcess sim;
    // --store gives the simulator a directory of its own, which lives only as long as this test.
    QVERIFY(sim.start({QStringLiteral("--udp"), QStringLiteral("0"), QStringLiteral("--store"), store.path()}));
    const RunResult r = runUploader(udp(sim) + QStringList{
        QStringLiteral("-f"), headerImage, QStringLiteral("-i"), QStringLiteral("3"), QStringLiteral("-z"),
        QStringLiteral("256"), QStringLiteral("-a"), QStringLiteral("8"), QStringLiteral("-l"), QStringLiteral("4"),
        QStringLiteral("-t"), QStringLiteral("12"), QStringLiteral("-g"), QStringLiteral("-r")});
    QCOMPARE(r.exitCode, 0);

    const quint16 crc = FirmwareImage::fileCrc(headerFile);
    const QString crcText = QString::number(crc, 16).toUpper().rightJustified(4, ' ');
    // The device echoes the checksum low byte first, so a CRC of 0xABCD is expected as "CDAB",
    // padded with zeros to two digits per byte.
    const QString crcWire = QString::number(crc & 0xFF, 16).toUpper().rightJustified(2, '0')
                            + QString::number(crc >> 8, 16).toUpper().rightJustified(2, '0');
    const QStringList texts = r.texts();
    QCOMPARE(texts.at(1), QStringLiteral("FIRMWARE INFO:  release 2.5 build 17, id 3, size 3000 bytes, ansi-crc16 0x%1h.").arg(crcText));
    // Returns the line after the first occurrence of the given line. A missing line gives index 0,
    // and the comparison then fails.
    auto after = [&](const QString &line) { return texts.value(texts.indexOf(line) + 1); };
    QCOMPARE(after(QStringLiteral("Testing bootloader tags support, attempt 1...")), QStringLiteral("Done."));
    QCOMPARE(after(QStringLiteral("Sending firmware id and size, attempt 1...")),
             QStringLiteral("DEVICE REPORTS: firmware id 3 size 3000 bytes."));
    QCOMPARE(after(QStringLiteral("Sending firmware tags, attempt 1...")), QStringLiteral("Done."));
    QCOMPARE(after(QStringLiteral("Verifying uploaded firmware, attempt 1...")),
             QStringLiteral("DEVICE REPORTS: firmware id 3 ansi-crc16 0x%1h.").arg(crcWire));
    QCOMPARE(after(QStringLiteral("Getting info about uploaded firmware, attempt 1...")),
             QStringLiteral("DEVICE REPORTS: firmware id 3 info release 2.5 build 17."));
    QCOMPARE(after(QStringLiteral("Restarting device...")), QStringLiteral("Done."));
    // The tags test comes before the firmware id, the tags after it.
    QVERIFY(texts.indexOf(QStringLiteral("Testing bootloader tags support, attempt 1..."))
            < texts.indexOf(QStringLiteral("Sending firmware id and size, attempt 1...")));
    // With -z 256, 12 writes cover the 3000-byte size the image reports (11 full blocks and one of
    // 184 bytes).
    QCOMPARE(texts.filter(QStringLiteral("Sending data from address")).size(), 12);
    QCOMPARE(texts.last(), QStringLiteral("Firmware successfully uploaded."));
}

void TestUploadUdp::modesAfterUpload()
{
    SimulatorProcess sim;
    QVERIFY(sim.start({QStringLiteral("--udp"), QStringLiteral("0")}));
    // Uploads the header image with id 5 first, so the runs below find it stored in the same
    // simulator.
    QCOMPARE(runUploader(udp(sim) + QStringList{QStringLiteral("-f"), headerImage, QStringLiteral("-i"),
                                                QStringLiteral("5")}).exitCode, 0);

    // Get-info-only: no image, the firmware id asks for the stored size.
    RunResult r = runUploader(udp(sim) + QStringList{QStringLiteral("-G"), QStringLiteral("-i"), QStringLiteral("5")});
    QCOMPARE(r.exitCode, 0);
    QStringList texts = r.texts();
    QCOMPARE(texts.first(), QStringLiteral("Preparing UDP socket (127.0.0.1:%1)...").arg(sim.udpPort));
    QVERIFY(texts.contains(QStringLiteral("Sending firmware id and getting its size, attempt 1...")));
    QVERIFY(texts.contains(QStringLiteral("DEVICE REPORTS: firmware id 5 size 3000 bytes.")));
    QVERIFY(texts.contains(QStringLiteral("Getting info about stored firmware, attempt 1...")));
    QVERIFY(texts.contains(QStringLiteral("DEVICE REPORTS: firmware id 5 info release 2.5 build 17.")));
    QVERIFY(texts.filter(QStringLiteral("Verifying")).isEmpty());
    QVERIFY(texts.filter(QStringLiteral("Restarting")).isEmpty());
    QCOMPARE(texts.last(), QStringLiteral("Done."));   // no overall outcome in this mode

    // Restart-only.
    r = runUploader(udp(sim) + QStringList{QStringLiteral("-R")});
    QCOMPARE(r.exitCode, 0);
    texts = r.texts();
    // texts.value(5) is the "binded" line with its varying port, copied from the output.
    // Restart-only goes straight from boot mode to the restart, with no id, data or verify step.
    QCOMPARE(texts, (QStringList{
        QStringLiteral("Preparing UDP socket (127.0.0.1:%1)...").arg(sim.udpPort), QStringLiteral("Done."),
        QStringLiteral("Setting UDP socket's handling parameters (boot)..."), QStringLiteral("Done."),
        QStringLiteral("Binding UDP socket..."), texts.value(5), QStringLiteral("Done."),
        QStringLiteral("Entering boot mode, attempt 1..."), QStringLiteral("Done."),
        QStringLiteral("Setting UDP socket's handling parameters (main)..."), QStringLiteral("Done."),
        QStringLiteral("Restarting device..."), QStringLiteral("Done."),
        QStringLiteral("Closing UDP socket, if binded..."), QStringLiteral("Done.")}));

    // Free command: raw bytes, no frame, no boot mode.
    r = runUploader(udp(sim) + QStringList{QStringLiteral("-F"), QStringLiteral("0a:0b 0C"), QStringLiteral("-l"),
                                           QStringLiteral("2")});
    QCOMPARE(r.exitCode, 0);
    texts = r.texts();
    QVERIFY(texts.contains(QStringLiteral("Sending free command...")));
    QVERIFY(texts.filter(QStringLiteral("Entering boot mode")).isEmpty());
    QVERIFY(texts.filter(QStringLiteral("handling parameters (boot)")).isEmpty());
    // The simulator's output arrives on its own schedule, so the check is retried for up to 10
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(sim.lines().join('\n').contains(QStringLiteral("0a0b0c")), 10000);
}

void TestUploadUdp::resumeOffset_data()
{
    QTest::addColumn<QString>("offset");
    QTest::addColumn<QStringList>("progress");
    QTest::addColumn<bool>("nothingToSend");

    // 768 is 0x300, so only the last 232 bytes are sent, starting at 76.80%.
    QTest::newRow("0x300") << "768"
                           << QStringList{QStringLiteral("Sending data from address 0x00000300h, 232 bytes (76.80%), attempt 1...")}
                           << false;
    // 700 is 0x2BC and blocks are counted from there: 256 bytes, then 1000 - 956 = 44 bytes, at
    // 70.00% and 95.60%.
    QTest::newRow("unaligned") << "700"
                               << QStringList{QStringLiteral("Sending data from address 0x000002BCh, 256 bytes (70.00%), attempt 1..."),
                                              QStringLiteral("Sending data from address 0x000003BCh,  44 bytes (95.60%), attempt 1...")}
                               << false;
    // An offset equal to the image size leaves no block to send, but the verify still runs.
    QTest::newRow("at the end") << "1000" << QStringList() << true;
}

void TestUploadUdp::resumeOffset()
{
    QFETCH(QString, offset);
    QFETCH(QStringList, progress);
    QFETCH(bool, nothingToSend);

    SimulatorProcess sim;
    QVERIFY(sim.start({QStringLiteral("--udp"), QStringLiteral("0")}));
    const QStringList common = udp(sim) + QStringList{QStringLiteral("-f"), plain1000, QStringLiteral("-z"), QStringLiteral("256")};
    // A full upload first, so the resumed run checks against data already stored in the same
    // simulator.
    QCOMPARE(runUploader(common).exitCode, 0);

    const RunResult r = runUploader(common + QStringList{QStringLiteral("-o"), offset});
    QCOMPARE(r.exitCode, 0);
    const QStringList texts = r.texts();
    // A resumed run skips sending the firmware id and size.
    QVERIFY(texts.filter(QStringLiteral("Sending firmware id")).isEmpty());
    QCOMPARE(texts.filter(QStringLiteral("Sending data from address")), progress);
    QCOMPARE(texts.contains(QStringLiteral("Nothing to send.")), nothingToSend);
    QVERIFY(texts.contains(QStringLiteral("Verifying uploaded firmware, attempt 1...")));
    QCOMPARE(texts.last(), QStringLiteral("Firmware successfully uploaded."));
}

void TestUploadUdp::exitCodes_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QString>("image");     // a name made below, or a path
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("critical");
    // Rows whose file cannot be used fail before any socket is bound, so portOpened is false for
    // them.
    QTest::addColumn<bool>("portOpened");

    QTest::newRow("0 success") << QStringList() << "plain" << QStringList() << 0 << QStringList() << true;
    QTest::newRow("1 not readable") << QStringList() << "directory" << QStringList() << 1
                                    << QStringList{"Unable to open file.", "Firmware uploading failed."} << false;
    QTest::newRow("2 missing") << QStringList() << "missing" << QStringList() << 2
                               << QStringList{"File doesn't exist.", "Firmware uploading failed."} << false;
    QTest::newRow("2 empty") << QStringList() << "empty" << QStringList() << 2
                             << QStringList{"File is empty.", "Firmware uploading failed."} << false;
    QTest::newRow("9 corrupted") << QStringList() << "corrupted" << QStringList() << 9
                                 << QStringList{"File is corrupted.", "Firmware uploading failed."} << false;
    QTest::newRow("9 too large") << QStringList() << "huge" << QStringList() << 9
                                 << QStringList{"File is too large.", "Firmware uploading failed."} << false;
    QTest::newRow("5 verify fault") << QStringList{"--fault", "5:3"} << "plain" << QStringList() << 5
                                    << QStringList{"Maximum number of attempts exceeded.", "Firmware uploading failed."} << true;
    QTest::newRow("134 boot refused") << QStringList{"--fault", "0:3"} << "plain" << QStringList() << 134
                                      << QStringList{"Entering boot mode failed.", "Firmware uploading failed."} << true;
    QTest::newRow("135 no tags") << QStringList{"--no-tags"} << "header" << QStringList() << 135
                                 << QStringList{"Maximum number of attempts exceeded.", "Firmware uploading failed."} << true;
    QTest::newRow("134 restart refused") << QStringList{"--fault", "8:1"} << "plain" << QStringList{"-r"} << 134
                                         << QStringList{"Restarting device failed.", "Firmware uploading failed."} << true;
}

void TestUploadUdp::exitCodes()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QString, image);
    QFETCH(QStringList, extra);
    QFETCH(int, exitCode);
    QFETCH(QStringList, critical);
    QFETCH(bool, portOpened);

    // "plain" and any name not handled below use the 1000-byte image.
    QString path = plain1000;
    if (image == QLatin1String("header")) {
        path = headerImage;
    } else if (image == QLatin1String("directory")) {
        path = dir.filePath(QStringLiteral("a-directory"));
        // A directory exists but cannot be read as a file, which gives exit code 1.
        QDir().mkpath(path);
    } else if (image == QLatin1String("missing")) {
        // Never created, so the uploader reports that the file doesn't exist.
        path = dir.filePath(QStringLiteral("missing.bin"));
    } else if (image == QLatin1String("empty")) {
        path = dir.filePath(QStringLiteral("empty.bin"));
        // Opening for writing creates the file with zero length; it is closed when f leaves scope.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (image == QLatin1String("corrupted")) {
        path = dir.filePath(QStringLiteral("corrupted.bin"));
        QByteArray bad = headerFile;
        bad[12] = char(bad[12] ^ 0x40);   // covered by the CRC though never sent
        QVERIFY(FirmwareImage::write(path, bad));
    } else if (image == QLatin1String("huge")) {
        // One byte beyond what the 24-bit address reaches; sparse, so cheap.
        path = dir.filePath(QStringLiteral("huge.bin"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 2^24 + 1 = 16777217 bytes.
        QVERIFY(f.resize((qint64(1) << 24) + 1));
    }

    SimulatorProcess sim;
    QVERIFY(sim.start(QStringList{QStringLiteral("--udp"), QStringLiteral("0")} + simArgs));
    const RunResult r = runUploader(udp(sim) + QStringList{QStringLiteral("-f"), path} + extra, false);
    QCOMPARE(r.exitCode, exitCode);
    QStringList criticals;
    // Every line on stderr must parse as a log line. The CRITICAL texts are gathered in order and
    // compared as a whole list.
    for (const QString &line : QString::fromUtf8(r.err).split('\n', Qt::SkipEmptyParts)) {
        LogLine l;
        QVERIFY2(parseLogLine(line, &l), qPrintable(line));
        if (l.level == QLatin1String("CRITICAL"))
            criticals << l.text;
    }
    QCOMPARE(criticals, critical);
    const QStringList info = r.texts(QStringLiteral("Info"));
    QCOMPARE(info.contains(QStringLiteral("Binding UDP socket...")), portOpened);
    if (portOpened) {
        // Whatever the outcome, the socket is closed before the end.
        QCOMPARE(info.value(info.size() - (exitCode == 0 ? 3 : 2)), QStringLiteral("Closing UDP socket, if binded..."));
    }
}

void TestUploadUdp::retriesOnDroppedAndCorruptedReplies()
{
    SimulatorProcess sim;
    // The simulator drops every 7th and corrupts every 4th exchange. How many hits each step takes
    // depends on the datagram count, so only lower bounds are checked.
    QVERIFY(sim.start({QStringLiteral("--udp"), QStringLiteral("0"), QStringLiteral("--drop-every"), QStringLiteral("7"),
                       QStringLiteral("--corrupt-every"), QStringLiteral("4")}));
    const RunResult r = runUploader(udp(sim) + QStringList{QStringLiteral("-f"), headerImage, QStringLiteral("-z"),
                                                           QStringLiteral("200"), QStringLiteral("-g")});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.count(QStringLiteral("Warning"), QStringLiteral("Unable to validate response, error code = -10.")) >= 3);
    QVERIFY(r.count(QStringLiteral("Warning"), QStringLiteral("Device isn't responding: Rx timed out.")) >= 1);
    QVERIFY(r.texts().contains(QStringLiteral("DEVICE REPORTS: firmware id 0 info release 2.5 build 17.")));
}

void TestUploadUdp::hostNames_data()
{
    QTest::addColumn<QString>("form");   // "peer": -U host:port; "converter": -n host:port(localPort)
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("transport");

    const QString socket = QStringLiteral("UDP socket");
    const QString port = QStringLiteral("local serial port");
    QTest::newRow("peer localhost") << "peer" << "localhost" << 0 << socket;
    // A name under the .invalid domain never resolves, which the uploader ends with exit code 19.
    QTest::newRow("peer name that does not resolve") << "peer" << "nosuch.invalid" << 19 << socket;
    QTest::newRow("converter localhost") << "converter" << "localhost" << 0 << port;
    QTest::newRow("converter name that does not resolve") << "converter" << "nosuch.invalid" << 19 << port;
}

void TestUploadUdp::hostNames()
{
    QFETCH(QString, form);
    QFETCH(QString, host);
    QFETCH(int, exitCode);
    QFETCH(QString, transport);

    SimulatorProcess sim;
    QVERIFY(sim.start({QStringLiteral("--udp"), QStringLiteral("0"), QStringLiteral("--udp-converter"),
                       QStringLiteral("0")}));
    // The converter form adds a local port in parentheses, taken from freeUdpPort so the uploader
    // can bind it.
    const QStringList port = form == QLatin1String("peer")
            ? QStringList{QStringLiteral("-U"), QStringLiteral("%1:%2").arg(host).arg(sim.udpPort)}
            : QStringList{QStringLiteral("-n"),
                          QStringLiteral("%1:%2(%3)").arg(host).arg(sim.udpConverterPort).arg(freeUdpPort())};
    const RunResult r = runUploader(port + QStringList{QStringLiteral("-f"), plain1000, QStringLiteral("-z"),
                                                       QStringLiteral("256"), QStringLiteral("-g")});
    QVERIFY2(r.exitCode == exitCode, r.out.right(900).constData());
    const QStringList texts = r.texts();
    QVERIFY2(texts.at(3).startsWith(QStringLiteral("Preparing %1 (%2:").arg(transport, host)), qPrintable(texts.at(3)));
    if (exitCode == 0) {
        // A resolved host must give a run with no warnings at all.
        QCOMPARE(r.texts(QStringLiteral("Warning")), QStringList());
        QVERIFY(texts.contains(QStringLiteral("DEVICE REPORTS: firmware id 0 info wren simulator.")));
        QCOMPARE(texts.last(), QStringLiteral("Firmware successfully uploaded."));
        return;
    }
    // One clear line that names the host, nothing sent, and the port closed
    // as after any failure.
    const bool isPeer = form == QLatin1String("peer");
    const QString opening = isPeer ? QStringLiteral("UDP socket") : QStringLiteral("serial port");
    const QStringList criticals = r.texts(QStringLiteral("CRITICAL"));
    // Exactly two CRITICAL lines: the failed open naming the host, and the overall failure.
    QCOMPARE(criticals.size(), 2);
    QVERIFY2(criticals.first().startsWith(QStringLiteral("Unable to open %1, reason: Host name \"%2\" cannot be resolved: ")
                                                  .arg(opening, host))
                     && criticals.first().endsWith('.'),
             qPrintable(criticals.first()));
    // texts() includes every level, so the closing CRITICAL line is last. The closing wording
    // depends on the transport: "binded" for a UDP socket, "opened" for a serial port.
    QCOMPARE(texts.mid(texts.size() - 3),
             (QStringList{QStringLiteral("Closing %1, if %2...")
                                  .arg(transport, isPeer ? QStringLiteral("binded") : QStringLiteral("opened")),
                          QStringLiteral("Done."), QStringLiteral("Firmware uploading failed.")}));
    // The run failed before anything was sent, so boot mode was never entered.
    QVERIFY(texts.filter(QStringLiteral("Entering boot mode")).isEmpty());
}

// Runs the tests without a GUI application. The moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestUploadUdp)
#include "tst_uploadudp.moc"
