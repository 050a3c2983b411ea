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
#include <QLineEdit>
#include <QPointer>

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
    // Later, not now: a rebuild may run inside the click handler of one of these tiles.
    if (fullSpeedTile_) {
        fullSpeedTile_->hide();
        fullSpeedTile_->deleteLater();
    }
    for (PresetTileView* tile : tiles_) {
        tile->hide();
        tile->deleteLater();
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
    setNeedsLayoutUpwards(this);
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
    connect(sheet, &QDialog::finished, sheet, [sheet] {
        if (sheetSlot() == sheet)
            sheetSlot() = nullptr;
        sheet->deleteLater();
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
