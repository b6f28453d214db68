// Upload speed over UDP loopback against the simulator, compared with a bare
// ping-pong client that sends the same write requests and waits for each
// reply; and the uploader's peak memory for a 16 MiB image.
//
//   bench_udp_upload [--quick] [--size BYTES] [--rounds N]

#include "benchsupport.h"
#include "firmwareimage.h"
#include "msgcodec.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <cstdio>
#include <sched.h>
#include <unistd.h>
#include <sys/resource.h>

namespace {

// The simulator on one core, the uploader or the ping-pong client on the
// other: both measurements then see the same scheduling, whatever else the
// machine does.
const int simulatorCpu = 0;
const int clientCpu = 1;

void pinTo(qint64 pid, int cpu)
{
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid_t(pid), sizeof set, &set);
}

// Runs the uploader; returns the seconds from its first to its last progress
// line plus one fragment's round trip, measured by the lines' own time stamps.
double runUploader(const QStringList &args, int *exitCode, int *fragments)
{
    // Its lines go to a file, read afterwards: a reader process woken for
    // every line would compete with the uploader and the simulator for the
    // machine's cores, which the ping-pong client does not have to.
    QTemporaryDir dir;
    const QString outPath = dir.filePath(QStringLiteral("out.txt"));
    QProcess uploader;
    uploader.setStandardOutputFile(outPath);

    uploader.start(QStringLiteral(WREN_UPLOADER_PATH), args);
    pinTo(uploader.processId(), clientCpu);
    uploader.waitForFinished(-1);
    *exitCode = uploader.exitCode();
    QFile out(outPath);
    out.open(QIODevice::ReadOnly);
    return transferMs(out.readAll(), fragments) / 1000.0;
}

double pingPong(quint16 port, const QByteArray &image, int fragmentSize)
{
    QUdpSocket socket;
    socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
    uint8_t frame[384];
    const QHostAddress peer(QHostAddress::LocalHost);
    // Announce the image, as the uploader does, so the writes are accepted.
    int n = msg_make_firmware_id(0, uint32_t(image.size()), 0, frame, sizeof frame);
    socket.writeDatagram(reinterpret_cast<char *>(frame), n, peer, port);
    socket.waitForReadyRead(5000);
    socket.receiveDatagram();

    QElapsedTimer clock;
    clock.start();
    for (int offset = 0; offset < image.size(); offset += fragmentSize) {
        const int length = qMin(fragmentSize, image.size() - offset);
        n = msg_make_write(uint32_t(offset), reinterpret_cast<const uint8_t *>(image.constData()) + offset,
                           uint16_t(length), 0, frame, sizeof frame);
        socket.writeDatagram(reinterpret_cast<char *>(frame), n, peer, port);
        while (!socket.hasPendingDatagrams())
            socket.waitForReadyRead(5000);
        socket.receiveDatagram();
    }
    return clock.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool quick = args.contains(QStringLiteral("--quick"));
    const int size = args.contains(QStringLiteral("--size"))
                         ? args.value(args.indexOf(QStringLiteral("--size")) + 1).toInt() : (quick ? 1 << 18 : 1 << 20);
    const int rounds = args.contains(QStringLiteral("--rounds"))
                           ? args.value(args.indexOf(QStringLiteral("--rounds")) + 1).toInt() : (quick ? 2 : 5);
    const int fragmentSize = 256;

    QTemporaryDir dir;
    FirmwareImageLayout layout;
    layout.bodySize = size;
    const QByteArray image = FirmwareImage::build(layout);
    const QString path = dir.filePath(QStringLiteral("image.bin"));
    FirmwareImage::write(path, image);

    pinTo(0, clientCpu);
    wrentest::SimulatorProcess sim;
    if (!sim.start({QStringLiteral("--udp"), QStringLiteral("0"), QStringLiteral("--quiet")})) {
        std::fprintf(stderr, "bench: the simulator did not start\n");
        return 1;
    }
    pinTo(sim.process.processId(), simulatorCpu);

    std::printf("UDP upload of %d bytes, fragment size %d, %d rounds\n", size, fragmentSize, rounds);
    double bestUploader = 1e9, bestPing = 1e9;
    int fragments = 0;
    for (int round = 0; round < rounds; ++round) {
        int exitCode = 0;
        const double t = runUploader({QStringLiteral("-U"), QStringLiteral("127.0.0.1:%1").arg(sim.udpPort),
                                      QStringLiteral("-f"), path, QStringLiteral("-z"),
                                      QString::number(fragmentSize)},
                                     &exitCode, &fragments);
        const double p = pingPong(sim.udpPort, image, fragmentSize);
        if (exitCode != 0) {
            std::fprintf(stderr, "bench: the uploader ended with %d\n", exitCode);
            return 1;
        }
        std::printf("  round %d: uploader %.0f fragments/s, ping-pong %.0f round trips/s\n", round + 1,
                    fragments / t, fragments / p);
        bestUploader = qMin(bestUploader, t);
        bestPing = qMin(bestPing, p);
    }
    const double uploaderRate = fragments / bestUploader, pingRate = fragments / bestPing;
    std::printf("best: uploader %.0f fragments/s, ping-pong %.0f round trips/s, ratio %.1f%% (target >= 90%%)\n",
                uploaderRate, pingRate, 100.0 * uploaderRate / pingRate);
    benchRow(QStringLiteral("UDP upload rate / bare ping-pong (best of %1 rounds)").arg(rounds),
             QStringLiteral("%1% (%2 / %3 per s)")
                 .arg(100.0 * uploaderRate / pingRate, 0, 'f', 1)
                 .arg(uploaderRate, 0, 'f', 0)
                 .arg(pingRate, 0, 'f', 0),
             QStringLiteral(">= 90%"), uploaderRate / pingRate >= 0.9);

    // Peak memory of a 16 MiB upload; the simulator is no waited-for child yet.
    layout.bodySize = 16 << 20;
    const QString big = dir.filePath(QStringLiteral("big.bin"));
    FirmwareImage::write(big, FirmwareImage::build(layout));
    int exitCode = 0;
    runUploader({QStringLiteral("-U"), QStringLiteral("127.0.0.1:%1").arg(sim.udpPort), QStringLiteral("-f"), big,
                 QStringLiteral("-z"), QStringLiteral("256")},
                &exitCode, &fragments);
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    const double peakMiB = usage.ru_maxrss / 1024.0;
    std::printf("16 MiB image: exit code %d, uploader peak memory %.1f MiB (target < %d MiB)\n", exitCode,
                peakMiB, 3 * 16 + 40);
    benchRow(QStringLiteral("peak memory of a 16 MiB upload"),
             QStringLiteral("%1 MiB%2").arg(peakMiB, 0, 'f', 1).arg(exitCode ? QStringLiteral(", exit %1").arg(exitCode) : QString()),
             QStringLiteral("< %1 MiB").arg(3 * 16 + 40), exitCode == 0 && peakMiB < 3 * 16 + 40);
    return exitCode;
}
