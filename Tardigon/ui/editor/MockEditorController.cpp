#include "ui/editor/MockEditorController.h"
#include "ui/common/Accessibility.h"

#include "ui/common/ElidedLabel.h"
#include "ui/common/FlippedView.h"
#include "ui/common/SafeText.h"
#include "ui/common/ViewHelpers.h"
#include "ui/editor/EditorControls.h"
#include "viewmodels/editor/MockEditorModel.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tardigon {

namespace {

std::vector<MockEditorController*>& editors() {
    static std::vector<MockEditorController*> list;
    return list;
}

QString qstr(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

MockEditorController* MockEditorController::present(const EndpointFailure& initial, QWidget* window,
                                                    Completion completion, Check check) {
    auto* editor = new MockEditorController(initial, window ? window->window() : nullptr);
    editor->completion = std::move(completion);
    editor->check = std::move(check);
    editors().push_back(editor);
    QObject::connect(editor, &QDialog::finished, editor, [editor] {
        std::erase(editors(), editor);
        editor->deleteLater();
    });
    editor->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    editor->open();
    return editor;
}

const std::vector<MockEditorController*>& MockEditorController::openEditors() {
    return editors();
}

MockEditorController::MockEditorController(const EndpointFailure& initial, QWidget* parent)
    : QDialog(parent), failure_(initial) {
    setWindowTitle(QStringLiteral("Mock a Response"));
    resize(560, 520);
    setMinimumSize(460, 380);
    buildContent();
}

MockEditorController::~MockEditorController() {
    std::erase(editors(), this);
}

void MockEditorController::buildContent() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    content_ = new FlippedView(this);
    outer->addWidget(content_);

    const MockEditorTexts texts = mockEditorTexts(failure_);

    titleLabel_ = lineLabel(QStringLiteral("Mock a Response"), 15, QFont::DemiBold,
                            SemanticColor::label, content_);
    helpLabel_ = wrappingLabel(
        QStringLiteral("Matching requests get this response straight away (or after the delay), "
                       "and the server is never asked. Works in simulator apps with request "
                       "monitoring on."),
        11, SemanticColor::secondaryLabel, content_);

    patternField_ = new QLineEdit(qstr(texts.pattern), content_);
    setFieldHint(patternField_, QStringLiteral("api.example.com/v1/users"));
    patternField_->setFont(Theme::monospacedFont(12));
    patternField_->setToolTip(QStringLiteral("Requests whose URL contains this get the mock. Use "
                                             "* for any text and ? for one character."));
    patternField_->setAccessibleName(QStringLiteral("URL"));

    statusField_ = new QLineEdit(qstr(texts.status), content_);
    setFieldHint(statusField_, QStringLiteral("200"));
    statusField_->setAccessibleName(QStringLiteral("Status"));

    delayField_ = new QLineEdit(qstr(texts.delay), content_);
    setFieldHint(delayField_, QStringLiteral("0"));
    delayField_->setAccessibleName(QStringLiteral("Delay (s)"));

    contentTypeField_ = new QLineEdit(qstr(texts.contentType), content_);
    setFieldHint(contentTypeField_, QStringLiteral("application/json"));
    contentTypeField_->setAccessibleName(QStringLiteral("Content type"));

    bodyView_ = new QPlainTextEdit(content_);
    bodyView_->setPlainText(qstr(texts.body));
    bodyView_->setFont(Theme::monospacedFont(12));
    bodyView_->setUndoRedoEnabled(true);
    // Tab moves on to the buttons, as everywhere else; a body rarely needs a tab character.
    bodyView_->setTabChangesFocus(true);
    bodyView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    bodyView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    bodyView_->document()->setDocumentMargin(6);
    bodyView_->setAccessibleName(QStringLiteral("Body"));
    connect(bodyView_, &QPlainTextEdit::textChanged, this, [this] { updateValidity(); });

    formatButton_ = new QPushButton(QStringLiteral("Format JSON"), content_);
    QFont small = formatButton_->font();
    small.setPixelSize(11);
    formatButton_->setFont(small);
    formatButton_->setAutoDefault(false);
    connect(formatButton_, &QPushButton::clicked, this, [this] { formatJSON(); });

    validityLabel_ = lineLabel({}, 11, QFont::Normal, SemanticColor::secondaryLabel, content_);

    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), content_);
    cancelButton_->setAutoDefault(false);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
    saveButton_ = new QPushButton(QStringLiteral("Save Mock"), content_);
    saveButton_->setDefault(true);
    connect(saveButton_, &QPushButton::clicked, this, [this] { saveMock(); });

    // Why a save was refused: beside the buttons, over as many lines as it needs.
    problemLabel_ = wrappingLabel({}, 11, SemanticColor::systemRed, content_);

    for (const char* name : {"URL", "Status", "Delay (s)", "Content type", "Body"})
        fieldLabels_.push_back(lineLabel(QString::fromUtf8(name), 12, QFont::Normal,
                                         SemanticColor::secondaryLabel, content_));

    // Tab as laid out: "Format JSON" sits above the body, on the row of its label.
    setTabOrder(contentTypeField_, formatButton_);
    setTabOrder(formatButton_, bodyView_);
    setTabOrder(bodyView_, cancelButton_);
    setTabOrder(cancelButton_, saveButton_);

    content_->onLayout = [this](const QRectF& bounds) { placeContent(bounds); };
    updateValidity();
}

void MockEditorController::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (failure_.pattern.empty())
        patternField_->setFocus();
    else
        bodyView_->setFocus();
}

void MockEditorController::placeContent(const QRectF& bounds) {
    const double b = bounds.width();
    const double h = bounds.height();
    const double w = b - 40;
    auto place = [](QWidget* widget, double x, double y, double width, double height) {
        widget->setGeometry(QRectF(x, y, std::max(0.0, width), std::max(0.0, height)).toRect());
    };
    place(titleLabel_, 20, 18, w, 20);
    const double help = wrappedHeight(helpLabel_, w);
    place(helpLabel_, 20, 42, w, help);

    double y = 56 + help;
    place(fieldLabels_[0], 20, y + 3, 90, 16);
    place(patternField_, 118, y, w - 98, 22);
    y += 30;
    place(fieldLabels_[1], 20, y + 3, 90, 16);
    place(statusField_, 118, y, 70, 22);
    place(fieldLabels_[2], 208, y + 3, 70, 16);
    place(delayField_, 278, y, 60, 22);
    y += 30;
    place(fieldLabels_[3], 20, y + 3, 90, 16);
    place(contentTypeField_, 118, y, w - 98, 22);
    y += 32;
    place(fieldLabels_[4], 20, y, 90, 16);
    const QSize format = formatButton_->sizeHint();
    place(formatButton_, b - 20 - format.width(), y - 4, format.width(), format.height());
    place(validityLabel_, 118, y, w - 106 - format.width(), 16);
    place(bodyView_, 20, y + 22, w, std::max(80.0, h - (y + 22) - 52));

    const QSize save = saveButton_->sizeHint();
    const QSize cancelSize = cancelButton_->sizeHint();
    const double saveWidth = std::max(96, save.width());
    const double cancelWidth = std::max(80, cancelSize.width());
    place(saveButton_, b - 20 - saveWidth, h - 14 - save.height(), saveWidth, save.height());
    place(cancelButton_, b - 20 - saveWidth - 10 - cancelWidth, h - 14 - cancelSize.height(),
          cancelWidth, cancelSize.height());
    const double problemWidth = b - 20 - saveWidth - 10 - cancelWidth - 16 - 20;
    const double problemHeight = std::min(46.0, wrappedHeight(problemLabel_, problemWidth));
    place(problemLabel_, 20, h - 4 - 23 - problemHeight / 2, problemWidth, problemHeight);
}

void MockEditorController::updateValidity() {
    const BodyValidity validity = bodyValidity(contentTypeField_->text().toStdString(),
                                               bodyView_->toPlainText().toStdString());
    validityLabel_->setText(QString::fromUtf8(validityText(validity)));
    validityLabel_->setTextColor(validity == BodyValidity::valid ? SemanticColor::systemGreen
                                                                 : SemanticColor::systemOrange);
}

void MockEditorController::formatJSON() {
    const auto pretty = formattedJSON(bodyView_->toPlainText().toStdString());
    if (!pretty) {
        QApplication::beep();
        return;
    }
    bodyView_->setPlainText(qstr(*pretty));
    updateValidity();
}

void MockEditorController::cancel() {
    reject();
}

void MockEditorController::saveMock() {
    MockEditorTexts texts;
    texts.pattern = patternField_->text().toStdString();
    texts.status = statusField_->text().toStdString();
    texts.delay = delayField_->text().toStdString();
    texts.contentType = contentTypeField_->text().toStdString();
    texts.body = bodyView_->toPlainText().toStdString();
    MockSaveResult result = savedMock(failure_, texts);
    if (result.problem == MockSaveResult::Problem::none && check) {
        std::string refused = check(*result.saved);
        if (!refused.empty())
            result = {MockSaveResult::Problem::tooLarge, std::nullopt, std::move(refused)};
    }
    problemLabel_->setText(qstr(result.message));
    content_->setNeedsLayout();
    switch (result.problem) {
    case MockSaveResult::Problem::emptyPattern:
        QApplication::beep();
        patternField_->setFocus();
        return;
    case MockSaveResult::Problem::badDelay:
        QApplication::beep();
        delayField_->setFocus();
        delayField_->selectAll();
        return;
    case MockSaveResult::Problem::tooLarge:
        QApplication::beep();
        bodyView_->setFocus();
        return;
    case MockSaveResult::Problem::none:
        break;
    }
    // The completion may open another window or end this one's parent; it runs once.
    if (auto done = std::exchange(completion, nullptr))
        done(*result.saved);
    accept();
}

} // namespace tardigon
