// The standalone updater's own cost: a whole update (restart, nine reads of
// firmware information, six images of recipe 5, restart) against the
// simulated radar on a pseudo-terminal without line pacing. The uploader is
// reached through a wrapper that records the wall and CPU time of every
// child, so the updater's overhead per step is
//   (updater wall time - sum of the children's wall times) / steps
// (its 100 ms pauses between the four works included), and its CPU time is
// what all descendants used less what the uploaders used.
//
// Then N standalone updates at once (16 by default), each against its own
// simulated radar on a pty paced both ways at 115200 baud, against a single
// update on the same line in the same run: all must succeed, each within 1.10
// times the single update's time.
//
//   bench_standalone_update [--quick] [--rounds N] [--at-once N]

#include "benchsupport.h"
#include "firmwareimage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>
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

// An installation in appDir: the updater, the timing wrapper where it looks
// for its uploader, and the firmware files of recipe 5.
bool layOut(const QString &appDir, int *totalBytes)
{
    const QString uploaderDir = appDir + QStringLiteral("/utils/wren-uploader-serial");
    QDir().mkpath(uploaderDir);
    const QString updater = appDir + QStringLiteral("/lumen9-firmware-standalone-updater");
    if (!QFile::copy(QStringLiteral(WREN_STANDALONE_UPDATER_PATH), updater)
        || !QFile::copy(QStringLiteral(BENCH_TIMED_CHILD_PATH), uploaderDir + QStringLiteral("/wren-uploader-serial-fs2")))
        return false;
    struct File
    {
        const char *path;
        int size;
        bool hasHeader;
    };
    const File files[] = {{"freertos-tavrin/freertos.bin", 16384, true}, {"nmc-new/core0.bin", 8192, true},
                          {"nmc-new/core1.bin", 8192, true},           {"initnm.bin", 4096, false},
                          {"loaders-any/core0.entry", 1024, false},    {"loaders-any/core1.entry", 1024, false}};
    *totalBytes = 0;
    for (const File &f : files) {
        const QString path = appDir + QStringLiteral("/files/") + QLatin1String(f.path);
        QDir().mkpath(QFileInfo(path).absolutePath());
        FirmwareImageLayout layout;
        layout.bodySize = f.size;
        layout.hasHeader = f.hasHeader;
        layout.programInfo = QByteArray("bench ") + f.path;
        if (!FirmwareImage::write(path, FirmwareImage::build(layout)))
            return false;
        *totalBytes += f.size;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool quick = args.contains(QStringLiteral("--quick"));
    const int at = args.indexOf(QStringLiteral("--rounds"));
    const int rounds = at >= 0 ? qMax(1, args.value(at + 1).toInt()) : (quick ? 1 : 3);
    const int atOnceAt = args.indexOf(QStringLiteral("--at-once"));
    const int atOnce = atOnceAt >= 0 ? args.value(atOnceAt + 1).toInt() : 16;

    QTemporaryDir dir;
    const QString appDir = dir.filePath(QStringLiteral("app"));
    int totalBytes = 0;
    if (!layOut(appDir, &totalBytes)) {
        std::fprintf(stderr, "bench: cannot lay out the installation\n");
        return 1;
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
        process.start(appDir + QStringLiteral("/lumen9-firmware-standalone-updater"), {QStringLiteral("-n"), pty});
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
    bool allOk = true;
    for (const Round &round : results)
        allOk = allOk && round.exitCode == 0;
    benchRow(QStringLiteral("standalone updater: own overhead per step (100 ms pauses included)"),
             QStringLiteral("%1 ms").arg(median.overheadPerStep() * 1000, 0, 'f', 1), QStringLiteral("<= 150 ms"),
             allOk && median.overheadPerStep() <= 0.150);
    benchRow(QStringLiteral("standalone updater: own CPU per step"),
             QStringLiteral("%1 ms").arg(median.steps ? median.updaterCpu * 1000 / median.steps : 0.0, 0, 'f', 1),
             QStringLiteral("report only"), allOk);
    if (!allOk) {
        std::fprintf(stderr, "bench: an update failed\n");
        return 1;
    }
    if (atOnce <= 0)
        return 0;

    // Updates at once: each its own installation (the updater writes the
    // radar's hardware record into its files folder) and its own radar.
    auto startRadars = [&](int n, std::vector<std::unique_ptr<wrentest::SimulatorProcess>> *radars) {
        for (int i = 0; i < n; ++i) {
            auto radar = std::make_unique<wrentest::SimulatorProcess>();
            if (!radar->start({QStringLiteral("--pty"), QStringLiteral("--radar"), QStringLiteral("--baud"),
                               QStringLiteral("115200"), QStringLiteral("--quiet")}))
                return false;
            radars->push_back(std::move(radar));
        }
        return true;
    };
    // Runs n updates at once; their wall times in seconds, -1 for a failed one.
    auto runAtOnce = [&](int n) {
        std::vector<std::unique_ptr<wrentest::SimulatorProcess>> radars;
        std::vector<double> times(static_cast<size_t>(n), -1.0);
        if (!startRadars(n, &radars))
            return times;
        QEventLoop loop;
        int running = 0;
        QElapsedTimer clock;
        clock.start();
        std::vector<std::unique_ptr<QProcess>> updaters;
        for (int i = 0; i < n; ++i) {
            const QString app = dir.filePath(QStringLiteral("app-%1-%2").arg(n).arg(i));
            int bytes = 0;
            if (!layOut(app, &bytes))
                return times;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("BENCH_REAL_UPLOADER"), QStringLiteral(WREN_UPLOADER_PATH));
            env.insert(QStringLiteral("BENCH_TIMES_FILE"), app + QStringLiteral("/times"));
            auto process = std::make_unique<QProcess>();
            process->setProcessEnvironment(env);
            process->setWorkingDirectory(app);
            process->setStandardOutputFile(app + QStringLiteral("/rows"));
            const double started = clock.nsecsElapsed() / 1e9;
            QObject::connect(process.get(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
                             [&, i, started](int code, QProcess::ExitStatus status) {
                                 if (code == 0 && status == QProcess::NormalExit)
                                     times[size_t(i)] = clock.nsecsElapsed() / 1e9 - started;
                                 if (--running == 0)
                                     loop.quit();
                             });
            process->start(app + QStringLiteral("/lumen9-firmware-standalone-updater"),
                           {QStringLiteral("-n"), radars[size_t(i)]->ptyPath});
            ++running;
            updaters.push_back(std::move(process));
        }
        loop.exec();
        return times;
    };

    const std::vector<double> single = runAtOnce(1);
    if (single.at(0) < 0) {
        std::fprintf(stderr, "bench: the single paced update failed\n");
        return 1;
    }
    std::printf("a single update on a pty paced at 115200 baud: %.2f s\n", single.at(0));
    std::fflush(stdout);
    const std::vector<double> many = runAtOnce(atOnce);
    int failed = 0;
    double slowest = 0;
    double fastest = 1e9;
    for (double t : many) {
        failed += t < 0 ? 1 : 0;
        slowest = qMax(slowest, t);
        fastest = t >= 0 ? qMin(fastest, t) : fastest;
    }
    std::printf("%d updates at once: %d failed, slowest %.2f s, fastest %.2f s\n", atOnce, failed, slowest, fastest);
    const double ratio = slowest / single.at(0);
    benchRow(QStringLiteral("%1 standalone updates at once (paced pty radars): slowest / single").arg(atOnce),
             QStringLiteral("%1 (%2 / %3 s), %4 of %5 succeeded")
                 .arg(ratio, 0, 'f', 3)
                 .arg(slowest, 0, 'f', 2)
                 .arg(single.at(0), 0, 'f', 2)
                 .arg(atOnce - failed)
                 .arg(atOnce),
             QStringLiteral("all succeed, <= 1.10"), failed == 0 && ratio <= 1.10);
    return failed == 0 ? 0 : 1;
}
