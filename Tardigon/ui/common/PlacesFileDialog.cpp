#include "ui/common/PlacesFileDialog.h"

#include <QDir>
#include <QListView>
#include <QScrollBar>
#include <QSplitter>

#include <algorithm>

namespace tardigon {

namespace {

// The splitter between the side panel and the file list of Qt's own dialog (none in a native one).
QSplitter* panelSplitter(QFileDialog* dialog) {
    auto* splitter = dialog->findChild<QSplitter*>(QStringLiteral("splitter"));
    return splitter && splitter->count() == 2 ? splitter : nullptr;
}

// Moves the split so that the side panel is `width` wide, the file list taking the rest.
void setPanelWidth(QSplitter* splitter, int width) {
    const QList<int> sizes = splitter->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    if (total > width)
        splitter->setSizes({width, total - width});
}

} // namespace

PlacesFileDialog::PlacesFileDialog(QWidget* parent, const QString& caption,
                                   const QList<QUrl>& places)
    : QFileDialog(parent, caption) {
    // As Qt read them from the user's settings (its own two places where there are none).
    sharedPlaces_ = sidebarUrls();
    if (QSplitter* splitter = panelSplitter(this))
        sharedPanelWidth_ = splitter->sizes().value(0, -1);
    setSidebarUrls(places);
}

PlacesFileDialog::~PlacesFileDialog() {
    // Before QFileDialog's destructor saves the panel to the user's settings.
    setSidebarUrls(sharedPlaces_);
    if (QSplitter* splitter = panelSplitter(this); splitter && sharedPanelWidth_ > 0)
        setPanelWidth(splitter, sharedPanelWidth_);
}

QList<QUrl> PlacesFileDialog::computerAndHome() {
    return {QUrl(QStringLiteral("file:")), QUrl::fromLocalFile(QDir::homePath())};
}

void PlacesFileDialog::showEvent(QShowEvent* event) {
    QFileDialog::showEvent(event);
    if (fitted_)
        return;
    fitted_ = true;
    // Qt's panel is as narrow as it was last left, which clips "Computer" behind a scroll bar.
    QSplitter* splitter = panelSplitter(this);
    auto* panel = findChild<QListView*>(QStringLiteral("sidebar"));
    if (!splitter || !panel)
        return;
    const int names = panel->sizeHintForColumn(0) + 2 * panel->frameWidth() + 8;
    const int wanted = std::min(names, splitter->width() / 3);
    if (splitter->sizes().value(0) < wanted)
        setPanelWidth(splitter, wanted);
}

} // namespace tardigon
