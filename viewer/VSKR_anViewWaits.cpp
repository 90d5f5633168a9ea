// The main window's wait states: the View menu's "Show wait states" toggle, remembered between
// runs, and the analysis of the open trace, run once per trace on a worker thread when the
// overlay is first wanted; the diagram shows it as soon as it is ready.
#include <QAction>
#include <QMenu>
#include <QSettings>

#include "EventExpl.h"
#include "TTrace.h"
#include "VSKR_anView.h"
#include "WaitOverlay.h"

namespace {

const char* const WAIT_STATES_KEY = "view/waitStates";

}  // namespace

void VSKR_anView::setupWaits() {
    waits_ = new WaitAnalysis(this);
    waitsItem_ = viewMenu_->addAction(tr("Show &wait states"));
    waitsItem_->setCheckable(true);
    waitsItem_->setChecked(QSettings().value(WAIT_STATES_KEY, false).toBool());
    connect(waitsItem_, &QAction::toggled, this, [this](bool on) {
        QSettings().setValue(WAIT_STATES_KEY, on);
        setWaitStatesShown(on);
    });
    connect(this, &VSKR_anView::signalOpen, this, [this](bool on) {
        if (!on) {
            // The trace goes away after this signal: its analysis may not read it any longer.
            waits_->stop();
            waitsFor_ = nullptr;
            waitsFound_.reset();
            eventview->setWaitOverlay(nullptr);
            return;
        }
        if (waitStatesShown()) startWaitAnalysis();
    });
}

bool VSKR_anView::waitStatesShown() const { return waitsItem_ && waitsItem_->isChecked(); }

bool VSKR_anView::waitStatesPending() const { return waits_ && waits_->running(); }

void VSKR_anView::setWaitStatesShown(bool on) {
    if (waitsItem_->isChecked() != on) {
        waitsItem_->setChecked(on);  // the toggled handler comes back here
        return;
    }
    if (!on) {
        eventview->setWaitOverlay(nullptr);
        return;
    }
    if (!opened || !trace) return;
    if (waitsFor_ == trace.get()) {
        if (waitsFound_) eventview->setWaitOverlay(waitsFound_);
        return;  // found already, or on its way
    }
    startWaitAnalysis();
}

void VSKR_anView::startWaitAnalysis() {
    waitsFor_ = trace.get();
    waitsFound_.reset();
    waits_->start(trace.get(), [this](std::shared_ptr<const WaitOverlay> found) {
        waitsFound_ = std::move(found);
        if (waitStatesShown() && opened) eventview->setWaitOverlay(waitsFound_);
        if (details_ && selectedProc_) showDetails();  // its waits were on their way
    });
}

void VSKR_anView::settleWaitAnalysis() {
    if (waits_) waits_->finish();
}

std::shared_ptr<const TWaitIndex> VSKR_anView::waitIndex() {
    if (!opened || !trace || !waits_ || waitsFor_ != trace.get()) return nullptr;
    settleWaitAnalysis();
    return waitsFound_ ? waitsFound_->index() : nullptr;
}
