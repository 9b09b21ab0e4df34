/*
 * Turns the [Transfer] section into a TransferSecurity value, reading the file afresh through
 * SettingsStore on each call.
 */
#include "config/TransferSecurity.h"

#include "config/Settings.h"

#include <QDir>
#include <QFileInfo>

namespace kestrelon {

TransferSecurity ReadTransferSecurity(const SettingsStore &settings) {
    const QString section = QStringLiteral("Transfer");
    TransferSecurity s;
    const QString secure =
        settings.ReadString(section, QStringLiteral("Secure"), QString()).trimmed();
    int64_t number = 0;
    // Text that parses as zero, such as "00" or "$0", stays plain; "yes" fails to parse and so
    // gives TLS.
    s.Secure = !secure.isEmpty() && !(ParseIntegerText(secure, number) && number == 0);
    const QString caFile =
        settings.ReadString(section, QStringLiteral("CAFile"), QString()).trimmed();
    if (!caFile.isEmpty())
        s.CAFile =
            QDir::cleanPath(QFileInfo(settings.FilePath()).absoluteDir().absoluteFilePath(caFile));
    return s;
}

}  // namespace kestrelon
