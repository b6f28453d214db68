// Upload over a pseudo-terminal to the simulator pacing its output at 115200
// baud: time per fragment against the protocol's own bound (wire time of the
// request and the reply plus the silence that ends a reply), and the
// uploader's CPU time as a share of the wall time; then the same upload
// through the remote serial port server.
//
//   bench_pty_upload [--size BYTES] [--fragment N]

#include "benchsupport.h"
#include "firmwareimage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto option = [&](const char *name, int fallback) {
        const int at = args.indexOf(QLatin1String(name));
        return at >= 0 ? args.value(at + 1).toInt() : fallback;
    };
    const int size = option("--size", 256 * 1024);
    const int fragment = option("--fragment", 256);
    const int baud = 115200;
    const int silenceTime = 10;   // the "main" set on a local port

    QTemporaryDir dir;
    FirmwareImageLayout layout;
    layout.bodySize = size;
    const QString path = dir.filePath(QStringLiteral("image.bin"));
    FirmwareImage::write(path, FirmwareImage::build(layout));

    wrentest::SimulatorProcess sim;
    if (!sim.start({QStringLiteral("--pty"), QStringLiteral("--baud"), QString::number(baud),
                    QStringLiteral("--quiet")})) {
        std::fprintf(stderr, "bench: the simulator did not start\n");
        return 1;
    }
    const QString pty = sim.ptyPath;

    struct Result
    {
        double perFragment = 0;
        int fragments = 0;
        double cpu = 0, wall = 0;
    };
    // Runs one upload; the uploader is the only child waited for in between,
    // so the difference of the children's usage is its own.
    auto upload = [&](const QStringList &portArgs, Result *result) {
        struct rusage before {};
        getrusage(RUSAGE_CHILDREN, &before);
        QProcess uploader;
        QElapsedTimer wall;
        wall.start();
        uploader.start(QStringLiteral(WREN_UPLOADER_PATH),
                       portArgs + QStringList{QStringLiteral("-b"), QString::number(baud), QStringLiteral("-f"),
                                              path, QStringLiteral("-z"), QString::number(fragment)});
        uploader.waitForFinished(-1);
        result->wall = wall.nsecsElapsed() / 1e9;
        struct rusage after {};
        getrusage(RUSAGE_CHILDREN, &after);
        auto seconds = [](const struct rusage &u) {
            return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
        };
        result->cpu = seconds(after) - seconds(before);

        // Transfer time from the lines' own time stamps.
        const double ms = transferMs(uploader.readAllStandardOutput(), &result->fragments);
        if (uploader.exitCode() != 0 || result->fragments == 0) {
            std::fprintf(stderr, "bench: the uploader ended with %d\n", uploader.exitCode());
            return false;
        }
        result->perFragment = ms / result->fragments;
        return true;
    };

    Result direct;
    if (!upload({QStringLiteral("-n"), pty}, &direct))
        return 1;

    // The same through the remote serial port server on loopback.
    wrentest::RspServerProcess server;
    Result remote;
    const bool remoteOk = server.start()
                          && upload({QStringLiteral("-u"), server.url, QStringLiteral("-n"), pty}, &remote);
    server.stop();
    sim.stop();

    const double requestBytes = 6 + fragment + 2, replyBytes = 10;
    const double bound = (requestBytes + replyBytes) * 10.0 * 1000.0 / baud + silenceTime;
    std::printf("pty upload of %d bytes at %d baud, fragment size %d: %d fragments\n", size, baud, fragment,
                direct.fragments);
    std::printf("direct: %.2f ms per fragment, bound %.2f ms (request %.2f + reply %.2f + silence %d), ratio %.2f (target <= 1.05)\n",
                direct.perFragment, bound, requestBytes * 10000.0 / baud, replyBytes * 10000.0 / baud, silenceTime,
                direct.perFragment / bound);
    std::printf("direct: uploader CPU %.2f s of %.2f s wall: %.1f%% (target <= 5%%)\n", direct.cpu, direct.wall,
                100.0 * direct.cpu / direct.wall);
    if (remoteOk) {
        std::printf("through rsp-server: %.2f ms per fragment (%.2f times direct); uploader CPU %.1f%%\n",
                    remote.perFragment, remote.perFragment / direct.perFragment, 100.0 * remote.cpu / remote.wall);
    } else {
        std::printf("through rsp-server: failed\n");
    }
    return 0;
}
