#pragma once
// The general-rotation card under the activity list: who is in the rotation and who is next,
// who is kept out by a special rule, and the Reset and Skip buttons. It only shows what it is
// given; the activity panel decides when to refresh, flash and act.

#include <QFrame>

#include "control_panel/activity_rotation.h"
#include "core/json_util.h"

class QLabel;
class QPushButton;
class QTimer;

namespace sortwell::ui {

class RotationCard : public QFrame {
    Q_OBJECT

public:
    explicit RotationCard(QWidget* parent = nullptr);

    // Sets the order and the excluded text from `snapshot`. Enables Reset and Skip for a
    // non-empty pool, except that each stays disabled while it is held (`reset_held`,
    // `skip_held`).
    void show_rotation(const ojson& cfg, const activity::RotationSnapshot& snapshot, bool reset_held,
                       bool skip_held);

    // The flash look for RR_FLASH_MS, then the normal look; a flash while one is on shows
    // for the full time again.
    void flash();
    bool flashing() const { return flashing_; }

    QLabel* chain_label() const { return chain_; }
    QLabel* excluded_label() const { return excluded_; }
    QPushButton* reset_button() const { return reset_; }
    QPushButton* skip_button() const { return skip_; }

private:
    void set_flash_look(bool on);

    QLabel* chain_ = nullptr;
    QLabel* excluded_ = nullptr;
    QPushButton* reset_ = nullptr;
    QPushButton* skip_ = nullptr;
    QTimer* flash_end_ = nullptr;
    bool flashing_ = false;
};

}  // namespace sortwell::ui
