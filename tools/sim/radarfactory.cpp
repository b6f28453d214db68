#include "radarfactory.h"

#include "firmwareimage.h"

#include <QString>

namespace RadarFactory {

namespace {

const int hardwareRecordMinSize = 24;

} // namespace

QMap<int, QByteArray> images()
{
    // Small images, each with its own content and program info, so that the
    // account at the end tells factory images and new ones apart.
    static const char *const names[] = {"bootloader", "freertos", "core0", "core1",
                                        "initnm",     "preloader", "core0 entry", "core1 entry"};
    QMap<int, QByteArray> map;
    for (int id = 0; id < hardwareRecordId; ++id) {
        FirmwareImageLayout layout;
        layout.bodySize = 1024 + 256 * id;
        layout.programInfo = QStringLiteral("%1 0.9 factory").arg(QLatin1String(names[id])).toUtf8();
        layout.seed = quint32(1000 + id);
        map.insert(id, FirmwareImage::build(layout));
    }
    map.insert(hardwareRecordId, hardwareRecord());
    return map;
}

QByteArray hardwareRecord()
{
    QByteArray record("Vexor-57.01 0203 000045");
    record.append(QByteArray(qMax(0, hardwareRecordMinSize - record.size()), '\0'));
    return record;
}

QList<QByteArray> restartCommands()
{
    return {QByteArray::fromHex("FFFFFFFFAABACADA04F20800000000810000007FADBDCDDD"),
            QByteArray::fromHex("FFFFFFFFAAABACAD03F208000000008100000078DADBDCDD")};
}

} // namespace RadarFactory
