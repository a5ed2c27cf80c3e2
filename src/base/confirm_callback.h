// The answer to a Yes/No question that a worker asks the window: called once, on the asker's
// side of the queued signal, with true for Yes.
#pragma once

#include <QMetaType>
#include <functional>

namespace orrenta {

using ConfirmCallback = std::function<void(bool)>;

}  // namespace orrenta

Q_DECLARE_METATYPE(orrenta::ConfirmCallback)
