#pragma once

#include <QString>
#include <QWidget>

namespace tardigon {

// Tells a screen reader of a change that happens where the keys are not (the extension's daemon
// going, or coming back): a notification of the window that shows for each text told, which
// readers speak as it shows, whatever has the keys. It draws nothing, takes no clicks and no
// keys, and sits in a corner of its window, above the other children.
class Announcement : public QWidget {
public:
    explicit Announcement(QWidget* window);

    // Tells `text` (plain text) once.
    void announce(const QString& text);
    // What was told last; empty: nothing yet.
    QString lastText() const { return accessibleName(); }
};

} // namespace tardigon
