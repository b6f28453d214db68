// Upload over a pseudo-terminal to the simulator playing a real serial line
// (paced both ways: a request counts once its last byte is in, a reply leaves
// byte by byte), at 9600, 57600 and 115200 baud, with the transfer options the
// standalone updater gives (-z 256 -a 8 -l 4 -t 12): time per fragment
// against the protocol's bound (request bytes on the wire + reply bytes + the
// silence that ends a reply), and the uploader's CPU time as a share of its
// wall time; then the same upload at 115200 baud through the remote serial
// port server. Beside them, the CPU share of a process that does nothing but
// run a 1 ms timer in a second thread, as the serial worker's polling does:
// the floor under the uploader's share on this machine.
//
//   bench_pty_upload [--quick] [--rounds N] [--baud B]...
//
// Each round uploads an image of about the same line time at every rate;
// the figure of a rate is the median of its rounds.

#include "benchsupport.h"
#include "firmwareimage.h"
#include "msgcodec.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace {

const int kFragment = 256;
const int kAlignment = 8;     // bytes; exponent 3
const int kLeadingFf = 4;
const int kTrailingFf = 12;
const int kSilence = 10;      // the "main" set on a local port
const int kBitsPerByte = 10;  // 8N1

struct Result
{
    double perFragment = 0;
    int fragments = 0;
    double cpu = 0;
    double wall = 0;
};

double cpuSeconds(const struct rusage &u)
{
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// One upload; the uploader is the only child waited for in between, so the
// difference of the children's usage is its own.
bool upload(const QStringList &portArgs, int baud, const QString &image, Result *result)
{
    struct rusage before {};
    getrusage(RUSAGE_CHILDREN, &before);
    QTemporaryDir dir;
    const QString outPath = dir.filePath(QStringLiteral("out.txt"));
    QProcess uploader;
    // Into a file, read afterwards: a reader woken for every line would
    // compete with the uploader for the cores.
    uploader.setStandardOutputFile(outPath);
    QElapsedTimer wall;
    wall.start();
    uploader.start(QStringLiteral(WREN_UPLOADER_PATH),
                   portArgs + QStringList{QStringLiteral("-b"), QString::number(baud), QStringLiteral("-f"), image,
                                          QStringLiteral("-z"), QString::number(kFragment), QStringLiteral("-a"),
                                          QString::number(kAlignment), QStringLiteral("-l"),
                                          QString::number(kLeadingFf), QStringLiteral("-t"),
                                          QString::number(kTrailingFf)});
    uploader.waitForFinished(-1);
    result->wall = wall.nsecsElapsed() / 1e9;
    struct rusage after {};
    getrusage(RUSAGE_CHILDREN, &after);
    result->cpu = cpuSeconds(after) - cpuSeconds(before);

    QFile out(outPath);
    out.open(QIODevice::ReadOnly);
    const double ms = transferMs(out.readAll(), &result->fragments);
    if (uploader.exitCode() != 0 || result->fragments == 0) {
        std::fprintf(stderr, "bench: the uploader ended with %d\n", uploader.exitCode());
        return false;
    }
    result->perFragment = ms / result->fragments;
    return true;
}

// The child run by pollingFloor(): a thread whose event loop runs a 1 ms timer
// with nothing to do, for the given seconds, while the main thread waits.
int runPollingThread(QCoreApplication &app, double seconds)
{
    QThread thread;
    auto *timer = new QTimer;
    timer->setInterval(1);
    timer->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, timer, qOverload<>(&QTimer::start));
    QObject::connect(&thread, &QThread::finished, &app, &QCoreApplication::quit);
    QTimer::singleShot(int(seconds * 1000), &app, [&thread] { thread.quit(); });
    thread.start();
    const int code = app.exec();
    thread.wait();
    delete timer;
    return code;
}

// Runs this program as runPollingThread(); its CPU share of its wall time.
bool pollingFloor(double seconds, Result *result)
{
    struct rusage before {};
    getrusage(RUSAGE_CHILDREN, &before);
    QProcess child;
    QElapsedTimer wall;
    wall.start();
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--polling-thread"), QString::number(seconds)});
    if (!child.waitForFinished(int(seconds * 1000) + 60000) || child.exitCode() != 0)
        return false;
    result->wall = wall.nsecsElapsed() / 1e9;
    struct rusage after {};
    getrusage(RUSAGE_CHILDREN, &after);
    result->cpu = cpuSeconds(after) - cpuSeconds(before);
    return true;
}

// Wire bytes of one full fragment's request and of its reply.
int requestBytes()
{
    return kLeadingFf + msg_request_length(MSG_FUNC_WRITE, kFragment, 3) + kTrailingFf;
}

int replyBytes()
{
    return msg_response_length(MSG_FUNC_WRITE, 0, 2, 3);
}

double boundMs(int baud)
{
    return (requestBytes() + replyBytes()) * kBitsPerByte * 1000.0 / baud + kSilence;
}

Result median(QList<Result> results)
{
    std::sort(results.begin(), results.end(),
              [](const Result &a, const Result &b) { return a.perFragment < b.perFragment; });
    return results.at(results.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--polling-thread"))
        return runPollingThread(app, args.value(2).toDouble());
    const bool quick = args.contains(QStringLiteral("--quick"));
    const int at = args.indexOf(QStringLiteral("--rounds"));
    const int rounds = at >= 0 ? qMax(1, args.value(at + 1).toInt()) : (quick ? 1 : 3);
    QList<int> bauds;
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--baud"))
            bauds << args.value(i + 1).toInt();
    }
    if (bauds.isEmpty())
        bauds = {9600, 57600, 115200};
    // Line time per round and rate.
    const double seconds = quick ? 3 : 10;

    QTemporaryDir dir;
    std::printf("pty upload, simulator paced both ways, fragments of %d bytes (-a %d -l %d -t %d): "
                "request %d + reply %d bytes on the wire, silence %d ms; %d round(s)\n",
                kFragment, kAlignment, kLeadingFf, kTrailingFf, requestBytes(), replyBytes(), kSilence, rounds);
    bool ok = true;
    Result fast;
    for (int baud : bauds) {
        const double bound = boundMs(baud);
        const int fragments = qMax(8, int(seconds * 1000 / bound));
        FirmwareImageLayout layout;
        layout.bodySize = fragments * kFragment;
        const QString image = dir.filePath(QStringLiteral("image-%1.bin").arg(baud));
        FirmwareImage::write(image, FirmwareImage::build(layout));

        wrentest::SimulatorProcess sim;
        if (!sim.start({QStringLiteral("--pty"), QStringLiteral("--baud"), QString::number(baud),
                        QStringLiteral("--quiet")})) {
            std::fprintf(stderr, "bench: the simulator did not start\n");
            return 1;
        }
        QList<Result> results;
        for (int r = 0; r < rounds; ++r) {
            Result result;
            if (!upload({QStringLiteral("-n"), sim.ptyPath}, baud, image, &result))
                return 1;
            std::printf("  %6d baud, round %d: %d fragments, %.2f ms per fragment (bound %.2f, ratio %.3f), "
                        "uploader CPU %.3f s of %.2f s (%.2f%%)\n",
                        baud, r + 1, result.fragments, result.perFragment, bound, result.perFragment / bound,
                        result.cpu, result.wall, 100 * result.cpu / result.wall);
            std::fflush(stdout);
            results << result;
        }
        const Result m = median(results);
        const double ratio = m.perFragment / bound;
        ok = ok && ratio <= 1.03;
        benchRow(QStringLiteral("paced pty line at %1 baud: time per fragment / bound").arg(baud),
                 QStringLiteral("%1 (%2 / %3 ms)").arg(ratio, 0, 'f', 3).arg(m.perFragment, 0, 'f', 2)
                     .arg(bound, 0, 'f', 2),
                 QStringLiteral("<= 1.03"), ratio <= 1.03);
        const double share = 100 * m.cpu / m.wall;
        benchRow(QStringLiteral("paced pty line at %1 baud: uploader CPU").arg(baud),
                 QStringLiteral("%1% of a core").arg(share, 0, 'f', 2), QStringLiteral("<= 3%"), share <= 3);
        if (baud == bauds.last())
            fast = m;

        // The same through the remote serial port server, at the fastest rate.
        if (baud == bauds.last()) {
            wrentest::RspServerProcess server;
            Result remote;
            const bool remoteOk = server.start()
                                  && upload({QStringLiteral("-u"), server.url, QStringLiteral("-n"), sim.ptyPath},
                                            baud, image, &remote);
            server.stop();
            if (remoteOk) {
                const double r = remote.perFragment / fast.perFragment;
                std::printf("  through rsp-server: %.2f ms per fragment, uploader CPU %.2f%%\n",
                            remote.perFragment, 100 * remote.cpu / remote.wall);
                benchRow(QStringLiteral("rsp-server against direct at %1 baud: time per fragment").arg(baud),
                         QStringLiteral("%1x (%2 / %3 ms)").arg(r, 0, 'f', 3).arg(remote.perFragment, 0, 'f', 2)
                             .arg(fast.perFragment, 0, 'f', 2),
                         QStringLiteral("<= 1.05x"), r <= 1.05);
            } else {
                benchRow(QStringLiteral("rsp-server against direct at %1 baud: time per fragment").arg(baud),
                         QStringLiteral("failed"), QStringLiteral("<= 1.05x"), false);
            }
        }
        sim.stop();
    }

    Result floor;
    if (pollingFloor(seconds, &floor)) {
        std::printf("  a 1 ms timer thread alone: CPU %.3f s of %.2f s (%.2f%%)\n", floor.cpu, floor.wall,
                    100 * floor.cpu / floor.wall);
        benchRow(QStringLiteral("a process with only a 1 ms timer thread (the polling's floor here): CPU"),
                 QStringLiteral("%1% of a core").arg(100 * floor.cpu / floor.wall, 0, 'f', 2),
                 QStringLiteral("report only"), true);
    } else {
        benchRow(QStringLiteral("a process with only a 1 ms timer thread (the polling's floor here): CPU"),
                 QStringLiteral("failed"), QStringLiteral("report only"), false);
    }
    Q_UNUSED(ok)
    return 0;
}
