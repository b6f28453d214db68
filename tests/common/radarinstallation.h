#pragma once

// The standalone updater installed with the real uploader and an image of
// every firmware of its recipe in files/, in front of the simulated radar on
// a pseudo-terminal.

#include "firmwareimage.h"
#include "standaloneupdatertestsupport.h"
#include "updatertestsupport.h"
#include "wrentestsupport.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>

namespace wrentest {

struct RecipeImage
{
    QString path;        // in files/
    int firmware;
    QString label;
    int bodySize;        // a multiple of 256 fragments of 256 bytes
    bool hasHeader;
    QString info;
    QByteArray file;
};

// One image of every firmware of recipe 5, in the folders the updater
// searches first, and decoys that it must not take.
inline QList<RecipeImage> recipeImages()
{
    return {
        {"freertos-tavrin/freertos-main.bin", 1, "MA", 2048, true, "freertos 2.4.1", {}},
        {"nmc-new/core0.bin", 2, "N0", 1024, true, "core0 3.1", {}},
        {"nmc-new/core1.bin", 3, "N1", 1024, false, "core1 3.1", {}},
        {"initnm.bin", 4, "NS", 512, false, "initnm 1.2", {}},
        {"loaders-any/core0.entry", 6, "E0", 256, false, "core0 entry 3.1", {}},
        {"core1.entry", 7, "E1", 768, true, "core1 entry 3.1", {}},
    };
}

// An installation with the real uploader, the images written into files/,
// and the simulated radar on a pseudo-terminal.
class RadarInstallation
{
public:
    bool setUp(const QStringList &simulatorOptions, const QList<RecipeImage> &wanted = recipeImages())
    {
        if (!inst.isValid() || !workDir.isValid() || !inst.installRealUploader())
            return false;
        program = inst.installUpdater();
        images = wanted;
        for (RecipeImage &image : images) {
            FirmwareImageLayout layout;
            layout.bodySize = image.bodySize;
            layout.hasHeader = image.hasHeader;
            layout.programInfo = image.info.toUtf8();
            layout.tags = image.label.toUtf8();
            layout.seed = quint32(image.firmware * 7 + 1);
            image.file = FirmwareImage::build(layout);
            if (!inst.writeFile(image.path, image.file))
                return false;
        }
        // Decoys: the other variants' folders, and a name of no firmware.
        if (!inst.writeFile("freertos-velk/freertos.bin") || !inst.writeFile("nmc-old/core0.bin")
            || !inst.writeFile("notes.txt"))
            return false;
        storeDir = workDir.filePath("store");
        return !program.isEmpty()
               && simulator.start(QStringList{"--pty", "--radar", "--store", storeDir} + simulatorOptions);
    }

    UpdaterRun run() { return runStandaloneUpdater(program, {"-n", simulator.ptyPath}, workDir.path()); }

    // The simulator's request lines and its account, once it has stopped.
    QStringList stopSimulator()
    {
        simulator.stop();
        QStringList lines = simulator.output;
        for (const QByteArray &line : simulator.process.readAllStandardOutput().split('\n')) {
            if (!line.isEmpty())
                lines << QString::fromUtf8(line);
        }
        return lines;
    }

    QByteArray stored(int firmware) const { return storedImage(storeDir, firmware); }
    bool isStoredVerified(int firmware) const { return wrentest::isStoredVerified(storeDir, firmware); }

    UpdaterInstallation inst;
    QTemporaryDir workDir;
    QString program;
    QString storeDir;
    QList<RecipeImage> images;
    SimulatorProcess simulator;
};

} // namespace wrentest
