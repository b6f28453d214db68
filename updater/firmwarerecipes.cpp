/*
 * Holds the updater's fixed tables and builds the uploader argument lists of each work mode. The
 * tables are function-local statics, built on first use and handed out by reference.
 * stepTemplates() instead assembles fresh lists on every call from four argument templates. Each
 * template pairs option letters with placeholders such as %portName, which stay in place for the
 * caller to replace.
 */
#include "firmwarerecipes.h"

namespace FirmwareRecipes {

namespace {

// Argument template of an upload run. It is the only one that carries the file path and fragment
// size placeholders, and it ends with the bare options -e and -g.
QStringList uploadArguments()
{
    return {QStringLiteral("-u"), Placeholder::remoteUrl, QStringLiteral("-n"), Placeholder::portName,
            QStringLiteral("-b"), Placeholder::baudRate,  QStringLiteral("-f"), Placeholder::filePath,
            QStringLiteral("-i"), Placeholder::firmwareId, QStringLiteral("-z"), Placeholder::fragmSize,
            QStringLiteral("-a"), Placeholder::alignment, QStringLiteral("-l"), Placeholder::leadingFf,
            QStringLiteral("-t"), Placeholder::trailingFf, QStringLiteral("-x"), Placeholder::extraTimeouts,
            QStringLiteral("-e"), QStringLiteral("-g")};
}

// Argument template of an info run: the upload options without file path or fragment size, ending
// with -G.
QStringList infoArguments()
{
    return {QStringLiteral("-u"), Placeholder::remoteUrl, QStringLiteral("-n"), Placeholder::portName,
            QStringLiteral("-b"), Placeholder::baudRate,  QStringLiteral("-i"), Placeholder::firmwareId,
            QStringLiteral("-a"), Placeholder::alignment, QStringLiteral("-l"), Placeholder::leadingFf,
            QStringLiteral("-t"), Placeholder::trailingFf, QStringLiteral("-x"), Placeholder::extraTimeouts,
            QStringLiteral("-G")};
}

// Argument template of a boot loader restart: connection and framing options with no firmware id,
// ending with -R.
QStringList bootLoaderRestartArguments()
{
    return {QStringLiteral("-u"), Placeholder::remoteUrl, QStringLiteral("-n"), Placeholder::portName,
            QStringLiteral("-b"), Placeholder::baudRate,  QStringLiteral("-a"), Placeholder::alignment,
            QStringLiteral("-l"), Placeholder::leadingFf, QStringLiteral("-t"), Placeholder::trailingFf,
            QStringLiteral("-x"), Placeholder::extraTimeouts, QStringLiteral("-R")};
}

// Argument template of a free-command restart: connection and timeout options only, with no
// alignment or FF padding, then -F and the free command placeholder.
QStringList freeCommandRestartArguments()
{
    return {QStringLiteral("-u"), Placeholder::remoteUrl, QStringLiteral("-n"), Placeholder::portName,
            QStringLiteral("-b"), Placeholder::baudRate,  QStringLiteral("-x"), Placeholder::extraTimeouts,
            QStringLiteral("-F"), Placeholder::freeCommand};
}

StepTemplate step(int kind, int firmware, const char *label, int weight, const QStringList &arguments)
{
    return StepTemplate{kind, firmware, arguments, weight, QString::fromLatin1(label)};
}

// Builds a selection with one key per firmware id from BootLoader to HardwareInfo, nine keys in
// all, each set to false, then sets the listed ids to true. For example, recipe({0, 5}) leaves 0
// and 5 true and the other seven false. A repeated id just sets true again, and an id outside 0 to
// 8 adds an extra key.
QMap<int, bool> recipe(std::initializer_list<int> checked)
{
    QMap<int, bool> map;
    for (int id = BootLoader; id <= HardwareInfo; ++id)
        map.insert(id, false);
    for (int id : checked)
        map.insert(id, true);
    return map;
}

} // namespace

// Core0 and Core0Entry share a pattern, as do Core1 and Core1Entry, and BootLoader and
// BootLoaderElf; within each pair only the masks of firmwareFileMasks() differ.
const QMap<int, QStringList> &firmwareNamePatterns()
{
    static const QMap<int, QStringList> table = {
        {BootLoader, {QStringLiteral("bootload"), QStringLiteral("fw0")}},
        {FreeRtos, {QStringLiteral("freertos"), QStringLiteral("fw1")}},
        {Core0, {QStringLiteral("core0"), QStringLiteral("fw2")}},
        {Core1, {QStringLiteral("core1"), QStringLiteral("fw3")}},
        {InitNm, {QStringLiteral("initnm"), QStringLiteral("fw4")}},
        {PreLoader, {QStringLiteral("preload"), QStringLiteral("fw5")}},
        {Core0Entry, {QStringLiteral("core0"), QStringLiteral("fw6")}},
        {Core1Entry, {QStringLiteral("core1"), QStringLiteral("fw7")}},
        {BootLoaderElf, {QStringLiteral("bootload")}},
    };
    return table;
}

const QMap<int, QStringList> &firmwareFileMasks()
{
    // A lambda lets each mask list be written once and shared by every id that uses it; the bin
    // and entry lists also accept the same name with .enc appended.
    static const QMap<int, QStringList> table = [] {
        const QStringList bin = {QStringLiteral("*.bin"), QStringLiteral("*.bin.enc")};
        const QStringList entry = {QStringLiteral("*.entry"), QStringLiteral("*.entry.enc")};
        return QMap<int, QStringList>{
            {BootLoader, bin}, {FreeRtos, bin},  {Core0, bin},        {Core1, bin},
            {InitNm, bin},     {PreLoader, bin}, {Core0Entry, entry}, {Core1Entry, entry},
            {BootLoaderElf, {QStringLiteral("*.elf")}},
        };
    }();
    return table;
}

const QMap<int, QString> &variantFolders()
{
    static const QMap<int, QString> table = {
        {0, QStringLiteral("freertos-tavrin")},
        {1, QStringLiteral("freertos-velk")},
        {8, QStringLiteral("nmc-old")},
        {9, QStringLiteral("nmc-new")},
        {AnyVariantFolder, QStringLiteral("loaders-any")},
    };
    return table;
}

const QMap<int, QMap<int, bool>> &recipeTable()
{
    // Recipe ids 0 to 6 map to the firmware they check. Only recipe 0 includes HardwareInfo (8),
    // and recipe 6 is recipe 0 without it. CustomRecipe (7) has no entry.
    static const QMap<int, QMap<int, bool>> table = {
        {0, recipe({0, 1, 2, 3, 4, 5, 6, 7, 8})},
        {1, recipe({0})},
        {2, recipe({0, 5})},
        {3, recipe({1})},
        {4, recipe({2, 3, 4, 6, 7})},
        {5, recipe({1, 2, 3, 4, 6, 7})},
        {6, recipe({0, 1, 2, 3, 4, 5, 6, 7})},
    };
    return table;
}

QList<StepTemplate> stepTemplates(int mode)
{
    // All four argument lists are built on every call, even for a mode that uses none of them.
    const QStringList u = uploadArguments();
    const QStringList i = infoArguments();
    const QStringList b = bootLoaderRestartArguments();
    const QStringList f = freeCommandRestartArguments();
    switch (mode) {
    case Updating:
        // Twelve steps whose weights add up to 28. The external step gets only the file path
        // placeholder, and the hardware info step runs with upload arguments.
        return {
            step(ExternalStep, BootLoaderElf, "UB", 2, {Placeholder::filePath}),
            step(UploaderStep, HardwareInfo, "HW", 1, u),
            step(UploaderStep, PreLoader, "PL", 2, u),
            step(UploaderStep, BootLoader, "BL", 2, u),
            step(UploaderStep, NoFirmware, "RB", 1, b),
            step(UploaderStep, NoFirmware, "RR", 1, f),
            step(UploaderStep, FreeRtos, "MA", 5, u),
            step(UploaderStep, Core0, "N0", 5, u),
            step(UploaderStep, Core1, "N1", 5, u),
            step(UploaderStep, InitNm, "NS", 2, u),
            step(UploaderStep, Core0Entry, "E0", 1, u),
            step(UploaderStep, Core1Entry, "E1", 1, u),
        };
    case GettingInfo:
        // Nine info steps of weight 1 each, in the same firmware order as the update's uploader
        // steps.
        return {
            step(UploaderStep, HardwareInfo, "HW", 1, i), step(UploaderStep, PreLoader, "PL", 1, i),
            step(UploaderStep, BootLoader, "BL", 1, i),   step(UploaderStep, FreeRtos, "MA", 1, i),
            step(UploaderStep, Core0, "N0", 1, i),        step(UploaderStep, Core1, "N1", 1, i),
            step(UploaderStep, InitNm, "NS", 1, i),       step(UploaderStep, Core0Entry, "E0", 1, i),
            step(UploaderStep, Core1Entry, "E1", 1, i),
        };
    case Restarting:
        // The same restart pair that the update runs after its boot loader step: the boot loader
        // restart, then the free-command restart.
        return {
            step(UploaderStep, NoFirmware, "RB", 1, b),
            step(UploaderStep, NoFirmware, "RR", 1, f),
        };
    default:
        return {};
    }
}

QString freeCommand(int freertosVariant)
{
    // Variant 1 has its own command; any other value gets the second one.
    return freertosVariant == 1 ? QStringLiteral("FFFFFFFFAAABACAD03F208000000008100000078DADBDCDD")
                                : QStringLiteral("FFFFFFFFAABACADA04F20800000000810000007FADBDCDDD");
}

QString uploaderProgram(bool isFs1)
{
    // The path keeps %appPath for the caller to fill in; Windows gets backslashes and the .exe
    // suffix.
    const QString name = isFs1 ? QStringLiteral("wren-uploader-serial-fs1") : QStringLiteral("wren-uploader-serial-fs2");
#ifdef Q_OS_WIN
    return QStringLiteral("%appPath\\utils\\wren-uploader-serial\\") + name + QStringLiteral(".exe");
#else
    return QStringLiteral("%appPath/utils/wren-uploader-serial/") + name;
#endif
}

QString uploaderWorkingDirectory()
{
#ifdef Q_OS_WIN
    return QStringLiteral("%appPath\\utils\\wren-uploader-serial");
#else
    return QStringLiteral("%appPath/utils/wren-uploader-serial");
#endif
}

} // namespace FirmwareRecipes
