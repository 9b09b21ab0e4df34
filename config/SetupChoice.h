#pragma once

#include <QString>

namespace kestrelon {

// What the operator chose in the setup dialog beyond what the dialog saved in the settings.
struct SetupChoice {
    QString BindAddress;  // empty or "0.0.0.0": every address
    QString DataQueue;    // the data queue name as typed
};

}  // namespace kestrelon
