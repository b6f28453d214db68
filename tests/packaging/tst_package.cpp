// The Debian package as a user meets it: cpack makes it from this build
// tree, dpkg-deb -x extracts it into a scratch root, and its commands run
// from there through the PATH (root/usr/bin first): their links, manual
// pages, the rsp-server service's files, and a whole update of the simulated
// radar with firmware images made by the package's own image maker.

#include "firmwareimage.h"
#include "standaloneupdatertestsupport.h"
#include "wrentestsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMultiMap>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace wrentest;

namespace {

const QString packageDir = QStringLiteral(WREN_PACKAGE_DIR);

// A command line as a user's shell runs it, with the test's PATH.
RunResult shell(const QString &command, const QStringList &args = {})
{
    return runProgram(QStringLiteral("sh"), QStringList{QStringLiteral("-c"), command} + args, false);
}

QString firstLine(const QByteArray &text)
{
    return QString::fromUtf8(text.left(text.indexOf('\n')));
}

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The target of a symbolic link as written in it, not resolved.
QString linkText(const QString &path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(buffer, int(n)));
}

// A unit file's settings as "Section/Key" -> value.
QMultiMap<QString, QString> unitSettings(const QString &text)
{
    QMultiMap<QString, QString> settings;
    QString section;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')))
            section = line.mid(1, line.size() - 2);
        else
            settings.insert(section + QLatin1Char('/') + line.section(QLatin1Char('='), 0, 0),
                            line.section(QLatin1Char('='), 1));
    }
    return settings;
}

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void control();
    void command_data();
    void command();
    void service();
    void serviceUnitVerifies();
    void wholeUpdateThroughThePath();

private:
    QString rootPath(const QString &path) const { return scratch.filePath(QStringLiteral("root")) + path; }

    QTemporaryDir scratch;
    QString deb;
};

void TestPackage::initTestCase()
{
    QVERIFY(scratch.isValid());
    const QString out = scratch.filePath(QStringLiteral("out"));
    const RunResult cpack = runProgram(QStringLiteral(WREN_CPACK_COMMAND),
                                       {"-G", "DEB", "--config", QStringLiteral(WREN_CPACK_CONFIG), "-B", out});
    QVERIFY2(cpack.finished && cpack.exitCode == 0, cpack.out.constData());
    const QStringList debs = QDir(out).entryList({QStringLiteral("*.deb")}, QDir::Files);
    QCOMPARE(debs.size(), 1);
    deb = QDir(out).filePath(debs.constFirst());
    qInfo("%s: %lld bytes", qPrintable(debs.constFirst()), QFileInfo(deb).size());

    const RunResult extract = runProgram(QStringLiteral("dpkg-deb"), {"-x", deb, rootPath(QString())});
    QVERIFY2(extract.finished && extract.exitCode == 0, extract.out.constData());
    // The package's commands first, as if it were installed.
    qputenv("PATH", QFile::encodeName(rootPath(QStringLiteral("/usr/bin"))) + ':' + qgetenv("PATH"));
}

void TestPackage::control()
{
    const RunResult fields = runProgram(QStringLiteral("dpkg-deb"),
                                        {"-f", deb, "Package", "Version", "Architecture", "Depends"}, false);
    QCOMPARE(fields.exitCode, 0);
    QMap<QString, QString> field;
    for (const QByteArray &line : fields.out.trimmed().split('\n')) {
        const int colon = line.indexOf(':');
        field.insert(QString::fromUtf8(line.left(colon)), QString::fromUtf8(line.mid(colon + 1)).trimmed());
    }
    QCOMPARE(field.value("Package"), QStringLiteral(WREN_PACKAGE_NAME));
    QCOMPARE(field.value("Version"), QStringLiteral(WREN_PACKAGE_VERSION));
    const RunResult arch = runProgram(QStringLiteral("dpkg"), {"--print-architecture"}, false);
    QCOMPARE(field.value("Architecture"), QString::fromUtf8(arch.out.trimmed()));

    // The distribution's Qt libraries, as dpkg-shlibdeps found them.
    QStringList depends;
    for (const QString &item : field.value("Depends").split(QLatin1Char(',')))
        depends << item.trimmed().section(QLatin1Char(' '), 0, 0);
    for (const char *library : {"libqt5core5a", "libqt5network5", "libqt5serialport5", "libqt5websockets5"})
        QVERIFY2(depends.contains(QLatin1String(library)), qPrintable(field.value("Depends")));

    const RunResult conffiles = runProgram(QStringLiteral("dpkg-deb"), {"--info", deb, "conffiles"}, false);
    QCOMPARE(conffiles.out, QByteArray("/etc/default/rsp-server\n"));

    // Everything belongs to root, whoever built the package.
    const RunResult contents = runProgram(QStringLiteral("dpkg-deb"), {"--contents", deb}, false);
    QCOMPARE(contents.exitCode, 0);
    for (const QByteArray &line : contents.out.trimmed().split('\n'))
        QVERIFY2(line.simplified().split(' ').value(1) == "root/root", line.constData());
    // The service is not enabled: no link of a target's wants, nor a script that makes one.
    QVERIFY(!contents.out.contains("./etc/systemd/"));
    const QString control = scratch.filePath(QStringLiteral("control"));
    QCOMPARE(runProgram(QStringLiteral("dpkg-deb"), {"-e", deb, control}).exitCode, 0);
    for (const char *script : {"postinst", "prerm", "postrm"}) {
        const QString path = QDir(control).filePath(QLatin1String(script));
        QVERIFY2(QFileInfo(path).isExecutable(), script);
        const RunResult syntax = runProgram(QStringLiteral("sh"), {"-n", path});
        QVERIFY2(syntax.exitCode == 0, syntax.out.constData());
        QVERIFY2(!readText(path).contains(QRegularExpression(QStringLiteral("\\benable\\b"))), script);
    }
}

void TestPackage::command_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("pathInTree");
    QTest::addColumn<QString>("manPageMentions");   // besides the help text

    QTest::newRow("updater") << "lumen9-firmware-standalone-updater" << "lumen9-firmware-standalone-updater"
                             << packageDir + "/files/";
    QTest::newRow("uploader") << "wren-uploader-serial-fs2" << "utils/wren-uploader-serial/wren-uploader-serial-fs2"
                              << "README.md.gz";
    QTest::newRow("simulator") << "wren-bootloader-sim" << "tools/wren-bootloader-sim" << "README.md.gz";
    QTest::newRow("server") << "rsp-server" << "tools/rsp-server" << "/etc/default/rsp-server";
    QTest::newRow("image maker") << "wren-make-image" << "tools/wren-make-image" << "README.md.gz";
}

void TestPackage::command()
{
    QFETCH(QString, name);
    QFETCH(QString, pathInTree);
    QFETCH(QString, manPageMentions);

    // A relative link into the tree, which the PATH finds first.
    const QString link = rootPath("/usr/bin/" + name);
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(linkText(link), "../.." + packageDir + "/" + pathInTree);
    QCOMPARE(QFileInfo(link).canonicalFilePath(),
             QFileInfo(rootPath(packageDir + "/" + pathInTree)).canonicalFilePath());
    QVERIFY(QFileInfo(link).isExecutable());
    QCOMPARE(QStandardPaths::findExecutable(name), link);

    // It runs with the distribution's libraries, as the shell finds it.
    const RunResult version = shell(name + " --version");
    QCOMPARE(version.exitCode, 0);
    QVERIFY2(firstLine(version.out).startsWith(name + ' '), version.out.constData());
    QVERIFY2(version.err.isEmpty(), version.err.constData());
    const RunResult help = shell(name + " --help");
    QCOMPARE(help.exitCode, 0);
    QVERIFY2(firstLine(help.out).startsWith("Usage: " + name + " [options]"), help.out.constData());

    // Its manual page, made from that help text and version.
    const QString page = rootPath("/usr/share/man/man1/" + name + ".1.gz");
    const RunResult man = runProgram(QStringLiteral("gzip"), {"-dc", page}, false);
    QCOMPARE(man.exitCode, 0);
    const QString roff = QString::fromUtf8(man.out);
    QVERIFY2(roff.contains(".TH " + name.toUpper() + " \"1\""), qPrintable(roff.left(300)));
    QVERIFY2(roff.contains(".SH NAME\n" + name + " \\- "), qPrintable(roff.left(300)));
    QVERIFY2(roff.contains(firstLine(version.out)), qPrintable(roff.left(300)));
    const QRegularExpression longOption(QStringLiteral("--[a-z][a-z-]+"));
    for (auto it = longOption.globalMatch(QString::fromUtf8(help.out)); it.hasNext();) {
        const QString option = it.next().captured();
        QVERIFY2(roff.contains(QString(option).replace('-', "\\-")), qPrintable(option));
    }
    // Not a character of the help text lost on the way.
    for (const QChar c : QString::fromUtf8(help.out)) {
        if (c.unicode() > 127)
            QVERIFY2(roff.contains(c), qPrintable(QString(c)));
    }
    QVERIFY2(roff.contains(manPageMentions), qPrintable(manPageMentions));
}

void TestPackage::service()
{
    const QMultiMap<QString, QString> unit =
        unitSettings(readText(rootPath(WREN_SYSTEMD_UNIT_DIR "/rsp-server.service")));
    QCOMPARE(unit.values("Service/ExecStart"), QStringList("/usr/bin/rsp-server $RSP_SERVER_ARGS"));
    QCOMPARE(unit.values("Service/EnvironmentFile"), QStringList("-/etc/default/rsp-server"));
    QVERIFY(QFileInfo(rootPath("/usr/bin/rsp-server")).isExecutable());
    // An unprivileged user that may open the serial ports, on a read-only
    // system, and the shared lock folder of those ports.
    QCOMPARE(unit.values("Service/DynamicUser"), QStringList("yes"));
    QCOMPARE(unit.values("Service/SupplementaryGroups"), QStringList("dialout"));
    QCOMPARE(unit.values("Service/NoNewPrivileges"), QStringList("yes"));
    QCOMPARE(unit.values("Service/PrivateTmp"), QStringList("yes"));
    QCOMPARE(unit.values("Service/ProtectSystem"), QStringList("strict"));
    QCOMPARE(unit.values("Service/ReadWritePaths"), QStringList("-/run/lock"));
    QVERIFY(!unit.contains("Service/User"));
    QVERIFY(!unit.contains("Service/PrivateDevices"));
    QCOMPARE(unit.values("Install/WantedBy"), QStringList("multi-user.target"));

    // The environment file's arguments: loopback only, and the packaged
    // server takes them (here with a free port put after them).
    const QString defaults = rootPath(QStringLiteral("/etc/default/rsp-server"));
    const RunResult args = shell(QStringLiteral(". \"$0\" && printf %s \"$RSP_SERVER_ARGS\""), {defaults});
    QCOMPARE(args.exitCode, 0);
    QCOMPARE(args.out, QByteArray("--listen 127.0.0.1:7678"));
    QProcess server;
    server.start(QStringLiteral("sh"),
                 {"-c", ". \"$0\" && exec rsp-server $RSP_SERVER_ARGS --listen 127.0.0.1:0", defaults});
    QString listening;
    const bool isListening = readStartLines(server, [&](const QString &line) {
        listening = line;
        return line.startsWith(QLatin1String("listening "));
    });
    stopProcess(server);
    QVERIFY2(isListening, server.readAllStandardError().constData());
    QVERIFY2(listening.startsWith(QLatin1String("listening ws://127.0.0.1:")), qPrintable(listening));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
}

void TestPackage::serviceUnitVerifies()
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        QSKIP("systemd-analyze is not installed");
    // The unit as systemd reads it, its program where the scratch root has it.
    const QString dir = scratch.filePath(QStringLiteral("unit"));
    QVERIFY(QDir().mkpath(dir));
    QString text = readText(rootPath(WREN_SYSTEMD_UNIT_DIR "/rsp-server.service"));
    QVERIFY(text.contains(QLatin1String("ExecStart=/usr/bin/rsp-server ")));
    text.replace(QLatin1String("ExecStart=/usr/bin/"), "ExecStart=" + rootPath(QStringLiteral("/usr/bin/")));
    QFile copy(QDir(dir).filePath(QStringLiteral("rsp-server.service")));
    QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(text.toUtf8()) > 0);
    copy.close();
    // It warns of unknown or wrong settings, and still ends with 0.
    const RunResult verify = runProgram(analyze, {"verify", "--man=no", copy.fileName()});
    QVERIFY2(verify.exitCode == 0 && verify.out.isEmpty(), verify.out.constData());
}

void TestPackage::wholeUpdateThroughThePath()
{
    // The package's own folder for the firmware, empty until the operator fills it.
    const QString files = rootPath(packageDir + "/files");
    QVERIFY(QFileInfo(files).isDir());
    QVERIFY(QDir(files).isEmpty());

    QList<RecipeImage> images = recipeImages();
    for (RecipeImage &image : images) {
        const QString path = QDir(files).filePath(image.path);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QStringList args{path, "--size", QString::number(image.bodySize), "--info", image.info,
                         "--tags", image.label, "--seed", QString::number(image.seed())};
        if (image.hasHeader)
            args << "--header";
        const RunResult made = runProgram(QStringLiteral("wren-make-image"), args, false);
        QVERIFY2(made.exitCode == 0, made.err.constData());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        image.file = file.readAll();
        FirmwareImageLayout layout;
        layout.bodySize = image.bodySize;
        layout.hasHeader = image.hasHeader;
        layout.programInfo = image.info.toUtf8();
        layout.tags = image.label.toUtf8();
        layout.seed = image.seed();
        QVERIFY2(image.file == FirmwareImage::build(layout), qPrintable(image.path));
    }

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString store = work.filePath(QStringLiteral("store"));
    SimulatorProcess simulator(QStringLiteral("wren-bootloader-sim"));
    QVERIFY(simulator.start({"--pty", "--radar", "--store", store}));

    // Started by its name, from a folder of its own: it finds the uploader
    // and files/ beside its real file, not beside the link.
    const UpdaterRun run = runStandaloneUpdater(QStringLiteral("lumen9-firmware-standalone-updater"),
                                                {"-n", simulator.ptyPath}, work.path());
    QVERIFY(run.isFinished);
    QVERIFY2(run.err.isEmpty(), run.err.constData());
    QCOMPARE(run.lines, wholeUpdateRows(images));
    QCOMPARE(run.exitCode, 0);

    simulator.stop();
    QStringList account = simulator.output;
    for (const QByteArray &line : simulator.process.readAllStandardOutput().split('\n'))
        account << QString::fromUtf8(line);
    for (const RecipeImage &image : qAsConst(images)) {
        const QString line = updatedAccount(image, FirmwareImage::fileCrc(image.file));
        QVERIFY2(account.contains(line), qPrintable(line + "\n" + account.join('\n')));
        QFile stored(QDir(store).filePath(QStringLiteral("firmware-%1.bin").arg(image.firmware)));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY2(stored.readAll() == image.file.mid(image.hasHeader ? 64 : 0), qPrintable(image.path));
    }
}

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
