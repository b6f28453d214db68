#pragma once

// Fixtures of the updater's tests: a folder laid out like an installation of
// the updater, whose uploader is the scripted stand-in (fakeuploader.cpp) or
// the real one, and the record of every child the updater started.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

namespace wrentest {

// One child the updater started, as the child saw it.
struct ChildRun
{
    QString workingDirectory;
    QStringList arguments;
};

class UpdaterInstallation
{
public:
    UpdaterInstallation()
    {
        QDir(root.path()).mkpath(QStringLiteral("app/utils/wren-uploader-serial"));
        QDir(root.path()).mkpath(QStringLiteral("runs"));
        QDir(root.path()).mkpath(QStringLiteral("app/files"));
    }

    // The updater program's folder.
    QString appDir() const { return root.filePath(QStringLiteral("app")); }
    QString filesDir() const { return root.filePath(QStringLiteral("app/files")); }
    QString uploaderDir() const { return root.filePath(QStringLiteral("app/utils/wren-uploader-serial")); }
    // Where the stand-in keeps its records and reads its scripts.
    QString runsDir() const { return root.filePath(QStringLiteral("runs")); }
    bool isValid() const { return root.isValid(); }

    // The stand-in as the fs2 (or fs1) uploader; its folder reaches it through
    // the environment that the updater hands on to its children.
    bool installFakeUploader(const QString &name = QStringLiteral("wren-uploader-serial-fs2"))
    {
        qputenv("FAKE_UPLOADER_DIR", runsDir().toLocal8Bit());
        return QFile::copy(QStringLiteral(WREN_FAKE_UPLOADER_PATH), QDir(uploaderDir()).filePath(name));
    }

#ifdef WREN_UPLOADER_PATH
    bool installRealUploader()
    {
        return QFile::link(QStringLiteral(WREN_UPLOADER_PATH),
                           QDir(uploaderDir()).filePath(QStringLiteral("wren-uploader-serial-fs2")));
    }
#endif

#ifdef WREN_STANDALONE_UPDATER_PATH
    // A copy, not a link: the updater finds its uploader beside its own file.
    QString installUpdater()
    {
        const QString path = QDir(appDir()).filePath(QFileInfo(QStringLiteral(WREN_STANDALONE_UPDATER_PATH)).fileName());
        return QFile::copy(QStringLiteral(WREN_STANDALONE_UPDATER_PATH), path) ? path : QString();
    }
#endif

    // The script of run N (counted from 0), or of every run without one (-1).
    bool setScript(const QString &text, int run = -1)
    {
        QFile file(QDir(runsDir()).filePath(run < 0 ? QStringLiteral("script") : QStringLiteral("script-%1").arg(run)));
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) == text.toUtf8().size();
    }

    bool hasRun(int run) const { return QFile::exists(runFile(run)); }

    // The process id of run N, 0 when it has not started.
    qint64 pid(int run) const
    {
        QFile file(QDir(runsDir()).filePath(QStringLiteral("run-%1.pid").arg(run)));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    }

    QList<ChildRun> runs() const
    {
        QList<ChildRun> list;
        for (int i = 0; hasRun(i); ++i) {
            QFile file(runFile(i));
            if (!file.open(QIODevice::ReadOnly))
                break;
            QList<QByteArray> fields = file.readAll().split('\0');
            fields.removeLast();   // after the last NUL
            ChildRun run;
            run.workingDirectory = QString::fromLocal8Bit(fields.value(0));
            for (int f = 1; f < fields.size(); ++f)
                run.arguments << QString::fromLocal8Bit(fields.at(f));
            list << run;
        }
        return list;
    }

    bool writeFile(const QString &relativePath, const QByteArray &content = QByteArray("image"))
    {
        const QString path = QDir(filesDir()).filePath(relativePath);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
    }

private:
    QString runFile(int run) const { return QDir(runsDir()).filePath(QStringLiteral("run-%1.args").arg(run)); }

    QTemporaryDir root;
};

} // namespace wrentest
