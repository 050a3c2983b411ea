#pragma once

// The "Mock a Response" sheet: a URL pattern, the response matching requests get instead of the
// server's (status, content type, body) and an optional delay. It changes no rule itself; it
// hands the finished entry to whoever opened it.

#include "model/EndpointFailure.h"

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tardigon {

class ElidedLabel;
class FlippedView;

class MockEditorController : public QDialog {
    Q_OBJECT
public:
    using Completion = std::function<void(const EndpointFailure&)>;
    // Why the opener cannot take a saved entry (its rule's list would be too large), or empty
    // text when it can.
    using Check = std::function<std::string(const EndpointFailure&)>;

    // Opens an editor on a copy of `initial` as a window-modal sheet of `window` (a free dialog
    // when null). `completion` runs once, when the user saves; cancelling reports nothing. A
    // save that `check` refuses keeps the sheet open with the reason shown. The editor deletes
    // itself when its sheet ends.
    static MockEditorController* present(const EndpointFailure& initial, QWidget* window,
                                         Completion completion, Check check = {});
    // The editors whose sheet is up, oldest first.
    static const std::vector<MockEditorController*>& openEditors();

    explicit MockEditorController(const EndpointFailure& initial, QWidget* parent = nullptr);
    ~MockEditorController() override;

    // The entry as given; saving hands back a changed copy.
    const EndpointFailure& failure() const { return failure_; }
    Completion completion;
    Check check;

    QLineEdit* patternField() const { return patternField_; }
    QLineEdit* statusField() const { return statusField_; }
    QLineEdit* delayField() const { return delayField_; }
    QLineEdit* contentTypeField() const { return contentTypeField_; }
    QPlainTextEdit* bodyView() const { return bodyView_; }
    ElidedLabel* validityLabel() const { return validityLabel_; }
    QPushButton* formatButton() const { return formatButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QPushButton* saveButton() const { return saveButton_; }
    // Why the last save was refused, beside the buttons; empty otherwise.
    QLabel* problemLabel() const { return problemLabel_; }

    void formatJSON();
    void cancel();
    void saveMock();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildContent();
    void placeContent(const QRectF& bounds);
    void updateValidity();

    EndpointFailure failure_;
    FlippedView* content_;
    QLabel* titleLabel_;
    QLabel* helpLabel_;
    QLineEdit* patternField_;
    QLineEdit* statusField_;
    QLineEdit* delayField_;
    QLineEdit* contentTypeField_;
    QPlainTextEdit* bodyView_;
    ElidedLabel* validityLabel_;
    QPushButton* formatButton_;
    QPushButton* cancelButton_;
    QPushButton* saveButton_;
    QLabel* problemLabel_;
    std::vector<ElidedLabel*> fieldLabels_; // URL, Status, Delay (s), Content type, Body
};

} // namespace tardigon
