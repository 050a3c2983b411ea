#pragma once

#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>

namespace tardigon {

// The shared body of the windows that are not built yet: a titled window with one line that
// says what will be here. Closing it only hides it, like the windows it stands for.
class StandInWindow : public QWidget {
public:
    StandInWindow(const QString& title, const QString& text, QWidget* parent = nullptr)
        : QWidget(parent, Qt::Window) {
        setWindowTitle(title);
        auto* layout = new QVBoxLayout(this);
        auto* label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    std::function<void()> onClose;

protected:
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (onClose)
            onClose();
    }
};

} // namespace tardigon
