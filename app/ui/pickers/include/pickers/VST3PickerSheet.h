// The plug-in browser: every scanned plug-in of either format, browsed by
// derived category, by manufacturer or as one list, narrowed by a search; a
// click on a plug-in inserts it into the device shown on the canvas and
// closes the sheet. Its mode, selections and search live only while it is
// open.
#pragma once

#include <vector>

#include "model/EngineReports.h"
#include "pickers/PickerKit.h"
#include "pickers/PluginLists.h"

class QLineEdit;
class QPushButton;
class QScrollArea;

namespace tandrel {
class BusySpinner;
class RouterViewModel;
}

namespace tandrel::pickers {

class VST3PickerSheet : public SheetDialog {
  Q_OBJECT
 public:
  VST3PickerSheet(RouterViewModel& vm, PresentationFlag& isPresented, QWidget* parent);

  BrowseMode browseMode() const { return mode_; }
  const BrowserFilter& filter() const { return filter_; }
  // What the list shows now, and the shown column's rows.
  const std::vector<VST3PluginDTO>& shownPlugins() const { return shown_; }
  const std::vector<BrowserGroup>& shownGroups() const { return groups_; }

  SegmentedControl* modeControl() const { return mode_control_; }
  QLineEdit* searchField() const { return search_; }
  QPushButton* rescanButton() const { return rescan_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* chipButton() const { return chip_; }
  QLabel* listTitle() const { return title_; }
  QLabel* countLabel() const { return count_; }
  QLabel* columnTitle() const { return columnTitle_; }
  QWidget* leftColumn() const { return column_; }
  PaintedList* groupList() const { return groupList_; }
  PaintedList* pluginList() const { return pluginList_; }
  BusySpinner* spinner() const { return spinner_; }

 private:
  void setMode(BrowseMode mode);
  void refresh();
  void paintGroupRow(QPainter& p, const QRect& r, int index) const;
  void paintPluginRow(QPainter& p, const QRect& r, int index) const;

  RouterViewModel& vm_;
  BrowseMode mode_ = BrowseMode::byCategory;
  BrowserFilter filter_;
  std::vector<VST3PluginDTO> shown_;
  std::vector<BrowserGroup> groups_;

  SegmentedControl* mode_control_;
  QLineEdit* search_;
  QPushButton* rescan_;
  QPushButton* cancel_;
  QPushButton* chip_;
  QLabel* title_;
  QLabel* count_;
  QLabel* columnTitle_;
  QWidget* column_;
  QScrollArea* groupArea_;
  PaintedList* groupList_;
  PaintedList* pluginList_;
  BusySpinner* spinner_;
};

}  // namespace tandrel::pickers
