#pragma once

// The printer setup dialog: the operator picks one of a printer object's printers, its paper
// size and its orientation. It is the windowed side of TPrinterSetupStore's dialog.

#include "print/Printer.h"

#include <optional>

class QWidget;

namespace kestrelon::gui {

// Modal, opened on the printer object's current printer (the default printer when none is
// selected yet). OK gives the chosen printer (device, driver and port of its DeviceList entry)
// with its device-mode block, paper size and orientation set as chosen; Cancel gives nothing.
// Without printers nothing is shown and nothing is given. The choice is not assigned here:
// that is the caller's step. A printer other than the current one starts from its queue's
// defaults, asked of the print server when it is first picked.
std::optional<TDeviceSettings> RunPrinterSetupDialog(QWidget *parent, TPrinter &printer);

}  // namespace kestrelon::gui
