#include "ui/connections/ConnectionViewHelpers.h"

#include "ui/common/SafeText.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"
#include "viewmodels/connections/ConnectionListState.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QToolButton>
#include <QWidget>

namespace tardigon {

QFont activityCellFont() {
    return Theme::systemFont(12);
}

QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void place(QWidget* widget, const Rect& rect) {
    widget->setGeometry(toQRectF(rect).toRect());
}

QToolButton* makeLinkButton(const QString& title, const QString& toolTip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setText(title);
    button->setFont(Theme::systemFont(12));
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(safeToolTip(toolTip));
    auto tint = [button] {
        QColor link = Theme::shared().color(SemanticColor::systemBlue);
        QPalette palette = button->palette();
        palette.setColor(QPalette::ButtonText, link);
        palette.setColor(QPalette::WindowText, link);
        button->setPalette(palette);
    };
    tint();
    QObject::connect(&Theme::shared(), &Theme::appearanceChanged, button, tint);
    return button;
}

QToolButton* makeProgramProbeLink(QWidget* parent) {
    auto* link =
        makeLinkButton(qText(programProbeLinkTitle), qText(probeSettingLinkToolTip), parent);
    link->setObjectName(QStringLiteral("programProbeLink"));
    return link;
}

void copyProbeSetting(const std::optional<std::string>& path, QWidget* from) {
    QWidget* window = from->window();
    QMessageBox* box = nullptr;
    if (path) {
        QGuiApplication::clipboard()->setText(
            QString::fromStdString(probeEnvironmentSetting(*path)));
        box = plainMessageBox(
            QMessageBox::Information, QStringLiteral("Tardigon"), qText(probeSettingCopiedTitle),
            QString::fromStdString(probeSettingExplanation(*path)), QMessageBox::Ok, window);
    } else {
        // A click that does nothing would leave the user guessing.
        box = plainMessageBox(QMessageBox::Warning, QStringLiteral("Tardigon"),
                              qText(probeLibraryMissingTitle),
                              qText(probeLibraryMissingExplanation), QMessageBox::Ok, window);
    }
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(window != from ? Qt::WindowModal : Qt::ApplicationModal);
    box->open();
}

} // namespace tardigon
