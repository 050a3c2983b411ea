#include "ui/common/ViewHelpers.h"

#include "ui/common/Symbols.h"
#include "ui/common/Theme.h"
#include "viewmodels/common/DesktopEntry.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QStandardPaths>

#include <cmath>

namespace tardigon {

QColor sectionFill() {
    return Theme::shared().color(SemanticColor::sectionFill);
}

QColor tileFill() {
    return Theme::shared().color(SemanticColor::tileFill);
}

double wrappedHeight(const QLabel* label, double width) {
    if (label->text().isEmpty() || width < 1)
        return 16;
    return std::ceil(
        static_cast<double>(label->heightForWidth(static_cast<int>(std::floor(width)))));
}

namespace {

QIcon genericAppIcon() {
    QIcon themed = QIcon::fromTheme(QStringLiteral("application-x-executable"));
    if (!themed.isNull())
        return themed;
    return QIcon(QStringLiteral(":/icons/generic-app.svg"));
}

} // namespace

QIcon appIcon(const QString& identifier) {
    const std::string id = identifier.toStdString();
    if (isSafeDesktopId(id)) {
        const QString path = QStandardPaths::locate(QStandardPaths::ApplicationsLocation,
                                                    identifier + QStringLiteral(".desktop"));
        QFile file(path);
        if (!path.isEmpty() && file.size() <= 1 << 20 && file.open(QIODevice::ReadOnly)) {
            if (auto icon = desktopEntryIcon(file.readAll().toStdString())) {
                const QString name = QString::fromStdString(*icon);
                if (QFileInfo(name).isAbsolute()) {
                    if (QFileInfo(name).isFile())
                        return QIcon(name);
                } else if (QIcon themed = QIcon::fromTheme(name); !themed.isNull()) {
                    return themed;
                }
            }
        }
    }
    return genericAppIcon();
}

} // namespace tardigon
