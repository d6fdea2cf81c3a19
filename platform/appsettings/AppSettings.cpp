/*
 * Hands out a new settings object on each call, owned by the caller.
 */
#include "appsettings/AppSettings.h"

#include <QSettings>

namespace AppSettings {

std::unique_ptr<QSettings> open()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Balvik"), QStringLiteral("Quarn3"));
}

}
