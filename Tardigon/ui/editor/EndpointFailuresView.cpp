#include "ui/editor/EndpointFailuresView.h"
#include "ui/common/Accessibility.h"

#include "ui/common/ElidedLabel.h"
#include "ui/common/FocusOrder.h"
#include "ui/common/PopUpLists.h"
#include "ui/common/SafeText.h"
#include "ui/common/Symbols.h"
#include "ui/common/ViewHelpers.h"
#include "ui/editor/EditorControls.h"
#include "ui/editor/MockEditorController.h"
#include "viewmodels/editor/EndpointListModel.h"
#include "viewmodels/editor/MockEditorModel.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

namespace tardigon {

namespace {

QToolButton* rowButton(const QString& symbol, const QString& name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(symbolIcon(symbol, 14, QFont::Normal,
                               Theme::shared().color(SemanticColor::secondaryLabel)));
    button->setIconSize(QSize(16, 16));
    button->setAccessibleName(name);
    button->setCursor(Qt::ArrowCursor);
    // The style shows a focused borderless tool button by a faint tint at most, which the
    // symbol covers: the keys' place needs the ring.
    attachFocusRing(button);
    return button;
}

QPushButton* endpointListButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    QFont font = button->font();
    font.setPixelSize(11);
    button->setFont(font);
    button->setAutoDefault(false);
    return button;
}

} // namespace

EndpointFailuresView::EndpointFailuresView(QWidget* parent) : FlippedView(parent) {
    titleLabel_ =
        lineLabel(QStringLiteral("Endpoints"), 12, QFont::DemiBold, SemanticColor::label, this);
    helpLabel_ = wrappingLabel(
        QStringLiteral("Fail, slow down or mock matching requests inside monitored simulator "
                       "apps, while the rest of the host keeps working. Right-click a request to "
                       "add one, or to mock its real response."),
        11, SemanticColor::secondaryLabel, this);
    addButton_ = endpointListButton(QStringLiteral("Fail Endpoint\u2026"), this);
    addMockButton_ = endpointListButton(QStringLiteral("Mock Response\u2026"), this);
    connect(addButton_, &QPushButton::clicked, this, [this] { addFailure(); });
    connect(addMockButton_, &QPushButton::clicked, this, [this] { addMock(); });
    // The row symbols are tinted when drawn; a switch of appearance redraws them.
    connect(&Theme::shared(), &Theme::appearanceChanged, this, [this] { show(failures_); });
}

void EndpointFailuresView::show(const std::vector<EndpointFailure>& failures) {
    failures_ = failures;
    for (Row& row : rows_)
        row.view->deleteLater();
    rows_.clear();
    for (std::size_t i = 0; i < failures_.size(); ++i)
        rows_.push_back(makeRow(static_cast<int>(i), failures_[i]));
    // The rows are made after the buttons below them: Tab goes through them first.
    QWidget* previous = nullptr;
    for (const Row& row : rows_)
        for (QWidget* control :
             {static_cast<QWidget*>(row.remove), static_cast<QWidget*>(row.edit)}) {
            if (control->isHidden())
                continue;
            if (previous)
                setTabOrder(previous, control);
            previous = control;
        }
    if (previous) {
        setTabOrder(previous, addButton_);
        setTabOrder(addButton_, addMockButton_);
    }
    setNeedsLayoutUpwards(this);
}

EndpointFailuresView::Row EndpointFailuresView::makeRow(int index, const EndpointFailure& failure) {
    const EndpointRow model = endpointRow(failure);
    Row row;
    row.view = new FlippedView(this);
    row.pattern = lineLabel(QString::fromStdString(model.pattern), 12, QFont::Normal,
                            SemanticColor::label, row.view);
    row.pattern->setFont(Theme::monospacedFont(12));
    setSafeToolTip(row.pattern, QString::fromStdString(model.pattern));
    row.kind = lineLabel(QString::fromStdString(model.kindTitle), 12, QFont::Normal,
                         model.isMock ? SemanticColor::systemPurple : SemanticColor::systemOrange,
                         row.view);
    row.kind->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row.remove = rowButton(QStringLiteral("minus.circle.fill"), QStringLiteral("Remove"), row.view);
    setSafeToolTip(row.remove, QString::fromStdString(model.removeToolTip));
    connect(row.remove, &QToolButton::clicked, this, [this, index] { removeFailure(index); });
    row.edit = rowButton(QStringLiteral("pencil.circle"), QStringLiteral("Edit"), row.view);
    row.edit->setToolTip(QStringLiteral("Edit the mocked response"));
    row.edit->setVisible(model.isMock);
    connect(row.edit, &QToolButton::clicked, this, [this, index] { editMock(index); });
    row.view->show();
    return row;
}

void EndpointFailuresView::commit(std::vector<EndpointFailure> failures) {
    show(failures);
    if (onChange)
        onChange(failures_);
}

void EndpointFailuresView::removeFailure(int index) {
    std::vector<EndpointFailure> failures = failures_;
    if (removeEndpoint(failures, index))
        commit(std::move(failures));
}

void EndpointFailuresView::addFailure() {
    const QString example = QString::fromUtf8(examplePattern);
    auto* alert = plainMessageBox(
        QMessageBox::NoIcon, QStringLiteral("Fail an endpoint"), QStringLiteral("Fail an endpoint"),
        QStringLiteral("Requests whose URL contains the pattern fail, like \u201C") + example +
            QStringLiteral("\u201D. Use * to match anything and ? to match one character."),
        QMessageBox::NoButton, windowForSheets(this));
    QPushButton* add = alert->addButton(QStringLiteral("Add"), QMessageBox::AcceptRole);
    alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert->setDefaultButton(add);

    // The pattern field and the kind menu go into the box's grid, below its texts.
    auto* accessory = new FlippedView(alert);
    accessory->setFixedSize(340, 58);
    auto* patternField = new QLineEdit(accessory);
    setFieldHint(patternField, example);
    patternField->setAccessibleName(QStringLiteral("Pattern"));
    patternField->setGeometry(0, 0, 340, 24);
    auto* kindMenu = new QComboBox(accessory);
    for (const std::string& title : failureChoiceTitles())
        kindMenu->addItem(QString::fromStdString(title));
    kindMenu->setAccessibleName(QStringLiteral("Failure"));
    kindMenu->setGeometry(0, 32, 220, 25);
    closeOnlyTheListOnEscape(kindMenu);
    // The box lays out its texts above its buttons; the accessory goes between them.
    auto* grid = qobject_cast<QGridLayout*>(alert->layout());
    auto* buttons = alert->findChild<QDialogButtonBox*>();
    if (grid && buttons) {
        grid->removeWidget(buttons);
        const int row = grid->rowCount();
        grid->addWidget(accessory, row, 1, 1, 1);
        grid->addWidget(buttons, row + 1, 0, 1, grid->columnCount());
    }

    QPointer<EndpointFailuresView> self(this);
    connect(alert, &QMessageBox::finished, alert, [=] {
        alert->deleteLater();
        if (!self || alert->clickedButton() != add)
            return;
        auto chosen = chosenFailure(patternField->text().toStdString(), kindMenu->currentIndex());
        if (!chosen)
            return;
        std::vector<EndpointFailure> failures = self->failures_;
        failures.push_back(std::move(*chosen));
        self->commit(std::move(failures));
    });
    alert->setWindowModality(alert->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    alert->open();
    // Last, so that what the user types goes into the pattern: setting the box's modality hands
    // the focus to its default button ("Add"), taking it from a field focused before.
    patternField->setFocus(Qt::OtherFocusReason);
}

void EndpointFailuresView::addMock() {
    QWidget* window = windowForSheets(this);
    if (!window)
        return;
    QPointer<EndpointFailuresView> self(this);
    auto appended = [self](const EndpointFailure& saved) {
        std::vector<EndpointFailure> failures =
            self ? self->failures_ : std::vector<EndpointFailure>{};
        failures.push_back(saved);
        return failures;
    };
    MockEditorController::present(
        newMockEntry(), window,
        [self, appended](const EndpointFailure& saved) {
            if (self)
                self->commit(appended(saved));
        },
        [appended](const EndpointFailure& saved) { return endpointListProblem(appended(saved)); });
}

void EndpointFailuresView::editMock(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= failures_.size())
        return;
    QWidget* window = windowForSheets(this);
    if (!window)
        return;
    QPointer<EndpointFailuresView> self(this);
    // Matched by id when it comes back: the list may have changed while the editor was open.
    MockEditorController::present(
        failures_[static_cast<std::size_t>(index)], window,
        [self](const EndpointFailure& saved) {
            if (!self)
                return;
            std::vector<EndpointFailure> failures = self->failures_;
            if (replaceEndpoint(failures, saved))
                self->commit(std::move(failures));
        },
        [self](const EndpointFailure& saved) {
            std::vector<EndpointFailure> failures =
                self ? self->failures_ : std::vector<EndpointFailure>{};
            replaceEndpoint(failures, saved);
            return endpointListProblem(failures);
        });
}

double EndpointFailuresView::contentHeight(double width) const {
    const EndpointListLayout layout =
        endpointListLayout(width, wrappedHeight(helpLabel_, width), static_cast<int>(rows_.size()));
    return layout.buttonsY + addButton_->sizeHint().height();
}

void EndpointFailuresView::layoutSubviews() {
    FlippedView::layoutSubviews();
    const double width = this->width();
    const EndpointListLayout layout =
        endpointListLayout(width, wrappedHeight(helpLabel_, width), static_cast<int>(rows_.size()));
    titleLabel_->setGeometry(toQRectF(layout.title).toRect());
    helpLabel_->setGeometry(toQRectF(layout.help).toRect());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const EndpointListLayout::Row& frames = layout.rows[i];
        rows_[i].view->setGeometry(toQRectF(frames.frame).toRect());
        rows_[i].remove->setGeometry(toQRectF(frames.remove).toRect());
        rows_[i].pattern->setGeometry(toQRectF(frames.pattern).toRect());
        rows_[i].kind->setGeometry(toQRectF(frames.kind).toRect());
        rows_[i].edit->setGeometry(toQRectF(frames.edit).toRect());
    }
    const QSize add = addButton_->sizeHint();
    const QSize mock = addMockButton_->sizeHint();
    addButton_->setGeometry(0, static_cast<int>(layout.buttonsY), add.width(), add.height());
    addMockButton_->setGeometry(add.width() + 8, static_cast<int>(layout.buttonsY), mock.width(),
                                mock.height());
}

} // namespace tardigon
