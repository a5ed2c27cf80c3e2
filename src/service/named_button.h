// A push button that a screen reader knows by its current text.
#pragma once

#include <QPushButton>
#include <QString>
#include <functional>

namespace orrenta {

// Its accessible name is its text and its description says what a click on that text does;
// both are set anew with every setText, so a reader that keeps what it was told of the button
// is told again. For buttons whose text changes with what they do.
class NamedButton : public QPushButton {
    Q_OBJECT

  public:
    // `describe` gives the description for a text (empty: none).
    NamedButton(const QString& text, std::function<QString(const QString&)> describe,
                QWidget* parent = nullptr);

    // Hides QAbstractButton::setText, which is not virtual: the window holds this button by
    // its own type, so every change of its text comes here.
    void setText(const QString& text);

  private:
    std::function<QString(const QString&)> describe_;
};

}  // namespace orrenta
