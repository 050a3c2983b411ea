#pragma once

#include "ui/common/FlippedView.h"

#include <vector>

namespace tardigon {

// A rounded box (radius 10) filled with the section fill and outlined with the separator colour,
// with optional full-width divider lines that its owner places.
class SectionBox : public FlippedView {
    Q_OBJECT
public:
    explicit SectionBox(QWidget* parent = nullptr);

    // y positions, in the box's coordinates, of the divider lines; setting them redraws the box.
    const std::vector<double>& dividers() const { return dividers_; }
    void setDividers(std::vector<double> dividers);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<double> dividers_;
};

} // namespace tardigon
