#pragma once

// A Qt file dialog whose side panel lists places of its own, wide enough for their names. Qt's
// dialog writes its side panel (the places and the panel's width) into the user's Qt settings when
// it goes, and every later file dialog, of this program or of another Qt program, opens with that
// panel: the applications folders of "Choose Application…" would stand in the HAR save dialog.
// This one puts the panel it found back before it goes.

#include <QFileDialog>
#include <QList>
#include <QUrl>

namespace tardigon {

class PlacesFileDialog : public QFileDialog {
public:
    PlacesFileDialog(QWidget* parent, const QString& caption, const QList<QUrl>& places);
    ~PlacesFileDialog() override;

    // Qt's own places: the computer (the file systems) and the home folder.
    static QList<QUrl> computerAndHome();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QList<QUrl> sharedPlaces_;
    int sharedPanelWidth_ = -1;
    bool fitted_ = false;
};

} // namespace tardigon
