#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// The updater's fixed knowledge: the firmware images it knows by id, the
// recipes that say which of them take part in an update, and the uploader
// runs of each work. Built once and never changed.

// One uploader run of a work.
struct StepTemplate
{
    int kind = 1;            // 1: run the uploader; 2: external step without a program
    int firmware = -1;       // firmware id the step works on, or -1 (restart)
    QStringList arguments;   // option letters, placeholders and literals, in order
    int weight = 1;          // 1, 2 or 5; handed out with the label
    QString label;           // two-letter step code
};

namespace FirmwareRecipes {

// Firmware ids.
enum Firmware {
    NoFirmware = -1,
    BootLoader = 0,
    FreeRtos = 1,
    Core0 = 2,
    Core1 = 3,
    InitNm = 4,
    PreLoader = 5,
    Core0Entry = 6,
    Core1Entry = 7,
    HardwareInfo = 8,
    BootLoaderElf = 32
};

// Work modes.
enum Mode { Idle = 0, Updating = 1, GettingInfo = 2, Restarting = 3 };

// Step kinds.
enum StepKind { UploaderStep = 1, ExternalStep = 2 };

const QMap<int, QStringList> &firmwareNamePatterns();
const QMap<int, QStringList> &firmwareFileMasks();
const QMap<int, QString> &variantFolders();
const QMap<int, QMap<int, bool>> &recipeTable();
// Step templates of a work mode, in the order the steps run (empty for any
// other mode).
QList<StepTemplate> stepTemplates(int mode);

// The recipe id reported for a selection that equals no recipe.
constexpr int CustomRecipe = 7;
// Key of the folder that is searched whatever the variants are.
constexpr int AnyVariantFolder = 16;

// The two free commands that restart a device running FreeRTOS firmware of the
// one or the other variant.
QString freeCommand(int freertosVariant);

// Placeholders of the argument templates.
namespace Placeholder {
inline const QString remoteUrl = QStringLiteral("%remoteUrl");
inline const QString portName = QStringLiteral("%portName");
inline const QString baudRate = QStringLiteral("%baudRate");
inline const QString fragmSize = QStringLiteral("%fragmSize");
inline const QString alignment = QStringLiteral("%alignment");
inline const QString leadingFf = QStringLiteral("%leadingFf");
inline const QString trailingFf = QStringLiteral("%trailingFf");
inline const QString extraTimeouts = QStringLiteral("%extraTimeouts");
inline const QString freeCommand = QStringLiteral("%freeCommand");
inline const QString firmwareId = QStringLiteral("%firmwareId");
inline const QString filePath = QStringLiteral("%filePath");
inline const QString appPath = QStringLiteral("%appPath");
} // namespace Placeholder

// Fixed values of the uploader's line and framing.
inline const QString baudRateValue = QStringLiteral("115200");
inline const QString alignmentValue = QStringLiteral("8");
inline const QString leadingFfValue = QStringLiteral("4");
inline const QString trailingFfValue = QStringLiteral("12");

// Restart labels: the boot loader restart and the free-command restart.
inline const QString bootLoaderRestartLabel = QStringLiteral("RB");
inline const QString freeCommandRestartLabel = QStringLiteral("RR");

// The uploader program of a kind-1 step and its working folder, with
// "%appPath" standing for the updater program's folder.
QString uploaderProgram(bool isFs1);
QString uploaderWorkingDirectory();

// The generated hardware information record.
inline const QString hardwareInfoFileName = QStringLiteral(".hw_info.bin");
constexpr int hardwareInfoMinSize = 24;

} // namespace FirmwareRecipes
