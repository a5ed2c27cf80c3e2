/*
 * Builds the widgets the sign-in and registration dialogs share: a styled title, a remember-me
 * checkbox, an empty red status label, labelled text fields and a two-button row. Each widget is
 * created with new and no parent, so the dialog that places it in its layout ends up owning it.
 */
#include "accounts/dialog_parts.h"

#include <QCheckBox>
#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace orrenta {

QLabel* make_dialog_title(const QString& text) {
    auto* title = new QLabel(text);
    title->setFont(QFont(QStringLiteral("sans-serif"), 16, QFont::Bold));
    title->setStyleSheet(QStringLiteral("color: #8ef0ff;"));
    title->setAlignment(Qt::AlignCenter);
    return title;
}

QCheckBox* make_remember_checkbox() {
    auto* box = new QCheckBox(QStringLiteral("Remember me for 30 days"));
    box->setStyleSheet(QStringLiteral("color: #b8c2d1; padding: 8px;"));
    // The box always starts unchecked.
    box->setChecked(false);
    return box;
}

QLabel* make_dialog_status_label() {
    auto* label = new QLabel(QString());
    label->setStyleSheet(QStringLiteral("color: #ff6b6b;"));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QLineEdit* add_form_field(QFormLayout* form, const QString& label, const QString& placeholder,
                          bool secret) {
    auto* field = new QLineEdit();
    field->setPlaceholderText(placeholder);
    // Secret fields use password echo, so typed characters are masked.
    if (secret) field->setEchoMode(QLineEdit::Password);
    form->addRow(label, field);
    return field;
}

QHBoxLayout* make_button_row(QPushButton* primary, QPushButton* secondary) {
    // The object name "primary" lets a style sheet single out the main action; it is always placed
    // first in the row.
    primary->setObjectName(QStringLiteral("primary"));
    auto* row = new QHBoxLayout();
    row->addWidget(primary);
    row->addWidget(secondary);
    return row;
}

}  // namespace orrenta
