#include "ui/editor/ConditionsPickerView.h"

#include "core/store/PresetStore.h"
#include "platform/MainQueue.h"
#include "ui/common/ElidedLabel.h"
#include "ui/common/SafeText.h"
#include "ui/common/ViewHelpers.h"
#include "ui/editor/ConditionsSheet.h"
#include "ui/editor/EditorControls.h"
#include "ui/editor/PresetTileView.h"
#include "viewmodels/editor/ConditionsPickerModel.h"

#include <QAction>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <optional>

namespace tardigon {

namespace {

// The one open custom conditions sheet of the application.
QPointer<ConditionsSheet>& sheetSlot() {
    static QPointer<ConditionsSheet> slot;
    return slot;
}

} // namespace

ConditionsPickerView::ConditionsPickerView(PresetStore& presets, QWidget* parent)
    : FlippedView(parent), presets_(presets) {
    headingLabel_ = lineLabel(QStringLiteral("Slow it down"), 11, QFont::DemiBold,
                              SemanticColor::secondaryLabel, this);
    QPointer<ConditionsPickerView> self(this);
    observer_ = NotificationCenter::defaultCenter().addObserver(
        std::string(PresetStore::didChangeNotification), &presets_,
        [self](const Notification&) {
            if (self)
                self->rebuildTiles();
        },
        MainQueue::notificationQueue());
}

ConditionsPickerView::~ConditionsPickerView() {
    NotificationCenter::defaultCenter().removeObserver(observer_);
}

ConditionsSheet* ConditionsPickerView::openSheet() {
    return sheetSlot();
}

void ConditionsPickerView::rebuildTiles() {
    // The keyboard focus stays on the tile at the same place in the new grid.
    const std::vector<PresetTileView*> old = allTiles();
    int focused = -1;
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (old[i]->hasFocus())
            focused = static_cast<int>(i);
    }
    tiles_.clear();

    const PickerTiles model = pickerTiles(conditions, isAirplaneMode, presets_.saved);
    QPointer<ConditionsPickerView> self(this);
    auto make = [&](const PresetTile& tile) {
        auto* view = new PresetTileView(tile, this);
        view->onClick = [self, view] {
            if (self)
                self->clicked(view);
        };
        view->onArrowKey = [self, view](int key) {
            if (self)
                self->moveFocus(view, key);
        };
        if (tile.deletable) {
            const NetworkPreset preset = *tile.deletable;
            auto* remove = new QAction(safeTitle(QStringLiteral("Delete \u201C") +
                                                 QString::fromStdString(preset.name) +
                                                 QStringLiteral("\u201D")),
                                       view);
            connect(remove, &QAction::triggered, this, [self, preset] {
                if (self)
                    self->deletePreset(preset);
            });
            view->addAction(remove);
            view->setContextMenuPolicy(Qt::ActionsContextMenu);
        }
        view->show();
        return view;
    };
    fullSpeedTile_ = make(model.wide);
    for (const PresetTile& tile : model.grid)
        tiles_.push_back(make(tile));
    if (focused >= 0) {
        const std::vector<PresetTileView*> now = allTiles();
        now[std::min<std::size_t>(static_cast<std::size_t>(focused), now.size() - 1)]->setFocus(
            Qt::OtherFocusReason);
    }
    // Later, not now: a rebuild may run inside the click handler of one of these tiles.
    for (PresetTileView* tile : old) {
        tile->hide();
        tile->deleteLater();
    }
    setNeedsLayoutUpwards(this);
    layoutIfNeeded();
}

std::vector<PresetTileView*> ConditionsPickerView::allTiles() const {
    std::vector<PresetTileView*> all;
    if (fullSpeedTile_)
        all.push_back(fullSpeedTile_);
    all.insert(all.end(), tiles_.begin(), tiles_.end());
    return all;
}

PresetTileView* ConditionsPickerView::focusTile() const {
    for (PresetTileView* tile : allTiles()) {
        if (tile->isSelected())
            return tile;
    }
    return fullSpeedTile_;
}

void ConditionsPickerView::moveFocus(const PresetTileView* from, int key) {
    const std::vector<PresetTileView*> all = allTiles();
    const auto at = std::find(all.begin(), all.end(), from);
    if (at == all.end())
        return;
    PresetTileView* target = nullptr;
    if (key == Qt::Key_Left || key == Qt::Key_Right) {
        // Reading order, as the tiles are laid out row by row.
        const auto index = at - all.begin();
        const auto next = key == Qt::Key_Right ? index + 1 : index - 1;
        if (next >= 0 && next < static_cast<long>(all.size()))
            target = all[static_cast<std::size_t>(next)];
    } else {
        // The next row above or below; in it, the tile whose left edge is nearest (the same
        // column of the grid, the first tile under the wide one).
        const QRect here = from->geometry();
        auto gap = [&](const QRect& there) {
            return key == Qt::Key_Down ? there.top() - here.bottom() : here.top() - there.bottom();
        };
        std::optional<int> row;
        for (PresetTileView* tile : all) {
            if (tile != from && gap(tile->geometry()) > 0 && (!row || gap(tile->geometry()) < *row))
                row = gap(tile->geometry());
        }
        int best = 0;
        for (PresetTileView* tile : all) {
            const QRect there = tile->geometry();
            if (!row || tile == from || std::abs(gap(there) - *row) > 4)
                continue;
            const int distance = std::abs(there.left() - here.left());
            if (!target || distance < best) {
                target = tile;
                best = distance;
            }
        }
    }
    if (target)
        target->setFocus(Qt::TabFocusReason);
}

void ConditionsPickerView::clicked(const PresetTileView* tile) {
    switch (tile->tile().action) {
    case PresetTile::Action::noThrottling:
        conditions = NetworkConditions::unrestricted();
        break;
    case PresetTile::Action::airplaneMode:
        if (onAirplaneMode)
            onAirplaneMode();
        return;
    case PresetTile::Action::preset:
        conditions = tile->tile().conditions;
        break;
    case PresetTile::Action::custom:
        openCustomSheet();
        return;
    }
    // The tile that was clicked goes away in the rebuild; nothing of it is used after this.
    const NetworkConditions chosen = conditions;
    rebuildTiles();
    if (onChange)
        onChange(chosen);
}

void ConditionsPickerView::openCustomSheet() {
    QWidget* window = windowForSheets(this);
    if (!window)
        return;
    // The sheet takes the keyboard; a popup left open over it would keep it.
    if (QWidget* popup = this->window(); popup != window && popup->windowType() == Qt::Popup)
        popup->close();
    QPointer<ConditionsPickerView> self(this);
    auto* sheet = new ConditionsSheet(
        conditions, presets_,
        [self](const NetworkConditions& applied, const std::optional<NetworkPreset>&) {
            // A saved preset reaches the grid through the store's change notification.
            if (!self)
                return;
            self->conditions = applied;
            self->rebuildTiles();
            if (self->onChange)
                self->onChange(applied);
        },
        window);
    if (ConditionsSheet* previous = sheetSlot())
        previous->reject();
    sheetSlot() = sheet;
    connect(sheet, &QDialog::finished, sheet, [self, sheet] {
        if (sheetSlot() == sheet)
            sheetSlot() = nullptr;
        sheet->deleteLater();
        if (self && self->onSheetClosed)
            self->onSheetClosed();
    });
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    sheet->field(SheetField::download)->setFocus();
}

void ConditionsPickerView::deletePreset(const NetworkPreset& preset) {
    presets_.remove(preset);
}

double ConditionsPickerView::heightForWidth(double width) const {
    return pickerHeight(width, static_cast<int>(tiles_.size()));
}

void ConditionsPickerView::layoutSubviews() {
    FlippedView::layoutSubviews();
    const double width = this->width();
    if (fullSpeedTile_)
        fullSpeedTile_->setGeometry(toQRectF(wideTileFrame(width)).toRect());
    headingLabel_->setGeometry(toQRectF(headingFrame(width)).toRect());
    for (std::size_t i = 0; i < tiles_.size(); ++i)
        tiles_[i]->setGeometry(toQRectF(gridTileFrame(static_cast<int>(i), width)).toRect());
}

} // namespace tardigon
