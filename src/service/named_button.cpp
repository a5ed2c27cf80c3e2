#include "service/named_button.h"

#include <utility>

namespace orrenta {

NamedButton::NamedButton(const QString& text, std::function<QString(const QString&)> describe,
                         QWidget* parent)
    : QPushButton(parent), describe_(std::move(describe)) {
    setText(text);
}

void NamedButton::setText(const QString& text) {
    QPushButton::setText(text);
    // Set also when unchanged: each set tells the bridge again.
    setAccessibleName(text);
    setAccessibleDescription(describe_ ? describe_(text) : QString());
}

}  // namespace orrenta
