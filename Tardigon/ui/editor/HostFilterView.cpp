#include "ui/editor/HostFilterView.h"
#include "ui/common/Accessibility.h"

#include "ui/common/ViewHelpers.h"
#include "ui/editor/EditorControls.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScopedValueRollback>
#include <QStringListModel>
#include <QWheelEvent>

namespace tardigon {

namespace {

// A pop-up that tells whether its choice was made by browsing it closed (arrow keys, typed
// letters, the wheel) rather than picked from its open list.
class BrowsablePopUp : public QComboBox {
public:
    using QComboBox::QComboBox;
    bool isBrowsing() const { return browsing_; }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        QScopedValueRollback<bool> browsing(browsing_, true);
        QComboBox::keyPressEvent(event);
    }
    void wheelEvent(QWheelEvent* event) override {
        QScopedValueRollback<bool> browsing(browsing_, true);
        QComboBox::wheelEvent(event);
    }

private:
    bool browsing_ = false;
};

} // namespace

HostFilterView::HostFilterView(QWidget* parent) : FlippedView(parent) {
    popUp_ = new BrowsablePopUp(this);
    for (HostFilterModel::Item item : HostFilterModel::allItems)
        popUp_->addItem(QString::fromUtf8(HostFilterModel::title(item)));
    popUp_->setAccessibleName(QStringLiteral("Hosts"));
    connect(popUp_, &QComboBox::activated, this, [this](int index) { kindChanged(index); });

    tokenField_ = new QLineEdit(this);
    setFieldHint(tokenField_, QStringLiteral("example.com, api.example.org"));
    tokenField_->setAccessibleName(QStringLiteral("Host names"));
    connect(tokenField_, &QLineEdit::textEdited, this, [this] {
        tokensChanged();
        offerCompletions();
    });
    connect(tokenField_, &QLineEdit::editingFinished, this, [this] { tokensChanged(); });

    // The completer works on the token under the cursor, not the whole text, and the view
    // filters the candidates itself.
    completionModel_ = new QStringListModel(this);
    completer_ = new QCompleter(completionModel_, this);
    completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    completer_->setWidget(tokenField_);
    connect(completer_, qOverload<const QString&>(&QCompleter::activated), this,
            [this](const QString& completion) { insertCompletion(completion); });

    helpLabel_ = wrappingLabel(QStringLiteral("Domains include their subdomains: example.com "
                                              "covers api.example.com."),
                               11, SemanticColor::secondaryLabel, this);
    updateVisibility();
}

void HostFilterView::show(const std::optional<HostFilter>& filter) {
    model_.show(filter);
    showTokens();
    popUp_->setCurrentIndex(static_cast<int>(model_.selected));
    updateVisibility();
}

void HostFilterView::addHost(const std::string& host, HostFilter::Mode mode) {
    model_.addHost(host, mode);
    popUp_->setCurrentIndex(static_cast<int>(model_.selected));
    showTokens();
    updateVisibility();
    emitChange();
}

void HostFilterView::showTokens() {
    QStringList tokens;
    for (const std::string& pattern : model_.patterns)
        tokens.push_back(QString::fromStdString(pattern));
    tokenField_->setText(tokens.join(QStringLiteral(", ")));
}

void HostFilterView::kindChanged(int index) {
    if (index < 0 || index >= static_cast<int>(HostFilterModel::allItems.size()))
        return;
    model_.selected = HostFilterModel::allItems[static_cast<std::size_t>(index)];
    updateVisibility();
    // A choice picked from the list sends the typing on to the hosts; one reached by browsing
    // with the arrows leaves the keys on the pop-up, so the next arrow still browses.
    const bool browsing = static_cast<BrowsablePopUp*>(popUp_)->isBrowsing();
    if (model_.showsTokens() && window()->isVisible() && !browsing)
        tokenField_->setFocus();
    emitChange();
}

void HostFilterView::tokensChanged() {
    model_.patterns = hostTokens(tokenField_->text().toStdString());
    emitChange();
}

void HostFilterView::emitChange() {
    if (onChange)
        onChange(model_.reportedFilter());
}

void HostFilterView::updateVisibility() {
    const bool shows = model_.showsTokens();
    tokenField_->setVisible(shows);
    helpLabel_->setVisible(shows);
    setNeedsLayoutUpwards(this);
}

std::vector<std::string> HostFilterView::completions(const std::string& substring) const {
    return hostCompletions(substring, suggestions ? suggestions() : std::vector<std::string>{});
}

void HostFilterView::offerCompletions() {
    const std::string before =
        tokenField_->text().left(tokenField_->cursorPosition()).toStdString();
    const std::string token = before.substr(tokenStart(before, before.size()));
    QStringList offered;
    for (const std::string& host : completions(token))
        offered.push_back(QString::fromStdString(host));
    completionModel_->setStringList(offered);
    if (offered.isEmpty())
        completer_->popup()->hide();
    else
        completer_->complete();
}

void HostFilterView::insertCompletion(const QString& completion) {
    const QString text = tokenField_->text();
    const int cursor = tokenField_->cursorPosition();
    const std::string before = text.left(cursor).toStdString();
    const int start = static_cast<int>(
        QString::fromStdString(before.substr(0, tokenStart(before, before.size()))).size());
    tokenField_->setText(text.left(start) + completion + text.mid(cursor));
    tokenField_->setCursorPosition(start + static_cast<int>(completion.size()));
    tokensChanged();
}

double HostFilterView::heightForWidth(double width) const {
    return model_.height(wrappedHeight(helpLabel_, width));
}

void HostFilterView::layoutSubviews() {
    FlippedView::layoutSubviews();
    const double width = this->width();
    popUp_->setGeometry(0, 0, 200, 25);
    tokenField_->setGeometry(0, 33, static_cast<int>(width), 24);
    helpLabel_->setGeometry(QRectF(0, 63, width, wrappedHeight(helpLabel_, width)).toRect());
}

} // namespace tardigon
