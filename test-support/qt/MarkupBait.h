#pragma once

// Outside text that would turn into a heading, a live link and a picture loaded from the disk if
// a label, an alert or a tooltip laid it out as markup, and the checks that it was shown as its
// own characters.

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

class QWidget;

namespace tardigon::qttest {

class MarkupBait {
public:
    // Writes a real picture into a private folder and watches it for being opened.
    MarkupBait();
    ~MarkupBait();
    MarkupBait(const MarkupBait&) = delete;
    MarkupBait& operator=(const MarkupBait&) = delete;

    // `<h1>BIG</h1><img src="file:///…/picture.png"><a href="https://example.com">click</a>`.
    QString markup() const;
    // The same with its entities as a page would write them: `&lt;h1&gt;Phone&lt;/h1&gt; &amp;`.
    static QString entities();
    // True once anything opened the picture since the bait was made.
    bool pictureOpened();

private:
    std::string folder_;
    int inotify_ = -1;
    bool opened_ = false;
};

// The labels under `root` that lay out text as markup (rich text, or automatic text that looks
// like markup), described by their text. Empty when every label shows its characters.
std::vector<std::string> labelsShowingMarkup(const QWidget* root);
// True when a plain-text label under `root` shows `text` (among other characters).
bool plainLabelShows(const QWidget* root, const QString& text);
// What a tooltip shows: QToolTip guesses the format from the text as QLabel does.
QString shownToolTip(const QString& tip);

} // namespace tardigon::qttest
