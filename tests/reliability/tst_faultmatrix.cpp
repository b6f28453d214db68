// The real uploader against the simulator on every link with every fault a
// link shows in the field: each cell must end with exit 0 and the device
// holding exactly the image of the file. And the faults that must fail: a
// memory that stores a flipped bit, a link that dies in the transfer.

#include "firmwareimage.h"
#include "wrentestsupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <cstdio>

using namespace wrentest;

namespace {

struct Cell
{
    QString link;
    QString fault;
    QStringList faultArgs;   // empty: does not apply to this link
    // Outcome.
    bool isRun = false;
    int exitCode = -1;
    bool isStored = false;
    int retries = 0;
    qint64 ms = 0;
    QString problem;
};

const QStringList links = {"udp", "pty", "tcp", "udp-converter", "rsp"};
const QStringList faults = {"10% lost", "5% bad CRC", "in pieces", "leading zeros", "delayed"};

// Converters on the network wait longer for silence and replies than a local
// line; the faults are sized to each link's own limits.
bool isNetworkLink(const QString &link)
{
    return link == QLatin1String("tcp") || link == QLatin1String("udp-converter");
}

QStringList faultArgs(const QString &link, const QString &fault)
{
    const bool isDatagram = link == QLatin1String("udp");
    if (fault == faults.at(0))
        return {"--drop-every", "10"};
    if (fault == faults.at(1))
        return {"--corrupt-every", "20"};
    // A datagram is a whole reply: a UDP peer can neither cut its replies nor
    // put bytes before them.
    if (fault == faults.at(2))
        return isDatagram ? QStringList() : QStringList{"--split", isNetworkLink(link) ? "8:20" : "8:3"};
    if (fault == faults.at(3))
        return isDatagram ? QStringList() : QStringList{"--leading-zeros", "3"};
    // The boot set waits 1000 ms for a reply on a local line or a UDP peer,
    // 1500 ms behind a converter.
    return {"--delay", isNetworkLink(link) ? "1000" : "650"};
}

QStringList frontEndArgs(const QString &link)
{
    if (link == QLatin1String("udp"))
        return {"--udp", "0"};
    if (link == QLatin1String("tcp"))
        return {"--tcp", "0"};
    if (link == QLatin1String("udp-converter"))
        return {"--udp-converter", "0"};
    return {"--pty"};
}

} // namespace

class TestFaultMatrix : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void matrix();
    void flippedBitNeverPasses_data();
    void flippedBitNeverPasses();
    void linkDyingInTransfer_data();
    void linkDyingInTransfer();

private:
    // Starts the simulator (and the server for "rsp") for one link.
    bool startLink(const QString &link, const QStringList &simArgs, SimulatorProcess &sim, RspServerProcess &server,
                   QStringList *portArgs);
    void runCell(Cell &cell);

    QTemporaryDir dir;
    QString imagePath;
    QByteArray body;
};

void TestFaultMatrix::initTestCase()
{
    QVERIFY(dir.isValid());
    FirmwareImageLayout layout;
    layout.bodySize = 2000;
    layout.hasHeader = true;
    layout.programInfo = "fault matrix 1.0";
    layout.tags = "matrix";
    layout.seed = 31;
    const QByteArray file = FirmwareImage::build(layout);
    body = file.mid(64);
    imagePath = dir.filePath("image.bin");
    QVERIFY(FirmwareImage::write(imagePath, file));
}

bool TestFaultMatrix::startLink(const QString &link, const QStringList &simArgs, SimulatorProcess &sim,
                                RspServerProcess &server, QStringList *portArgs)
{
    if (!sim.start(frontEndArgs(link) + simArgs))
        return false;
    if (link == QLatin1String("udp"))
        *portArgs = QStringList{"-U", QStringLiteral("127.0.0.1:%1").arg(sim.udpPort)};
    else if (link == QLatin1String("tcp"))
        *portArgs = QStringList{"-n", QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort)};
    else if (link == QLatin1String("udp-converter"))
        *portArgs = QStringList{"-n", QStringLiteral("127.0.0.1:%1(%2)").arg(sim.udpConverterPort).arg(freeUdpPort())};
    else
        *portArgs = QStringList{"-n", sim.ptyPath, "-b", "115200"};
    if (link == QLatin1String("rsp")) {
        if (!server.start())
            return false;
        portArgs->prepend(server.url);
        portArgs->prepend("-u");
    }
    return true;
}

void TestFaultMatrix::runCell(Cell &cell)
{
    const QString store = dir.filePath(QStringLiteral("store %1 %2").arg(cell.link, cell.fault));
    SimulatorProcess sim;
    RspServerProcess server;
    QStringList port;
    if (!startLink(cell.link, cell.faultArgs + QStringList{"--store", store, "--quiet"}, sim, server, &port)) {
        cell.problem = QStringLiteral("the link did not start");
        return;
    }
    QElapsedTimer clock;
    clock.start();
    // Fragments of 128 bytes: about two dozen replies for the faults to hit.
    const RunResult r = runUploader(port + QStringList{"-f", imagePath, "-i", "3", "-z", "128", "-a", "8", "-l", "4",
                                                       "-t", "12", "-g"});
    cell.ms = clock.elapsed();
    cell.isRun = true;
    cell.exitCode = r.exitCode;
    cell.retries = r.texts(QStringLiteral("Warning")).size();
    sim.stop();
    cell.isStored = storedImage(store, 3) == body && isStoredVerified(store, 3);
    if (cell.exitCode != 0 || !cell.isStored)
        cell.problem = QString::fromUtf8(r.out.right(1500));
}

void TestFaultMatrix::matrix()
{
    QList<Cell> cells;
    for (const QString &fault : faults) {
        for (const QString &link : links) {
            Cell cell;
            cell.link = link;
            cell.fault = fault;
            cell.faultArgs = faultArgs(link, fault);
            cells << cell;
        }
    }
    // The cells wait on their links far more than they work: run them side by side.
    QThreadPool pool;
    pool.setMaxThreadCount(6);
    QList<QFuture<void>> running;
    for (Cell &cell : cells) {
        if (!cell.faultArgs.isEmpty())
            running << QtConcurrent::run(&pool, [this, &cell] { runCell(cell); });
    }
    for (QFuture<void> &future : running)
        future.waitForFinished();

    // The matrix: exit code, image stored and verified, retries, seconds.
    QString table = QStringLiteral("\n%1").arg(QString(), -15);
    for (const QString &link : links)
        table += QStringLiteral("| %1").arg(link, -22);
    table += QLatin1Char('\n');
    QStringList failed;
    for (const QString &fault : faults) {
        table += QStringLiteral("%1").arg(fault, -15);
        for (const Cell &cell : qAsConst(cells)) {
            if (cell.fault != fault)
                continue;
            QString text = QStringLiteral("n/a (datagrams)");
            if (!cell.faultArgs.isEmpty()) {
                const bool isGood = cell.exitCode == 0 && cell.isStored;
                text = QStringLiteral("%1 exit %2 %3r %4s")
                           .arg(isGood ? "ok" : "FAIL")
                           .arg(cell.exitCode)
                           .arg(cell.retries)
                           .arg(cell.ms / 1000.0, 0, 'f', 1);
                if (!isGood)
                    failed << QStringLiteral("%1 / %2: %3").arg(cell.link, cell.fault, cell.problem);
            }
            table += QStringLiteral("| %1").arg(text, -22);
        }
        table += QLatin1Char('\n');
    }
    std::printf("%s(r: warnings of retried requests)\n", qPrintable(table));
    std::fflush(stdout);
    QVERIFY2(failed.isEmpty(), qPrintable(failed.join(QStringLiteral("\n\n"))));
}

// A memory that keeps a flipped bit answers every write well; only the
// verify can find it, and then the run must never end well.
void TestFaultMatrix::flippedBitNeverPasses_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("offset");
    QTest::newRow("pty, first byte") << "pty" << "0";
    QTest::newRow("udp, in the trailer") << "udp" << "1990";
    QTest::newRow("rsp, in the middle") << "rsp" << "1000";
}

void TestFaultMatrix::flippedBitNeverPasses()
{
    QFETCH(QString, link);
    QFETCH(QString, offset);
    const QString store = dir.filePath(QStringLiteral("flipped %1").arg(link));
    SimulatorProcess sim;
    RspServerProcess server;
    QStringList port;
    QVERIFY(startLink(link, {"--flip-bit", offset, "--store", store, "--quiet"}, sim, server, &port));
    const RunResult r = runUploader(port + QStringList{"-f", imagePath, "-i", "3", "-z", "256", "-a", "8", "-g"});
    QVERIFY2(r.exitCode != 0, r.out.constData());
    QCOMPARE(r.exitCode, 5);
    QVERIFY(r.texts().contains(QStringLiteral("Maximum number of attempts exceeded.")));
    QVERIFY(!r.texts().contains(QStringLiteral("Firmware successfully uploaded.")));
    sim.stop();
    QVERIFY(!isStoredVerified(store, 3));
}

// The link dies while fragments are on their way: the device, or the server
// in front of it, is killed once the transfer has begun.
void TestFaultMatrix::linkDyingInTransfer_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("isServerKilled");
    QTest::newRow("pty") << "pty" << false;
    QTest::newRow("tcp") << "tcp" << false;
    QTest::newRow("udp") << "udp" << false;
    QTest::newRow("rsp, device gone") << "rsp" << false;
    QTest::newRow("rsp, server gone") << "rsp" << true;
}

void TestFaultMatrix::linkDyingInTransfer()
{
    QFETCH(QString, link);
    QFETCH(bool, isServerKilled);
    SimulatorProcess sim;
    RspServerProcess server;
    QStringList port;
    // Slow replies keep the transfer going long enough to be cut.
    QVERIFY(startLink(link, {"--delay", "100"}, sim, server, &port));

    QProcess uploader;
    uploader.setProcessChannelMode(QProcess::MergedChannels);
    uploader.start(QStringLiteral(WREN_UPLOADER_PATH),
                   port + QStringList{"-f", imagePath, "-i", "3", "-z", "128", "-a", "8", "-g"});
    QVERIFY(uploader.waitForStarted(30000));
    // Kill once the device has taken the third fragment.
    QByteArray simOut;
    QTRY_VERIFY_WITH_TIMEOUT((simOut += sim.process.readAllStandardOutput()).count("write ") >= 3, 60000);
    (isServerKilled ? server.process : sim.process).kill();
    QTRY_VERIFY_WITH_TIMEOUT(uploader.state() == QProcess::NotRunning, 240000);
    const QByteArray out = uploader.readAll();
    QVERIFY2(uploader.exitStatus() == QProcess::NormalExit && uploader.exitCode() != 0, out.constData());
    qInfo("exit code %d", uploader.exitCode());
    QVERIFY2(!out.contains("Firmware successfully uploaded."), out.constData());
}

QTEST_GUILESS_MAIN(TestFaultMatrix)
#include "tst_faultmatrix.moc"
