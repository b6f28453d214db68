// The standalone updater's own cost: a whole update (restart, nine reads of
// firmware information, six images of recipe 5, restart) against the
// simulated radar on a pseudo-terminal without line pacing. The uploader is
// reached through a wrapper that records the wall and CPU time of every
// child, so the updater's overhead per step is
//   (updater wall time - sum of the children's wall times) / steps
// (its 100 ms pauses between the four works included), and its CPU time is
// what all descendants used less what the uploaders used.
//
//   bench_standalone_update [--rounds N]

#include "firmwareimage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace {

double cpuSeconds(const rusage &u)
{
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

struct Round
{
    int exitCode = -1;
    int steps = 0;
    double wall = 0;          // the updater, start to end
    double childrenWall = 0;  // sum over its uploaders
    double updaterCpu = 0;
    double childrenCpu = 0;
    double overheadPerStep() const { return steps ? (wall - childrenWall) / steps : 0; }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int at = args.indexOf(QStringLiteral("--rounds"));
    const int rounds = at >= 0 ? qMax(1, args.value(at + 1).toInt()) : 3;

    QTemporaryDir dir;
    const QString appDir = dir.filePath(QStringLiteral("app"));
    const QString uploaderDir = appDir + QStringLiteral("/utils/wren-uploader-serial");
    QDir().mkpath(uploaderDir);
    const QString updater = appDir + QStringLiteral("/lumen9-firmware-standalone-updater");
    if (!QFile::copy(QStringLiteral(WREN_STANDALONE_UPDATER_PATH), updater)
        || !QFile::copy(QStringLiteral(BENCH_TIMED_CHILD_PATH), uploaderDir + QStringLiteral("/wren-uploader-serial-fs2"))) {
        std::fprintf(stderr, "bench: cannot lay out the installation\n");
        return 1;
    }
    struct File
    {
        const char *path;
        int size;
        bool hasHeader;
    };
    const File files[] = {{"freertos-tavrin/freertos.bin", 16384, true}, {"nmc-new/core0.bin", 8192, true},
                          {"nmc-new/core1.bin", 8192, true},           {"initnm.bin", 4096, false},
                          {"loaders-any/core0.entry", 1024, false},    {"loaders-any/core1.entry", 1024, false}};
    int totalBytes = 0;
    for (const File &f : files) {
        const QString path = appDir + QStringLiteral("/files/") + QLatin1String(f.path);
        QDir().mkpath(QFileInfo(path).absolutePath());
        FirmwareImageLayout layout;
        layout.bodySize = f.size;
        layout.hasHeader = f.hasHeader;
        layout.programInfo = QByteArray("bench ") + f.path;
        FirmwareImage::write(path, FirmwareImage::build(layout));
        totalBytes += f.size;
    }

    QProcess sim;
    sim.start(QStringLiteral(WREN_SIM_PATH), {QStringLiteral("--pty"), QStringLiteral("--radar"), QStringLiteral("--quiet")});
    QString pty;
    while (sim.waitForReadyRead(10000)) {
        bool ready = false;
        while (sim.canReadLine()) {
            const QString line = QString::fromUtf8(sim.readLine()).trimmed();
            if (line.startsWith(QLatin1String("pty ")))
                pty = line.mid(4);
            ready = ready || line == QLatin1String("ready");
        }
        if (ready)
            break;
    }
    if (pty.isEmpty()) {
        std::fprintf(stderr, "bench: the simulator did not start\n");
        return 1;
    }

    std::printf("whole update: 17 uploader runs, %d image bytes in 6 images, pty without pacing\n", totalBytes);
    QList<Round> results;
    for (int r = 0; r < rounds; ++r) {
        const QString timesFile = dir.filePath(QStringLiteral("times-%1").arg(r));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("BENCH_REAL_UPLOADER"), QStringLiteral(WREN_UPLOADER_PATH));
        env.insert(QStringLiteral("BENCH_TIMES_FILE"), timesFile);

        // The updater is the only child waited for in between: the
        // difference of the children's usage is the updater's and its
        // descendants'.
        rusage before {};
        getrusage(RUSAGE_CHILDREN, &before);
        QProcess process;
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(dir.path());
        process.setStandardOutputFile(dir.filePath(QStringLiteral("rows-%1").arg(r)));
        QElapsedTimer clock;
        clock.start();
        process.start(updater, {QStringLiteral("-n"), pty});
        process.waitForFinished(-1);
        Round round;
        round.wall = clock.nsecsElapsed() / 1e9;
        round.exitCode = process.exitCode();
        rusage after {};
        getrusage(RUSAGE_CHILDREN, &after);

        QFile times(timesFile);
        times.open(QIODevice::ReadOnly);
        for (const QByteArray &line : times.readAll().split('\n')) {
            const QList<QByteArray> f = line.split(' ');
            if (f.size() != 4)
                continue;
            ++round.steps;
            round.childrenWall += (f.at(1).toLongLong() - f.at(0).toLongLong()) / 1e9;
            round.childrenCpu += (f.at(2).toLongLong() + f.at(3).toLongLong()) / 1e6;
        }
        round.updaterCpu = cpuSeconds(after) - cpuSeconds(before) - round.childrenCpu;
        std::printf("round %d: exit %d, %d steps, updater %.3f s, children %.3f s, overhead %.1f ms per step, "
                    "updater CPU %.3f s (uploaders %.3f s)\n",
                    r + 1, round.exitCode, round.steps, round.wall, round.childrenWall,
                    round.overheadPerStep() * 1000, round.updaterCpu, round.childrenCpu);
        std::fflush(stdout);
        results << round;
    }
    sim.terminate();
    sim.waitForFinished(10000);

    std::sort(results.begin(), results.end(),
              [](const Round &a, const Round &b) { return a.overheadPerStep() < b.overheadPerStep(); });
    const Round &median = results.at(results.size() / 2);
    std::printf("median: overhead %.1f ms per step (target at most 150 ms, the 100 ms pauses included), "
                "updater CPU %.3f s for the whole update (%.1f ms per step)\n",
                median.overheadPerStep() * 1000, median.updaterCpu,
                median.steps ? median.updaterCpu * 1000 / median.steps : 0.0);
    for (const Round &round : results) {
        if (round.exitCode != 0) {
            std::fprintf(stderr, "bench: an update failed (exit %d)\n", round.exitCode);
            return 1;
        }
    }
    return 0;
}
