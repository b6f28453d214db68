// Many devices at once, as on a production line: N uploads at the same time,
// each its own uploader process against its own simulator, over its own
// pseudo-terminal at 115200 baud paced both ways, and the same through a
// serial-to-network converter in UDP mode on the same paced line. For each N
// the slowest upload against a single upload's time (measured in the same
// run), and the CPU time per upload: the uploaders' own, and the simulators'
// apart.
//
//   bench_many_uploads [--quick] [--size BYTES] [--n N]... [--transport pty|udp]...

#include "benchsupport.h"
#include "firmwareimage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const int kBaud = 115200;

double cpuSeconds(const struct rusage &u)
{
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// CPU seconds a running process has used so far.
double processCpu(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line.
    return (fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Every process of a batch gets descriptors for its pipes; 128 simulators and
// uploaders need more than a default soft limit of 1024.
void raiseDescriptorLimit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

struct Batch
{
    int n = 0;
    int failed = 0;
    double slowest = 0;       // s, start to exit
    double fastest = 0;
    double mean = 0;
    double uploaderCpu = 0;   // s, all uploaders
    double simulatorCpu = 0;  // s, all simulators during the batch
    double uploaderWall = 0;  // s, summed over the uploads
    double perFragment = 0;   // ms, mean over the uploads, by their own lines
};

// Starts n simulators, then n uploads at once, one per simulator.
bool runBatch(const QString &transport, int n, const QString &image, const QString &workDir, Batch *batch)
{
    std::vector<std::unique_ptr<wrentest::SimulatorProcess>> sims;
    for (int i = 0; i < n; ++i) {
        auto sim = std::make_unique<wrentest::SimulatorProcess>();
        QStringList args{QStringLiteral("--baud"), QString::number(kBaud), QStringLiteral("--quiet")};
        args << (transport == QLatin1String("pty") ? QStringList{QStringLiteral("--pty")}
                                                    : QStringList{QStringLiteral("--udp-converter"), QStringLiteral("0")});
        if (!sim->start(args)) {
            std::fprintf(stderr, "bench: simulator %d of %d did not start\n", i + 1, n);
            return false;
        }
        sims.push_back(std::move(sim));
    }

    batch->n = n;
    std::vector<double> simCpuBefore;
    for (const auto &sim : sims)
        simCpuBefore.push_back(processCpu(sim->process.processId()));
    struct rusage before {};
    getrusage(RUSAGE_CHILDREN, &before);

    QEventLoop loop;
    int running = 0;
    QSet<int> failedUploads;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<QProcess>> uploaders;
    std::vector<double> starts(static_cast<size_t>(n), 0.0);
    std::vector<double> ends(static_cast<size_t>(n), 0.0);
    // Each uploader binds its own port for the converter's replies: a port
    // probed free is free again once probed, so a later probe may give it
    // once more, and two uploaders of one batch must not share one.
    QSet<quint16> bindPorts;
    for (int i = 0; i < n; ++i) {
        auto uploader = std::make_unique<QProcess>();
        uploader->setProcessChannelMode(QProcess::MergedChannels);
        uploader->setStandardOutputFile(QStringLiteral("%1/out-%2-%3.txt").arg(workDir, transport).arg(i));
        QStringList port;
        if (transport == QLatin1String("pty")) {
            port = QStringList{QStringLiteral("-n"), sims[size_t(i)]->ptyPath};
        } else {
            quint16 bindPort = wrentest::freeUdpPort();
            while (bindPorts.contains(bindPort))
                bindPort = wrentest::freeUdpPort();
            bindPorts.insert(bindPort);
            port = QStringList{QStringLiteral("-n"), QStringLiteral("127.0.0.1:%1(%2)")
                                              .arg(sims[size_t(i)]->udpConverterPort)
                                              .arg(bindPort)};
        }
        QObject::connect(uploader.get(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                         &loop, [&, i](int code, QProcess::ExitStatus status) {
                             ends[size_t(i)] = clock.nsecsElapsed() / 1e9;
                             if (code != 0 || status != QProcess::NormalExit) {
                                 ++batch->failed;
                                 failedUploads.insert(i);
                             }
                             if (--running == 0)
                                 loop.quit();
                         });
        starts[size_t(i)] = clock.nsecsElapsed() / 1e9;
        uploader->start(QStringLiteral(WREN_UPLOADER_PATH),
                        port + QStringList{QStringLiteral("-b"), QString::number(kBaud), QStringLiteral("-f"), image,
                                           QStringLiteral("-z"), QStringLiteral("256"), QStringLiteral("-a"),
                                           QStringLiteral("8"), QStringLiteral("-l"), QStringLiteral("4"),
                                           QStringLiteral("-t"), QStringLiteral("12"), QStringLiteral("-e"),
                                           QStringLiteral("-g")});
        ++running;
        uploaders.push_back(std::move(uploader));
    }
    loop.exec();

    struct rusage after {};
    getrusage(RUSAGE_CHILDREN, &after);
    batch->uploaderCpu = cpuSeconds(after) - cpuSeconds(before);
    for (size_t i = 0; i < sims.size(); ++i)
        batch->simulatorCpu += processCpu(sims[i]->process.processId()) - simCpuBefore[i];
    batch->fastest = 1e9;
    for (int i = 0; i < n; ++i) {
        const double t = ends[size_t(i)] - starts[size_t(i)];
        batch->slowest = qMax(batch->slowest, t);
        batch->fastest = qMin(batch->fastest, t);
        batch->mean += t / n;
        batch->uploaderWall += t;
    }
    for (int i = 0; i < n; ++i) {
        QFile out(QStringLiteral("%1/out-%2-%3.txt").arg(workDir, transport).arg(i));
        out.open(QIODevice::ReadOnly);
        int fragments = 0;
        const QByteArray lines = out.readAll();
        const double ms = transferMs(lines, &fragments);
        if (failedUploads.contains(i)) {
            std::fprintf(stderr, "bench: upload %d of %d over %s failed; its last lines:\n%s\n", i + 1, n,
                         qPrintable(transport), lines.right(1200).constData());
        }
        batch->perFragment += fragments ? ms / fragments / n : 0;
    }
    uploaders.clear();
    for (auto &sim : sims)
        sim->stop();
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    raiseDescriptorLimit();
    const QStringList args = app.arguments();
    const bool quick = args.contains(QStringLiteral("--quick"));
    const int at = args.indexOf(QStringLiteral("--size"));
    const int size = at >= 0 ? args.value(at + 1).toInt() : 32 * 1024;
    QList<int> counts;
    QStringList transports;
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--n"))
            counts << args.value(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--transport"))
            transports << args.value(i + 1);
    }
    if (counts.isEmpty())
        counts = quick ? QList<int>{16, 64} : QList<int>{16, 64, 128};
    if (transports.isEmpty())
        transports = QStringList{QStringLiteral("pty"), QStringLiteral("udp")};
    const int singleRounds = quick ? 1 : 3;

    QTemporaryDir dir;
    FirmwareImageLayout layout;
    layout.bodySize = size;
    layout.hasHeader = true;
    const QString image = dir.filePath(QStringLiteral("image.bin"));
    FirmwareImage::write(image, FirmwareImage::build(layout));

    struct rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    std::printf("many uploads at once: %d bytes each (-b %d -z 256 -a 8 -l 4 -t 12 -e -g), each against its own "
                "simulator paced both ways; descriptor limit %llu\n",
                size, kBaud, static_cast<unsigned long long>(files.rlim_cur));

    for (const QString &transport : transports) {
        const QString label = transport == QLatin1String("pty") ? QStringLiteral("pty")
                                                                : QStringLiteral("UDP converter");
        // The single upload: the median of its rounds.
        QList<double> singles;
        for (int r = 0; r < singleRounds; ++r) {
            Batch one;
            if (!runBatch(transport, 1, image, dir.path(), &one) || one.failed) {
                std::fprintf(stderr, "bench: a single upload over %s failed\n", qPrintable(label));
                return 1;
            }
            singles << one.slowest;
            std::printf("  %s, single, round %d: %.2f s, %.2f ms per fragment, uploader CPU %.3f s (%.2f%% of a core), simulator %.3f s\n",
                        qPrintable(label), r + 1, one.slowest, one.perFragment, one.uploaderCpu,
                        100 * one.uploaderCpu / one.uploaderWall, one.simulatorCpu);
            std::fflush(stdout);
        }
        std::sort(singles.begin(), singles.end());
        const double single = singles.at(singles.size() / 2);

        for (int n : counts) {
            Batch batch;
            if (!runBatch(transport, n, image, dir.path(), &batch))
                return 1;
            const double ratio = batch.slowest / single;
            const double share = 100 * batch.uploaderCpu / batch.uploaderWall;
            std::printf("  %s, %3d at once: %d failed; slowest %.2f s, fastest %.2f s, mean %.2f s (single %.2f s), "
                        "%.2f ms per fragment; CPU per upload: uploader %.3f s (%.2f%% of a core), simulator %.3f s\n",
                        qPrintable(label), n, batch.failed, batch.slowest, batch.fastest, batch.mean, single, batch.perFragment,
                        batch.uploaderCpu / n, share, batch.simulatorCpu / n);
            std::fflush(stdout);
            const double limit = n <= 64 ? 1.10 : 1.5;
            benchRow(QStringLiteral("%1 at once over %2: slowest upload / single").arg(n).arg(label),
                     QStringLiteral("%1 (%2 / %3 s)%4")
                         .arg(ratio, 0, 'f', 3)
                         .arg(batch.slowest, 0, 'f', 2)
                         .arg(single, 0, 'f', 2)
                         .arg(batch.failed ? QStringLiteral(", %1 failed").arg(batch.failed) : QString()),
                     QStringLiteral("<= %1").arg(limit, 0, 'f', 2), ratio <= limit && batch.failed == 0);
            benchRow(QStringLiteral("%1 at once over %2: CPU per upload (uploader; simulator apart)").arg(n).arg(label),
                     QStringLiteral("%1% of a core, %2 s (simulator %3 s)")
                         .arg(share, 0, 'f', 2)
                         .arg(batch.uploaderCpu / n, 0, 'f', 3)
                         .arg(batch.simulatorCpu / n, 0, 'f', 3),
                     QStringLiteral("<= 2%"), share <= 2);
        }
    }
    return 0;
}
