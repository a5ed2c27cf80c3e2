// Keyboard picking of list rows, shared by the store and library lists.
#pragma once

#include <functional>

class QListWidget;
class QListWidgetItem;

namespace orrenta {

// Enter, Return and Space on the current row of `list` run `show` with that row, as a click
// does; moving the current row with the arrow keys runs nothing. UI thread; the handler lives
// as long as the list.
void show_row_on_keys(QListWidget* list, std::function<void(QListWidgetItem*)> show);

}  // namespace orrenta
