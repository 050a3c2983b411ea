#include "qt/MarkupBait.h"

#include <QImage>
#include <QLabel>
#include <QTextDocument>
#include <QWidget>

#include <filesystem>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tardigon::qttest {

MarkupBait::MarkupBait() {
    // Lower case throughout: links lower-case the command that carries the markup.
    static int made = 0;
    folder_ = "/tmp/markup-bait-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    std::filesystem::remove_all(folder_);
    EXPECT_TRUE(std::filesystem::create_directories(folder_)) << folder_;
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(Qt::red);
    EXPECT_TRUE(picture.save(QString::fromStdString(folder_ + "/picture.png")));
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(inotify_, 0);
    EXPECT_GE(inotify_add_watch(inotify_, (folder_ + "/picture.png").c_str(), IN_OPEN | IN_ACCESS),
              0);
}

MarkupBait::~MarkupBait() {
    if (inotify_ >= 0)
        ::close(inotify_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

QString MarkupBait::markup() const {
    return QStringLiteral("<h1>BIG</h1><img src=\"file://%1/picture.png\">"
                          "<a href=\"https://example.com\">click</a>")
        .arg(QString::fromStdString(folder_));
}

QString MarkupBait::entities() {
    return QStringLiteral("&lt;h1&gt;Phone&lt;/h1&gt; &amp; co");
}

bool MarkupBait::pictureOpened() {
    alignas(inotify_event) char buffer[4096];
    while (inotify_ >= 0 && ::read(inotify_, buffer, sizeof buffer) > 0)
        opened_ = true;
    return opened_;
}

std::vector<std::string> labelsShowingMarkup(const QWidget* root) {
    std::vector<std::string> found;
    QList<QLabel*> labels = root->findChildren<QLabel*>();
    if (auto* self = qobject_cast<QLabel*>(const_cast<QWidget*>(root)))
        labels.prepend(self);
    for (const QLabel* label : labels) {
        const Qt::TextFormat format = label->textFormat();
        if (format == Qt::RichText ||
            (format == Qt::AutoText && Qt::mightBeRichText(label->text())))
            found.push_back(label->text().toStdString());
    }
    return found;
}

bool plainLabelShows(const QWidget* root, const QString& text) {
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (label->textFormat() == Qt::PlainText && label->text().contains(text))
            return true;
    }
    return false;
}

QString shownToolTip(const QString& tip) {
    QTextDocument document;
    if (Qt::mightBeRichText(tip))
        document.setHtml(tip);
    else
        document.setPlainText(tip);
    return document.toPlainText();
}

} // namespace tardigon::qttest
