#pragma once

// Gives hand-drawn widgets an accessible role; their name is their accessibleName(), or the
// `name` function's text when that is empty.

#include <QAccessible>
#include <QString>

#include <functional>

class QWidget;

namespace tardigon {

void registerAccessibleRole(const QString& className, QAccessible::Role role,
                            std::function<QString(const QWidget*)> name = {});

} // namespace tardigon
