#pragma once

// Edits which hosts a rule covers: every host, only the listed ones, or all but the listed ones.
// Hosts are typed as tokens (a comma, space or line feed ends one), completed from the host
// names the rule's traffic has shown.

#include "model/HostFilter.h"
#include "ui/common/FlippedView.h"
#include "viewmodels/editor/HostFilterModel.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QCompleter;
class QLabel;
class QLineEdit;
class QStringListModel;

namespace tardigon {

class HostFilterView : public FlippedView {
    Q_OBJECT
public:
    explicit HostFilterView(QWidget* parent = nullptr);

    // Told the new filter after every user change; show() never calls it.
    std::function<void(const std::optional<HostFilter>&)> onChange;
    // The host names offered as completions; none at first.
    std::function<std::vector<std::string>()> suggestions;

    // Shows a rule's filter.
    void show(const std::optional<HostFilter>& filter);
    // Limits the rule to `host` or leaves it out, as asked from the traffic list, and reports.
    void addHost(const std::string& host, HostFilter::Mode mode);
    // The height the view needs at `width`.
    double heightForWidth(double width) const;
    // The completions offered for a typed substring.
    std::vector<std::string> completions(const std::string& substring) const;

    const HostFilterModel& model() const { return model_; }
    QComboBox* popUp() const { return popUp_; }
    QLineEdit* tokenField() const { return tokenField_; }
    QLabel* helpLabel() const { return helpLabel_; }
    QCompleter* completer() const { return completer_; }

protected:
    void layoutSubviews() override;

private:
    void kindChanged(int index);
    void tokensChanged();
    void emitChange();
    void updateVisibility();
    void showTokens();
    void offerCompletions();
    void insertCompletion(const QString& completion);

    HostFilterModel model_;
    QComboBox* popUp_;
    QLineEdit* tokenField_;
    QLabel* helpLabel_;
    QCompleter* completer_;
    QStringListModel* completionModel_;
};

} // namespace tardigon
